#pragma once

#include <QFont>
#include <QString>
#include <QStringList>
#include <QWidget>

// The emoji picker of a bottom sheet: a title, a subtitle and a grid of
// common emoji. Choosing one emits emojiChosen; the sheet stays open until
// it is dismissed. Only emoji are offered for now.
class OskelEmojiStickerPickerSheet : public QWidget
{
    Q_OBJECT

public:
    // Height at most this fraction of the window.
    static constexpr double kMaxHeightFactor = 0.62;

    // The emoji of the grid, in their order; the six quick reactions first.
    static const QStringList &emoji();

    // A font for emoji of `pixels` logical pixels that takes the colour
    // emoji faces first.
    static QFont emojiFont(const QWidget *view, double pixels);

    // `title` and `subtitle` are left out when empty.
    explicit OskelEmojiStickerPickerSheet(const QString &title = QString(), const QString &subtitle = QString(),
                                          QWidget *parent = nullptr);

    // Chooses `emoji` as a tap on its cell does.
    void choose(const QString &emoji);

Q_SIGNALS:
    void emojiChosen(const QString &emoji);
};
