#pragma once

#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>

class QLabel;
class OskelQrCode;

enum class OskelContactSealPreset { obsidian, neon, rose, signal };

// The branded card of the user's contact seal: avatar, a large styled QR code
// of the seal link, name and identifier, and under it a picker of the four
// colour styles. It only displays; the owner rebuilds it with a new preset.
class OskelContactSeal : public QWidget
{
    Q_OBJECT

public:
    // The colours of one style.
    struct Palette
    {
        QColor cardTop;
        QColor cardMiddle;
        QColor cardBottom;
        QColor highlight;
        QColor ringEnd;
        QColor idleBorder;
        QColor nameText;
        QColor captionText;
        QColor checkIcon;
        QColor avatarGround;
        QColor qrModule;
        QColor qrFrame;
        QColor qrAccent;
        QColor qrCore;
        QColor glow;
    };

    struct Params
    {
        QString payload;
        QString displayName;
        QString subtitle;
        OskelContactSealPreset preset = OskelContactSealPreset::obsidian;
        QWidget *avatar = nullptr; // taken over by the seal
        std::function<void(OskelContactSealPreset)> onPresetChanged;
    };

    static constexpr std::array<OskelContactSealPreset, 4> kPresets{OskelContactSealPreset::obsidian, OskelContactSealPreset::neon,
                                                                   OskelContactSealPreset::rose, OskelContactSealPreset::signal};
    static const Palette &paletteOf(OskelContactSealPreset preset);
    // "obsidian", "neon", ...
    static QString valueName(OskelContactSealPreset preset);
    static std::optional<OskelContactSealPreset> presetNamed(const QString &name);
    // "Obsidian", ...
    static QString shortName(OskelContactSealPreset preset);
    // "Obsidian Marsk", ...
    static QString displayLabel(OskelContactSealPreset preset);

    // The QR stage's side for the width offered to it.
    static int stageSide(qreal offeredWidth);
    // The style grid's width for the width offered to it, and one tile's.
    static int gridWidth(int offeredWidth);
    static int tileWidth(int offeredWidth) { return (gridWidth(offeredWidth) - 10) / 2; }

    static constexpr int kMaxWidth = 390;

    explicit OskelContactSeal(Params params, QWidget *parent = nullptr);

    QString shownName() const;
    QString shownSubtitle() const;
    const Params &params() const { return m_params; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    class ContactQrCard;
    class SealAvatar;
    class QrPanel;
    class StylePicker;
    class StyleChoice;
    class MiniQrSwatch;

    Params m_params;
    QWidget *m_column = nullptr;
    ContactQrCard *m_card = nullptr;
    StylePicker *m_picker = nullptr;
};
