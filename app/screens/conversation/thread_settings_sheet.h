#pragma once

#include "core/ui/oskel_theme_palette.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QWidget>
#include <memory>

class OskelQrSymbol;
class QLineEdit;
class QSlider;
class QLabel;

// The chat's settings sheet, as it was when opened: "Copy Invite" and
// "Show Invite QR" (group chats), "Set Background", "Clear Background",
// "Background Effects", "Notification Tone" (with a preview button when a
// tone plays), "Clear Custom Tone" (the chat's own tone only), then "Mute
// notifications". A row only says it was chosen; its owner does the work
// and closes the sheet.
class ThreadSettingsSheet : public QWidget
{
    Q_OBJECT

public:
    struct Content
    {
        bool group = false;
        QString effectsSubtitle;
        QString toneLabel;
        bool canPreviewTone = false;
        bool chatHasTone = false;
        QString muteDescription;
        OskelThemeColors colors = OskelThemePalette::obsidianRose().colors();
    };

    // Row keys, in the order shown.
    static inline const QString copyInviteKey = QStringLiteral("copy-invite");
    static inline const QString inviteQrKey = QStringLiteral("invite-qr");
    static inline const QString setBackgroundKey = QStringLiteral("set-background");
    static inline const QString clearBackgroundKey = QStringLiteral("clear-background");
    static inline const QString effectsKey = QStringLiteral("effects");
    static inline const QString toneKey = QStringLiteral("tone");
    static inline const QString clearToneKey = QStringLiteral("clear-tone");
    static inline const QString muteKey = QStringLiteral("mute");

    explicit ThreadSettingsSheet(Content content, QWidget *parent = nullptr);

    // The rows' titles, top to bottom.
    QStringList rowTitles() const { return m_titles; }
    // A row's subtitle ("" when it has none or is not shown).
    QString subtitleOf(const QString &key) const;
    bool hasPreviewButton() const;

Q_SIGNALS:
    void rowChosen(const QString &key);
    void previewRequested();

private:
    QStringList m_titles;
};

// "Background Effects": a brightness slider (0..1 in steps of 0.05) and a
// blur slider (0..12 in steps of 1). Moving them changes only the dialog;
// "Reset", "Cancel" and "Save" close it with their result.
class BackgroundEffectsDialog : public QWidget
{
    Q_OBJECT

public:
    struct Result
    {
        double brightness = 0;
        double blur = 0;
    };

    BackgroundEffectsDialog(double brightness, double blur, const OskelThemeColors &colors, QWidget *parent = nullptr);

    // What the dialog closed with: the values to store, or none for "Cancel".
    static std::optional<Result> resultOf(const QVariant &closed);

    double brightness() const;
    double blur() const;
    QSlider *brightnessSlider() const { return m_brightness; }
    QSlider *blurSlider() const { return m_blur; }
    QString brightnessText() const;
    QString blurText() const;

private:
    void finish(std::optional<Result> result);

    QSlider *m_brightness;
    QSlider *m_blur;
    QLabel *m_brightnessValue;
    QLabel *m_blurValue;
};

// "Edit Display Name": the "Local name" field, the contact's own name as a
// hint, and "Clear Alias" (when there is an alias), "Cancel" and "Save".
class DisplayNameDialog : public QWidget
{
    Q_OBJECT

public:
    static inline const QString clearAliasMarker = QStringLiteral("__oskel_clear_display_alias__");

    DisplayNameDialog(const QString &initial, const QString &originalHint, bool canClearAlias, const OskelThemeColors &colors,
                      QWidget *parent = nullptr);

    QLineEdit *field() const { return m_field; }
    // The text typed, the clear marker, or none when cancelled.
    static std::optional<QString> resultOf(const QVariant &closed);

protected:
    void showEvent(QShowEvent *event) override;

private:
    QLineEdit *m_field;
};

// "Chat Invite": the invitation link as a plain QR code on a white card,
// the note that one person can scan it within 24 hours, and "Close".
class InviteQrDialog : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kCodeSide = 220;

    InviteQrDialog(const QString &link, const OskelThemeColors &colors, QWidget *parent = nullptr);

    const std::shared_ptr<const OskelQrSymbol> &symbol() const { return m_symbol; }

private:
    std::shared_ptr<const OskelQrSymbol> m_symbol;
};
