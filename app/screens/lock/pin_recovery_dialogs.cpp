/*
 * Builds the sheet that offers the ways to recover a forgotten PIN and the dialog that runs one
 * check, and holds the rule for a new PIN. Both widgets report by closing their ModalLayer, with a
 * value or without one; the layer is held through a QPointer, so a click after it is gone closes
 * nothing. A dialog's fields are added after construction and setCheck() supplies its logic; the
 * action button then runs that check in m_scope. The style sheets come from one template, filled
 * with colours from LockPalette.
 */
#include "screens/lock/pin_recovery_dialogs.h"

#include "widgets/kit/modal_layer.h"
#include "screens/lock/lock_palette.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// A template: %1 is the widget's object name and %2 to %9 are colours, in the order filled()
// passes them. The role selectors match the property that label() and button() set.
QString styleSheetFor()
{
    return QStringLiteral("QWidget#%1 { background: %2; border-radius: 20px; }"
                          "QLabel[role=\"title\"] { color: %3; font-size: 20px; font-weight: 600; }"
                          "QLabel[role=\"text\"] { color: %4; font-size: 14px; }"
                          "QLabel[role=\"error\"] { color: %5; font-size: 13px; }"
                          "QLabel[role=\"counter\"] { color: %4; font-size: 11px; }"
                          "QLineEdit, QPlainTextEdit { background: %6; color: %3; border: 1px solid %7; border-radius: 10px;"
                          " padding: 8px 10px; font-size: 15px; }"
                          "QLineEdit:focus, QPlainTextEdit:focus { border: 1px solid %8; }"
                          "QPushButton { border: 1px solid transparent; border-radius: 18px; min-height: 20px; padding: 9px 18px; font-size: 14px; font-weight: 500; }"
                          "QPushButton[role=\"text\"] { background: transparent; color: %8; }"
                          "QPushButton[role=\"filled\"] { background: %8; color: %9; border: 1px solid %8; }");
}

QLabel *label(const QString &text, const char *role, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    // Set before the label is first polished, so the role selector applies without a repolish.
    l->setProperty("role", QString::fromLatin1(role));
    l->setWordWrap(true);
    return l;
}

QPushButton *button(const QString &text, const QString &id, const char *role, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(id);
    b->setProperty("role", QString::fromLatin1(role));
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

QString filled(const QString &styleSheet, const QString &id, const LockPalette &p)
{
    // One arg() call with nine values replaces them in a single pass; %3, %4 and %8 occur several
    // times and each place gets the same colour.
    return styleSheet.arg(id, LockPalette::css(p.surface), LockPalette::css(p.text), LockPalette::css(p.textSoft),
                          LockPalette::css(p.danger), LockPalette::css(p.background), LockPalette::css(p.border),
                          LockPalette::css(p.accent), LockPalette::css(p.buttonText));
}

// The height the content needs at `width`, measured with its style sheet
// applied (the layer asks before the content is first shown).
int polishedHeightForWidth(QWidget *widget, int width)
{
    // Fonts and paddings from the style sheet take effect only at polishing. Without this, a
    // measurement before the first show would use the default font and come out wrong. Both
    // callers have a layout, which the last line needs.
    widget->ensurePolished();
    for (QWidget *child : widget->findChildren<QWidget *>())
        child->ensurePolished();
    return widget->layout()->totalHeightForWidth(width);
}

} // namespace

int RecoveryOptionsSheet::heightForWidth(int width) const
{
    return polishedHeightForWidth(const_cast<RecoveryOptionsSheet *>(this), width);
}

int LockDialog::heightForWidth(int width) const
{
    return polishedHeightForWidth(const_cast<LockDialog *>(this), width);
}

RecoveryOptionsSheet::RecoveryOptionsSheet(ModalLayer *layer, QWidget *parent) : QWidget(parent), m_layer(layer)
{
    setObjectName(QStringLiteral("recovery-options"));
    setAttribute(Qt::WA_StyledBackground);
    const LockPalette p = LockPalette::of(this);
    // The outlined rule has numbers of its own and is filled before it is appended, so its %1 and
    // %2 do not meet those of the template.
    setStyleSheet(filled(styleSheetFor(), objectName(), p)
                  + QStringLiteral("QPushButton[role=\"outlined\"] { background: transparent; color: %1; border: 1px solid %2; }")
                        .arg(LockPalette::css(p.accent), LockPalette::css(p.border)));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    column->addWidget(label(QStringLiteral("Recover Access"), "title", this));
    column->addWidget(label(QStringLiteral("Use your recovery phrase or authenticator code to reset your PIN."), "text", this));
    column->addSpacing(8);
    auto *phrase = button(QStringLiteral("Use Recovery Phrase"), QStringLiteral("recovery-use-phrase"), "filled", this);
    auto *code = button(QStringLiteral("Use Authenticator Code"), QStringLiteral("recovery-use-authenticator"), "outlined", this);
    auto *cancel = button(QStringLiteral("Cancel"), QStringLiteral("recovery-cancel"), "text", this);
    column->addWidget(phrase);
    column->addWidget(code);
    column->addWidget(cancel);
    connect(phrase, &QPushButton::clicked, this, [this] {
        if (m_layer)
            m_layer->close(this, phraseChoice());
    });
    connect(code, &QPushButton::clicked, this, [this] {
        if (m_layer)
            m_layer->close(this, authenticatorChoice());
    });
    // Closing without a value is how the opener tells Cancel from the two choices.
    connect(cancel, &QPushButton::clicked, this, [this] {
        if (m_layer)
            m_layer->close(this);
    });
}

LockDialog::LockDialog(ModalLayer *layer, const QString &id, const QString &title, const QString &text,
                       const QString &actionLabel, QWidget *parent)
    : QWidget(parent)
    , m_layer(layer)
{
    setObjectName(id);
    setAttribute(Qt::WA_StyledBackground);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 16);
    column->setSpacing(12);
    column->addWidget(label(title, "title", this));
    if (!text.isEmpty())
        column->addWidget(label(text, "text", this));
    // An empty layout that holds the place between the text and the error line; the add methods
    // fill it later, in the order of the calls.
    m_fields = new QVBoxLayout;
    m_fields->setSpacing(10);
    column->addLayout(m_fields);
    m_error = label(QString(), "error", this);
    m_error->setObjectName(id + QStringLiteral("-error"));
    // The line is kept while empty, so the dialog keeps its size when a
    // message appears.
    m_error->setMinimumHeight(QFontMetrics(m_error->font()).lineSpacing() + 4);
    column->addWidget(m_error);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancel = button(QStringLiteral("Cancel"), id + QStringLiteral("-cancel"), "text", this);
    m_action = button(actionLabel, id + QStringLiteral("-action"), "text", this);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_action);
    column->addLayout(buttons);
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        if (m_layer)
            m_layer->close(this);
    });
    // The check runs in the dialog's own scope, so destroying the dialog cancels it instead of
    // letting it resume into a deleted widget.
    connect(m_action, &QPushButton::clicked, this,
            [this] { m_scope.start(runCheck(), QStringLiteral("recovery_check")); });
    applyStyle();
}

void LockDialog::applyStyle()
{
    const LockPalette p = LockPalette::of(this);
    setStyleSheet(filled(styleSheetFor(), objectName(), p));
}

QLineEdit *LockDialog::addLineField(const QString &id, const QString &hint, int maxLength, bool obscured, bool counter)
{
    auto *field = new QLineEdit(this);
    field->setObjectName(id);
    field->setPlaceholderText(hint);
    field->setMaxLength(maxLength);
    if (obscured)
        field->setEchoMode(QLineEdit::Password);
    field->setMinimumHeight(42);
    m_fields->addWidget(field);
    if (counter) {
        auto *count = label(QStringLiteral("0/%1").arg(maxLength), "counter", this);
        count->setObjectName(id + QStringLiteral("-counter"));
        count->setAlignment(Qt::AlignRight);
        m_fields->addWidget(count);
        // The counter follows the field by itself: with a maxLength of 12, four characters show
        // 4/12.
        connect(field, &QLineEdit::textChanged, count,
                [count, maxLength](const QString &text) { count->setText(QStringLiteral("%1/%2").arg(text.size()).arg(maxLength)); });
    }
    return field;
}

QPlainTextEdit *LockDialog::addMultiLineField(const QString &id, const QString &hint)
{
    auto *field = new QPlainTextEdit(this);
    field->setObjectName(id);
    field->setPlaceholderText(hint);
    // Tab moves on to the next control instead of entering a tab character.
    field->setTabChangesFocus(true);
    const int line = QFontMetrics(field->font()).lineSpacing();
    // Three text lines plus room for the style sheet's 16 pixels of vertical padding and 2 of
    // border; with lines of 20 pixels the field is 84 high. Longer text scrolls.
    field->setFixedHeight(3 * line + 24);
    m_fields->addWidget(field);
    return field;
}

void LockDialog::setCheck(Check check)
{
    m_check = std::move(check);
}

QString LockDialog::errorText() const
{
    return m_error->text();
}

void LockDialog::setError(const QString &error)
{
    m_error->setText(error);
}

QCoro::Task<void> LockDialog::runCheck()
{
    // A second click during a check, or a dialog without one, does nothing.
    if (m_checking || !m_check)
        co_return;
    m_checking = true;
    // A copy in the coroutine's frame: setCheck() may replace m_check while this waits, and
    // destroying the function would take away captures that the running check still uses.
    const Check check = m_check;
    const Outcome outcome = co_await m_scope.guard(check());
    m_checking = false;
    if (outcome.passed) {
        if (m_layer)
            m_layer->close(this, outcome.value);
        co_return;
    }
    // Without a message, the text already shown stays as it is.
    if (!outcome.error.isEmpty())
        setError(outcome.error);
}

// The length and digit test comes first, so "123" against "124" gets the digits message, and only
// a pair such as "1234" and "1243" is told that the two differ. " 1234 " and "1234" pass, since
// blanks around them are removed.
std::optional<QString> newPinError(const QString &newPin, const QString &confirmation)
{
    const QString pin = newPin.trimmed();
    const QString again = confirmation.trimmed();
    // all_of is true for an empty string, so it is the length test that rejects one. The explicit
    // range leaves out digits of other scripts, which QChar::isDigit() would accept.
    const bool digitsOnly = std::all_of(pin.begin(), pin.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    if (pin.size() < 4 || !digitsOnly)
        return QStringLiteral("PIN must be at least 4 digits");
    if (pin != again)
        return QStringLiteral("PINs do not match");
    return std::nullopt;
}
