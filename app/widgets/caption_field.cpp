/*
 * Wraps a plain text editor whose edits are cut to kMaxLength before the field reports them. The
 * document's contentsChange comes first and lets enforceLimit trim the insertion; the editor's
 * textChanged then refreshes the counter and height and emits the field's own signal. Trimming is
 * itself an edit, so m_trimming silences the notifications it causes.
 */
#include "widgets/caption_field.h"

#include "widgets/kit/motion.h"
#include "widgets/settings_sections.h"

#include <QEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>

CaptionField::CaptionField(int minLines, int maxLines, QWidget *parent)
    : QWidget(parent)
    , m_minLines(minLines)
    , m_maxLines(maxLines)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    m_label = new QLabel(QStringLiteral("Add a caption (optional)"));
    m_label->setFont(settingsFont(this, 12, 500));
    m_editor = new QPlainTextEdit;
    m_editor->setObjectName(QStringLiteral("caption-editor"));
    // Named by the label above it.
    m_editor->setAccessibleName(m_label->text());
    m_label->setBuddy(m_editor);
    m_editor->setTabChangesFocus(true);
    m_editor->setPlaceholderText(QString());
    m_counter = new QLabel;
    m_counter->setObjectName(QStringLiteral("caption-counter"));
    m_counter->setFont(settingsFont(this, 11, 400));
    m_counter->setAlignment(Qt::AlignRight);
    column->addWidget(m_label);
    column->addWidget(m_editor);
    column->addWidget(m_counter);
    // contentsChange is used because it tells where and how much was inserted; textChanged carries
    // no such details.
    connect(m_editor->document(), &QTextDocument::contentsChange, this,
            [this](int position, int, int added) { enforceLimit(position, added); });
    connect(m_editor, &QPlainTextEdit::textChanged, this, [this] {
        if (m_trimming)
            return;
        m_counter->setText(counterText());
        updateHeight();
        Q_EMIT textChanged();
    });
    // An empty editor has sent no signal yet, so the first "0/2000" and the first height are set
    // by hand.
    m_counter->setText(counterText());
    updateHeight();
    applyTheme();
}

QString CaptionField::text() const
{
    return m_editor->toPlainText();
}

void CaptionField::setText(const QString &text)
{
    m_editor->setPlainText(text);
}

// Counts UTF-16 units, as the limit does, so an emoji outside the basic plane takes two.
QString CaptionField::counterText() const
{
    return QStringLiteral("%1/%2").arg(text().size()).arg(kMaxLength);
}

// Cuts inside the insertion, so text after it survives. Pasting 10 characters at position 100 into
// 1995 gives length 2005, excess 5 and end 110; positions 105 to 110 are removed and the caret
// lands at 105.
void CaptionField::enforceLimit(int position, int added)
{
    if (m_trimming)
        return;
    const int length = int(text().size());
    if (length <= kMaxLength)
        return;
    // Drop the end of what was just inserted, as much as is over the limit.
    const int excess = std::min(length - kMaxLength, std::max(added, 0));
    const int end = position + added;
    m_trimming = true;
    QTextCursor cursor(m_editor->document());
    if (excess > 0) {
        cursor.setPosition(end - excess);
        cursor.setPosition(end, QTextCursor::KeepAnchor);
    } else {
        // With nothing added there is no insertion to shorten, so everything past the limit goes.
        cursor.setPosition(kMaxLength);
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    }
    cursor.removeSelectedText();
    m_trimming = false;
    QTextCursor caret = m_editor->textCursor();
    caret.setPosition(std::min(end - excess, int(text().size())));
    m_editor->setTextCursor(caret);
}

// Counts paragraphs, not wrapped lines. With bounds 1 and 4, six paragraphs give the height of
// four lines and the rest scrolls.
void CaptionField::updateHeight()
{
    const QFontMetrics metrics(m_editor->font());
    const int lines = std::clamp(int(m_editor->document()->blockCount()), m_minLines, m_maxLines);
    m_editor->setFixedHeight(lines * metrics.lineSpacing() + 18);
}

// A child disabled explicitly stays disabled when its parent is enabled again, so both directions
// are passed on to the editor.
void CaptionField::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::EnabledChange)
        m_editor->setEnabled(isEnabled());
}

void CaptionField::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    applyTheme();
}

// The filled, outlined field of the theme in force where the field is shown.
void CaptionField::applyTheme()
{
    const OskelThemeColors colors = settingsTheme(this);
    // HexArgb keeps the alpha channel, which the default name() would drop.
    m_editor->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 12px;"
                                           " padding: 6px 8px; selection-background-color: %4; }"
                                           " QPlainTextEdit:focus { border-color: %4; }")
                                .arg(colors.surfaceAlt.name(QColor::HexArgb), colors.text.name(QColor::HexArgb),
                                     colors.border.name(QColor::HexArgb), colors.accent.name(QColor::HexArgb)));
    styleSlimScrollBars(m_editor);
    for (QLabel *label : {m_label, m_counter}) {
        QPalette pal = label->palette();
        pal.setColor(QPalette::WindowText, label == m_label ? colors.text : colors.textSoft);
        label->setPalette(pal);
    }
}
