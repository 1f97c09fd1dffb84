/*
 * Builds the chat's settings sheet and the three small dialogs for background effects, display
 * name and group invite. The widgets store nothing themselves. The sheet reads its Content once
 * while it is constructed, and from then on only emits the key of the chosen row or the preview
 * request. A dialog closes by handing a QVariant to ViewFrame::maybePop. For the effects and name
 * dialogs, the static resultOf turns that value back into a typed result, with an invalid QVariant
 * standing for cancel, so closing code and resultOf must agree on its shape.
 */
#include "screens/conversation/thread_settings_sheet.h"

#include "screens/conversation/thread_settings.h"
#include "widgets/kit/view_frame.h"
#include "widgets/oskel_icons.h"
#include "widgets/oskel_qr_code.h"
#include "widgets/settings_sections.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

namespace {

// The colour goes into the label's own palette, so it needs no style sheet. Weight and pixel size
// go through settingsFont, with the owner as its reference widget.
QLabel *textLabel(QWidget *owner, const QString &text, double pixels, int weight, const QColor &color)
{
    auto *label = new QLabel(text, owner);
    label->setWordWrap(true);
    // Subtitles and hints come from the caller. As plain text, markup-like characters in them
    // appear as typed instead of being rendered.
    label->setTextFormat(Qt::PlainText);
    label->setFont(settingsFont(owner, pixels, weight));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

// The key becomes the object name, by which the button can be found. The hover colour is written
// as #AARRGGBB so that a translucent surface colour keeps its alpha; plain name() would drop it.
QPushButton *actionButton(QWidget *owner, const QString &text, const QString &key, const OskelThemeColors &colors)
{
    auto *button = new QPushButton(text, owner);
    button->setObjectName(key);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none; padding: 8px 12px;"
                                         " font-weight: 600; } QPushButton:hover, QPushButton:focus { background: %2;"
                                         " border-radius: 8px; }")
                              .arg(colors.accent.name(), colors.surfaceAlt.name(QColor::HexArgb)));
    return button;
}

// One row of the sheet: an icon, a title and an optional subtitle; a click,
// Enter or Space chooses it.
class SettingsRow : public QWidget
{
public:
    SettingsRow(const QString &key, QString icon, const QString &title, const QString &subtitle, const OskelThemeColors &colors,
                std::function<void()> onTap, QWidget *parent)
        : QWidget(parent), m_icon(std::move(icon)), m_colors(colors), m_onTap(std::move(onTap))
    {
        setObjectName(QStringLiteral("thread-settings-") + key);
        setAccessibleName(title);
        setAccessibleDescription(subtitle);
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        // Makes Qt repaint the row when the pointer enters or leaves. paintEvent depends on this,
        // because it reads underMouse() only while painting.
        setAttribute(Qt::WA_Hover);
        m_row = new QHBoxLayout(this);
        // The left margin keeps the text clear of the painted icon, which spans x 18 to 40,
        // leaving a gap of 16 pixels.
        m_row->setContentsMargins(56, 10, 12, 10);
        auto *lines = new QVBoxLayout;
        lines->setSpacing(2);
        auto *titleLabel = textLabel(this, title, 15, 500, colors.text);
        // Presses and releases over the text go straight to the row, which handles the click for
        // its whole area.
        titleLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
        lines->addWidget(titleLabel);
        if (!subtitle.isEmpty()) {
            auto *sub = textLabel(this, subtitle, 12, 400, colors.textSoft);
            // ThreadSettingsSheet::subtitleOf looks for this name inside the row. A row without a
            // subtitle has no such label, and so reports an empty string.
            sub->setObjectName(QStringLiteral("subtitle"));
            sub->setAttribute(Qt::WA_TransparentForMouseEvents);
            lines->addWidget(sub);
        }
        m_row->addLayout(lines, 1);
        setMinimumHeight(52);
    }

    // Appended after the text column, which has the only stretch, so the widget keeps its own
    // width at the right edge.
    void addTrailing(QWidget *widget) { m_row->addWidget(widget, 0, Qt::AlignVCenter); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        // Keyboard focus gets the same tint as hovering, so that a row reached with Tab can be
        // seen. The tint is the text colour at 8% opacity, which follows the theme.
        if (underMouse() || hasFocus()) {
            QColor hover = m_colors.text;
            hover.setAlphaF(0.08);
            painter.fillRect(rect(), hover);
        }
        // Centres the 22-pixel icon vertically. At the minimum height of 52 its top is at (52 -
        // 22) / 2 = 15, and it stays centred when a wrapped subtitle makes the row taller.
        OskelIcons::paint(painter, m_icon, QRectF(18, (height() - 22) / 2.0, 22, 22), m_colors.accent);
    }
    // The choice is made on release and only inside the row, so dragging off the row before
    // letting go cancels it.
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            m_onTap();
    }
    void keyPressEvent(QKeyEvent *event) override
    {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
            m_onTap();
            return;
        }
        // Other keys go to the base class, which leaves them unaccepted, so a parent can still
        // handle them.
        QWidget::keyPressEvent(event);
    }

private:
    QString m_icon;
    // A copy, because the row outlives the Content that the colours come from.
    OskelThemeColors m_colors;
    std::function<void()> m_onTap;
    QHBoxLayout *m_row;
};

// A plain QWidget does not fill its own background. Auto-fill makes Qt paint it with the palette's
// Window colour, which is set here.
void paintBackground(QWidget *widget, const QColor &color)
{
    widget->setAutoFillBackground(true);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, color);
    widget->setPalette(palette);
}

// A plain QR code: dark modules on white with a four-module quiet zone.
class PlainQrCanvas : public QWidget
{
public:
    PlainQrCanvas(std::shared_ptr<const OskelQrSymbol> symbol, int side, QWidget *parent)
        : QWidget(parent), m_symbol(std::move(symbol))
    {
        setObjectName(QStringLiteral("invite-qr-code"));
        setAccessibleName(QStringLiteral("Chat invite QR code"));
        setFixedSize(side, side);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        // White and black are fixed whatever the theme, to keep the contrast a scanner needs.
        // Without a symbol the canvas stays a white square.
        painter.fillRect(rect(), Qt::white);
        if (!m_symbol)
            return;
        // Eight extra modules make the quiet zone, four on either side. A 25-module symbol on a
        // 220-pixel canvas gives 33 modules of about 6.67 pixels.
        const int modules = m_symbol->size() + 8;
        const qreal unit = qreal(width()) / modules;
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::black);
        // The offset of 4 skips the quiet zone. Since a module is rarely a whole number of pixels,
        // squares are drawn 0.02 larger so that dark neighbours overlap slightly instead of merely
        // touching.
        for (int row = 0; row < m_symbol->size(); ++row)
            for (int column = 0; column < m_symbol->size(); ++column)
                if (m_symbol->isDark(row, column))
                    painter.drawRect(QRectF((column + 4) * unit, (row + 4) * unit, unit + 0.02, unit + 0.02));
    }

private:
    // Shared with InviteQrDialog, which exposes the same symbol through symbol().
    std::shared_ptr<const OskelQrSymbol> m_symbol;
};

} // namespace

// --- The sheet ------------------------------------------------------------

ThreadSettingsSheet::ThreadSettingsSheet(Content content, QWidget *parent) : QWidget(parent)
{
    // The order of the calls below is the order on screen. Nothing here is refreshed later, so
    // changed settings need a new sheet.
    setObjectName(QStringLiteral("thread-settings-sheet"));
    const OskelThemeColors &colors = content.colors;
    paintBackground(this, colors.surface);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 12, 0, 12);
    column->setSpacing(0);

    // This helper captures locals by reference and must not outlive the constructor. The tap
    // handler does outlive it, so it captures the key by value. Titles are appended as rows are
    // added, which keeps rowTitles() in display order.
    const auto row = [&](const QString &key, const QString &icon, const QString &title, const QString &subtitle) {
        auto *entry = new SettingsRow(key, icon, title, subtitle, colors, [this, key] { Q_EMIT rowChosen(key); }, this);
        column->addWidget(entry);
        m_titles.append(title);
        return entry;
    };
    if (content.group) {
        row(copyInviteKey, QStringLiteral("link"), QStringLiteral("Copy Invite"),
            QStringLiteral("One person can join with this link within 24 hours"));
        row(inviteQrKey, QStringLiteral("qr_scanner"), QStringLiteral("Show Invite QR"), QString());
    }
    row(setBackgroundKey, QStringLiteral("add_photo"), QStringLiteral("Set Background"), QString());
    row(clearBackgroundKey, QStringLiteral("close"), QStringLiteral("Clear Background"), QString());
    row(effectsKey, QStringLiteral("tune"), QStringLiteral("Background Effects"), content.effectsSubtitle);
    SettingsRow *tone = row(toneKey, QStringLiteral("bell"), QStringLiteral("Notification Tone"), content.toneLabel);
    // The button sits inside the tone row but takes its own clicks, so previewing emits
    // previewRequested without also choosing the row.
    if (content.canPreviewTone) {
        auto *preview = new QToolButton(tone);
        preview->setObjectName(QStringLiteral("thread-settings-preview-tone"));
        preview->setToolTip(QStringLiteral("Preview tone"));
        preview->setAccessibleName(QStringLiteral("Preview tone"));
        preview->setText(QStringLiteral("\u25B6"));
        preview->setCursor(Qt::PointingHandCursor);
        preview->setFixedSize(36, 36);
        preview->setStyleSheet(QStringLiteral("QToolButton { color: %1; background: transparent; border: none; font-size: 16px; }"
                                              " QToolButton:hover, QToolButton:focus { background: %2; border-radius: 18px; }")
                                   .arg(colors.accent.name(), colors.surfaceAlt.name(QColor::HexArgb)));
        connect(preview, &QToolButton::clicked, this, &ThreadSettingsSheet::previewRequested);
        tone->addTrailing(preview);
    }
    if (content.chatHasTone)
        row(clearToneKey, QStringLiteral("undo"), QStringLiteral("Clear Custom Tone"), QStringLiteral("Revert to contact/default"));
    auto *divider = new QFrame(this);
    divider->setFixedHeight(1);
    // The frame has no shape of its own, so this fill is what makes the one-pixel line visible.
    paintBackground(divider, colors.border);
    column->addSpacing(4);
    column->addWidget(divider);
    column->addSpacing(4);
    row(muteKey, QStringLiteral("bell"), QStringLiteral("Mute notifications"), content.muteDescription);
}

// Finds the row by the object name SettingsRow gives it: "effects" becomes
// "thread-settings-effects". A row that was not built, such as an invite row outside a group,
// gives an empty string.
QString ThreadSettingsSheet::subtitleOf(const QString &key) const
{
    const auto *entry = findChild<QWidget *>(QStringLiteral("thread-settings-") + key);
    const auto *label = entry ? entry->findChild<QLabel *>(QStringLiteral("subtitle")) : nullptr;
    return label ? label->text() : QString();
}

bool ThreadSettingsSheet::hasPreviewButton() const
{
    return findChild<QToolButton *>(QStringLiteral("thread-settings-preview-tone")) != nullptr;
}

// --- Background effects ---------------------------------------------------

BackgroundEffectsDialog::BackgroundEffectsDialog(double brightness, double blur, const OskelThemeColors &colors, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("background-effects-dialog"));
    setMaximumWidth(360);
    paintBackground(this, colors.surface);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 18, 20, 12);
    column->setSpacing(10);
    column->addWidget(textLabel(this, QStringLiteral("Background Effects"), 18, 700, colors.header));
    column->addWidget(textLabel(this, QStringLiteral("Keep the wallpaper crisp, dim it down, or blur it until the chat stays readable."),
                                13, 400, colors.textSoft));

    // The value label is passed as a reference to the member pointer, so the helper fills in
    // m_brightnessValue or m_blurValue. Its text stays empty until refresh runs.
    const auto sliderRow = [&](const QString &title, int maximum, int value, QLabel *&valueLabel, const QString &key) {
        auto *line = new QHBoxLayout;
        line->addWidget(textLabel(this, title, 14, 600, colors.text), 1);
        valueLabel = textLabel(this, QString(), 14, 500, colors.text);
        valueLabel->setObjectName(key + QStringLiteral("-value"));
        line->addWidget(valueLabel);
        column->addLayout(line);
        auto *slider = new QSlider(Qt::Horizontal, this);
        slider->setObjectName(key);
        slider->setAccessibleName(title);
        slider->setRange(0, maximum);
        slider->setSingleStep(1);
        // Qt's default page step of 10 would cross half the brightness scale at once.
        slider->setPageStep(1);
        slider->setValue(value);
        column->addWidget(slider);
        return slider;
    };
    // Brightness 0..1 maps to 20 steps of 0.05. A stored 0.73 becomes 14.6 and is rounded to step
    // 15, which on its own would read back as 0.75.
    m_brightness = sliderRow(QStringLiteral("Brightness"), 20, int(std::lround(brightness * 20)), m_brightnessValue,
                             QStringLiteral("effects-brightness"));
    m_blur = sliderRow(QStringLiteral("Blur"), 12, int(std::lround(blur)), m_blurValue, QStringLiteral("effects-blur"));
    // The dialog starts with the stored values, not with the slider steps
    // nearest to them.
    m_brightness->setProperty("start", brightness);
    // While "start" is set, brightness() and blur() return it instead of the slider's step. Saving
    // an untouched dialog thus gives back 0.73, not 0.75.
    m_blur->setProperty("start", blur);
    const auto refresh = [this] {
        m_brightnessValue->setText(brightnessText());
        m_blurValue->setText(blurText());
    };
    // Connected after setValue, so placing the handle during construction does not discard the
    // stored value. A move clears only this slider's "start"; the other one keeps its exact value.
    connect(m_brightness, &QSlider::valueChanged, this, [this, refresh] {
        // An invalid QVariant removes the dynamic property. This must come before refresh, which
        // reads through brightness() and would otherwise show the old value. Moving back to step
        // 15 then gives 0.75, no longer 0.73.
        m_brightness->setProperty("start", QVariant());
        refresh();
    });
    connect(m_blur, &QSlider::valueChanged, this, [this, refresh] {
        m_blur->setProperty("start", QVariant());
        refresh();
    });
    // The labels were created empty and no valueChanged has reached them yet, so the first texts
    // are set here.
    refresh();

    auto *actions = new QHBoxLayout;
    actions->addStretch(1);
    auto *reset = actionButton(this, QStringLiteral("Reset"), QStringLiteral("effects-reset"), colors);
    auto *cancel = actionButton(this, QStringLiteral("Cancel"), QStringLiteral("effects-cancel"), colors);
    auto *save = actionButton(this, QStringLiteral("Save"), QStringLiteral("effects-save"), colors);
    actions->addWidget(reset);
    actions->addWidget(cancel);
    actions->addWidget(save);
    column->addLayout(actions);
    // Reset closes at once with the defaults instead of moving the sliders, so there is no
    // separate Save step.
    connect(reset, &QPushButton::clicked, this, [this] { finish(Result{ThreadSettings::kDefaultBrightness, 0}); });
    connect(cancel, &QPushButton::clicked, this, [this] { finish(std::nullopt); });
    connect(save, &QPushButton::clicked, this, [this] { finish(Result{this->brightness(), this->blur()}); });
}

double BackgroundEffectsDialog::brightness() const
{
    const QVariant start = m_brightness->property("start");
    return start.isValid() ? start.toDouble() : m_brightness->value() / 20.0;
}

double BackgroundEffectsDialog::blur() const
{
    const QVariant start = m_blur->property("start");
    return start.isValid() ? start.toDouble() : double(m_blur->value());
}

// Formats the same number that Save returns, so the label shows the exact stored value until the
// slider moves.
QString BackgroundEffectsDialog::brightnessText() const
{
    return ThreadSettings::brightnessPercent(brightness());
}

QString BackgroundEffectsDialog::blurText() const
{
    return ThreadSettings::blurText(blur());
}

// Packs the result as a list of brightness, then blur; resultOf reads them in that order. Cancel
// leaves the QVariant invalid.
void BackgroundEffectsDialog::finish(std::optional<Result> result)
{
    QVariant closed;
    if (result)
        closed = QVariantList{result->brightness, result->blur};
    ViewFrame::maybePop(this, closed);
}

std::optional<BackgroundEffectsDialog::Result> BackgroundEffectsDialog::resultOf(const QVariant &closed)
{
    // An invalid QVariant converts to an empty list, so cancelling fails the size check and yields
    // no result.
    const QVariantList values = closed.toList();
    if (values.size() != 2)
        return std::nullopt;
    return Result{values.at(0).toDouble(), values.at(1).toDouble()};
}

// --- Display name ---------------------------------------------------------

DisplayNameDialog::DisplayNameDialog(const QString &initial, const QString &originalHint, bool canClearAlias,
                                     const OskelThemeColors &colors, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("display-name-dialog"));
    paintBackground(this, colors.surface);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 18, 20, 12);
    column->setSpacing(10);
    column->addWidget(textLabel(this, QStringLiteral("Edit Display Name"), 18, 700, colors.header));
    auto *label = textLabel(this, QStringLiteral("Local name"), 12, 500, colors.textSoft);
    column->addWidget(label);
    m_field = new QLineEdit(initial, this);
    m_field->setObjectName(QStringLiteral("display-name-field"));
    m_field->setAccessibleName(QStringLiteral("Local name"));
    m_field->setStyleSheet(QStringLiteral("QLineEdit { color: %1; background: %2; border: 1px solid %3; border-radius: 8px;"
                                          " padding: 8px 10px; } QLineEdit:focus { border-color: %4; }")
                               .arg(colors.text.name(), colors.surfaceAlt.name(), colors.border.name(), colors.accent.name()));
    label->setBuddy(m_field);
    column->addWidget(m_field);
    if (!originalHint.isEmpty()) {
        auto *hint = textLabel(this, originalHint, 12, 400, colors.textSoft);
        hint->setObjectName(QStringLiteral("display-name-hint"));
        column->addWidget(hint);
    }
    auto *actions = new QHBoxLayout;
    actions->addStretch(1);
    if (canClearAlias) {
        auto *clear = actionButton(this, QStringLiteral("Clear Alias"), QStringLiteral("display-name-clear"), colors);
        actions->addWidget(clear);
        // The marker is a string like typed text, so resultOf returns it unchanged. The caller
        // must compare it with clearAliasMarker before treating the result as a name.
        connect(clear, &QPushButton::clicked, this, [this] { ViewFrame::maybePop(this, clearAliasMarker); });
    }
    auto *cancel = actionButton(this, QStringLiteral("Cancel"), QStringLiteral("display-name-cancel"), colors);
    auto *save = actionButton(this, QStringLiteral("Save"), QStringLiteral("display-name-save"), colors);
    actions->addWidget(cancel);
    actions->addWidget(save);
    column->addLayout(actions);
    connect(cancel, &QPushButton::clicked, this, [this] { ViewFrame::maybePop(this, QVariant()); });
    // The text is passed on untrimmed. An empty field still closes with a string, which keeps it
    // distinct from Cancel. The Save button and Enter share this path.
    const auto saveText = [this] { ViewFrame::maybePop(this, QVariant(m_field->text())); };
    connect(save, &QPushButton::clicked, this, saveText);
    connect(m_field, &QLineEdit::returnPressed, this, saveText);
}

void DisplayNameDialog::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Focus is set on show so that typing can start at once. A Tab focus would select the whole
    // name; this reason does not.
    m_field->setFocus(Qt::OtherFocusReason);
}

std::optional<QString> DisplayNameDialog::resultOf(const QVariant &closed)
{
    // The type is checked because toString() would also convert other values, such as numbers. An
    // empty string passes and is returned as a result.
    if (!closed.isValid() || closed.typeId() != QMetaType::QString)
        return std::nullopt;
    return closed.toString();
}

// --- Invite QR ------------------------------------------------------------

InviteQrDialog::InviteQrDialog(const QString &link, const OskelThemeColors &colors, QWidget *parent)
    : QWidget(parent), m_symbol(OskelQrSymbol::encode(link, OskelQrSymbol::ErrorCorrection::L))
{
    // The link was already encoded in the initializer list, so the canvas below can share the
    // symbol. Level L adds the least redundancy, which keeps the module count low and the modules
    // large at a fixed side.
    setObjectName(QStringLiteral("invite-qr-dialog"));
    paintBackground(this, colors.surface);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 18, 20, 12);
    column->setSpacing(12);
    column->addWidget(textLabel(this, QStringLiteral("Chat Invite"), 18, 700, colors.header));
    auto *card = new QFrame(this);
    card->setObjectName(QStringLiteral("invite-qr-card"));
    card->setStyleSheet(QStringLiteral("QFrame#invite-qr-card { background: white; border-radius: 12px; }"));
    auto *cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(12, 12, 12, 12);
    // kCodeSide includes the quiet zone. With margins of 12 on both sides, the 220-pixel canvas
    // makes a card 244 pixels wide.
    cardLayout->addWidget(new PlainQrCanvas(m_symbol, kCodeSide, card), 0, Qt::AlignCenter);
    column->addWidget(card, 0, Qt::AlignHCenter);
    column->addWidget(textLabel(this, QStringLiteral("One person can scan this code within 24 hours."), 13, 400, colors.textSoft));
    auto *actions = new QHBoxLayout;
    actions->addStretch(1);
    auto *close = actionButton(this, QStringLiteral("Close"), QStringLiteral("invite-qr-close"), colors);
    actions->addWidget(close);
    column->addLayout(actions);
    connect(close, &QPushButton::clicked, this, [this] { ViewFrame::maybePop(this, QVariant()); });
}
