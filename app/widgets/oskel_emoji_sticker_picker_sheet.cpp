/*
 * Fills a widget with optional heading lines and a wrapping grid of buttons, one for each string
 * of a shared static list. The constructor does all the building; afterwards a click runs through
 * choose, which turns it into the signal. The list and the emoji font are static, so they can be
 * had without a sheet.
 */
#include "widgets/oskel_emoji_sticker_picker_sheet.h"

#include "core/ui/oskel_theme_palette.h"
#include "widgets/flow_layout.h"
#include "widgets/settings_sections.h"

#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Sets the colour through the palette's WindowText role, which QLabel draws its text with. `key`
// becomes the object name, by which findChild can reach the label.
QLabel *line(QWidget *owner, const QString &text, double pixels, int weight, const QColor &color, const QString &key)
{
    auto *label = new QLabel(text, owner);
    label->setObjectName(key);
    label->setWordWrap(true);
    label->setFont(settingsFont(owner, pixels, weight));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

} // namespace

const QStringList &OskelEmojiStickerPickerSheet::emoji()
{
    // Built on the first call and kept from then on, so the returned reference stays valid. The
    // position of an entry also ends up in its cell's object name, so inserting one renames the
    // cells behind it. U+FE0F asks for the colour form of characters that also have a plain text
    // form.
    static const QStringList list{
        // The quick reactions.
        QStringLiteral("\u2764\uFE0F"), QStringLiteral("\U0001F44D"), QStringLiteral("\U0001F602"), QStringLiteral("\U0001F62E"),
        QStringLiteral("\U0001F622"), QStringLiteral("\U0001F525"),
        // Faces.
        QStringLiteral("\U0001F600"), QStringLiteral("\U0001F604"), QStringLiteral("\U0001F60A"), QStringLiteral("\U0001F609"),
        QStringLiteral("\U0001F60D"), QStringLiteral("\U0001F618"), QStringLiteral("\U0001F60E"), QStringLiteral("\U0001F914"),
        QStringLiteral("\U0001F923"), QStringLiteral("\U0001F642"), QStringLiteral("\U0001F643"), QStringLiteral("\U0001F605"),
        QStringLiteral("\U0001F610"), QStringLiteral("\U0001F611"), QStringLiteral("\U0001F644"), QStringLiteral("\U0001F62D"),
        QStringLiteral("\U0001F621"), QStringLiteral("\U0001F631"), QStringLiteral("\U0001F634"), QStringLiteral("\U0001F973"),
        QStringLiteral("\U0001F97A"), QStringLiteral("\U0001F92F"),
        // Hands and gestures.
        QStringLiteral("\U0001F44E"), QStringLiteral("\U0001F44F"), QStringLiteral("\U0001F64F"), QStringLiteral("\U0001F44B"),
        QStringLiteral("\U0001F44C"), QStringLiteral("\u270C\uFE0F"), QStringLiteral("\U0001F91D"), QStringLiteral("\U0001F4AA"),
        // Hearts and symbols.
        QStringLiteral("\U0001F499"), QStringLiteral("\U0001F49A"), QStringLiteral("\U0001F49B"), QStringLiteral("\U0001F49C"),
        QStringLiteral("\U0001F494"), QStringLiteral("\u2728"), QStringLiteral("\U0001F389"), QStringLiteral("\U0001F4AF"),
        QStringLiteral("\u2705"), QStringLiteral("\u274C"), QStringLiteral("\u2B50"), QStringLiteral("\U0001F440"),
    };
    return list;
}

QFont OskelEmojiStickerPickerSheet::emojiFont(const QWidget *view, double pixels)
{
    // Supplies the size, and its own family goes last in the list below as the fallback for text.
    QFont font = settingsFont(view, pixels);
    // Otherwise a text face with a plain glyph for the code point may win.
    font.setFamilies({QStringLiteral("Noto Color Emoji"), QStringLiteral("Segoe UI Emoji"), font.family()});
    return font;
}

OskelEmojiStickerPickerSheet::OskelEmojiStickerPickerSheet(const QString &title, const QString &subtitle, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("emoji-picker-sheet"));
    const OskelThemeColors colors = OskelThemePalette::obsidianRose().colors();
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(6);
    if (!title.isEmpty())
        column->addWidget(line(this, title, 17, 700, colors.header, QStringLiteral("emoji-picker-title")));
    if (!subtitle.isEmpty())
        column->addWidget(line(this, subtitle, 13, 400, colors.textSoft, QStringLiteral("emoji-picker-subtitle")));
    // The extra gap belongs to the headings: with neither of them the grid starts right at the 18
    // px margin.
    if (!title.isEmpty() || !subtitle.isEmpty())
        column->addSpacing(6);

    auto *grid = new QWidget(this);
    grid->setObjectName(QStringLiteral("emoji-picker-grid"));
    auto *flow = new FlowLayout(grid, 4, 4);
    flow->setContentsMargins(0, 0, 0, 0);
    const QFont font = emojiFont(this, 24);
    const QStringList &all = emoji();
    for (qsizetype i = 0; i < all.size(); ++i) {
        const QString value = all.at(i);
        auto *cell = new QToolButton(grid);
        cell->setObjectName(QStringLiteral("emoji-picker-%1").arg(i));
        cell->setText(value);
        cell->setAccessibleName(value);
        cell->setFont(font);
        cell->setAutoRaise(true);
        cell->setFixedSize(44, 44);
        cell->setCursor(Qt::PointingHandCursor);
        cell->setFocusPolicy(Qt::StrongFocus);
        // `value` is captured by copy because the loop variable is gone when a click arrives. With
        // `this` as the context the connection ends together with the sheet.
        connect(cell, &QToolButton::clicked, this, [this, value] { choose(value); });
        flow->addWidget(cell);
    }
    column->addWidget(grid);
    // Takes up the spare height, so the grid stays at the top of a taller sheet.
    column->addStretch(1);
}

void OskelEmojiStickerPickerSheet::choose(const QString &emoji)
{
    // The sheet stays open: more than one emoji may be chosen.
    Q_EMIT emojiChosen(emoji);
}
