/*
 * Two setting tiles whose switches show what the store holds, not what was last tapped. A tap sets
 * m_saving and calls apply(), which puts the switch back to the stored value and disables it; a
 * task then writes the setting, clears m_saving and calls apply() again. A failed write therefore
 * leaves the old position and adds a snack bar message. Store listeners call apply() too, so
 * changes made elsewhere show up here. The static save() functions work on the stores and the
 * service alone, which lets them finish without the tile.
 */
#include "widgets/setting_switch_tiles.h"

#include "widgets/oskel_switch.h"

#include "core/ui/chat_readability.h"
#include "widgets/kit/modal_layer.h"
#include "widgets/kit/view_frame.h"
#include "state/chat_readability_store.h"
#include "core/oskel/typing_indicator_service.h"
#include "state/typing_indicators_store.h"
#include "widgets/settings_sections.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace {

// Needs a modal layer around the view; without one the message is dropped.
void showSnackBar(QWidget *view, const QString &text)
{
    ModalLayer *layer = ViewFrame::nearestModalLayer(view);
    if (!layer)
        return;
    layer->postSnackBar(text, 4000);
}

// Shows `checked` without running the switch's change action.
void showChecked(OskelSwitch *toggle, bool checked)
{
    // setChecked() would otherwise emit toggled, and the handlers connected to it start a save.
    const QSignalBlocker blocker(toggle);
    toggle->setChecked(checked);
}

} // namespace

ChatReadabilityTile::ChatReadabilityTile(ChatReadabilityStore &store, QWidget *parent) : QWidget(parent), m_store(store)
{
    setObjectName(QStringLiteral("chat-readability-tile"));
    m_toggle = new OskelSwitch(this);
    m_toggle->setObjectName(QStringLiteral("automatic-readability-toggle"));
    m_toggle->setAccessibleName(QStringLiteral("Automatic readability"));
    // Example: the store holds off and the user taps. `value` is true, apply() shows off again and
    // disables the switch, and the switch turns on once the store holds true.
    connect(m_toggle, &OskelSwitch::toggled, this, [this](bool value) {
        if (m_saving)
            return;
        m_saving = true;
        apply();
        m_scope.start(change(value), QStringLiteral("readability_change"));
    });
    // The empty tap action leaves the row itself inert; only the switch reacts.
    auto *tile = new SettingsTile(QStringLiteral("eye"), QStringLiteral("Automatic readability"),
                                  QStringLiteral("Keep message text clear and give timestamps a solid background. Your saved theme colors stay available."),
                                  {}, m_toggle, QStringLiteral("automatic-readability-tile"), this);

    m_bubble = new QLabel(QStringLiteral("A clearer conversation"), this);
    m_bubble->setObjectName(QStringLiteral("readability-preview-bubble"));
    m_time = new QLabel(QStringLiteral("10:30 AM  Sent"), this);
    m_time->setObjectName(QStringLiteral("readability-preview-time"));
    QFont timeFont = m_time->font();
    timeFont.setPointSizeF(12);
    m_time->setFont(timeFont);

    auto *preview = new QVBoxLayout;
    preview->setSpacing(4);
    preview->addWidget(m_bubble, 0, Qt::AlignRight);
    preview->addWidget(m_time, 0, Qt::AlignRight);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(14, 4, 14, 10);
    row->addStretch(1);
    row->addLayout(preview);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(tile);
    column->addLayout(row);

    // Placed after the switch and both preview labels exist, because apply() uses all three.
    m_store.enabledNotifier().addListener(this, [this]() { apply(); });
    apply();
}

// The colours are looked up from the tile's place among the widgets, which may differ from where
// it was built, so they are read again on each show.
void ChatReadabilityTile::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    apply();
}

// Brings the switch and the preview in line with the store and m_saving. It can be called at any
// time after construction and starts no save.
void ChatReadabilityTile::apply()
{
    const bool on = m_store.enabledNotifier().value();
    showChecked(m_toggle, on);
    m_toggle->setEnabled(!m_saving);
    const OskelThemeColors colors = settingsTheme(this);
    m_bubbleBackground = ChatReadability::surface(colors.accent, colors.background);
    // The bubble keeps the same background in both states; only the text colour is adjusted, and
    // only while the setting is on.
    m_bubbleText = on ? ChatReadability::foreground(m_bubbleBackground, colors.buttonText) : colors.buttonText;
    if (on) {
        m_timeBackground = ChatReadability::surface(colors.surface, colors.background);
        m_timeText = ChatReadability::foreground(m_timeBackground, colors.textSoft);
    } else {
        // An invalid colour stands for "no background". Its name would print as black, so the
        // style below has a separate text for the off state.
        m_timeBackground = QColor();
        m_timeText = colors.textSoft;
    }
    m_bubble->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 14px; padding: 9px 13px; }")
                                .arg(m_bubbleBackground.name(QColor::HexArgb), m_bubbleText.name(QColor::HexArgb)));
    m_time->setStyleSheet(on ? QStringLiteral("QLabel { background: %1; color: %2; border-radius: 8px; padding: 2px 7px; }")
                                   .arg(m_timeBackground.name(QColor::HexArgb), m_timeText.name(QColor::HexArgb))
                             : QStringLiteral("QLabel { background: transparent; color: %1; padding: 2px 7px; }")
                                   .arg(m_timeText.name(QColor::HexArgb)));
}

// Turns an exception into false, so the caller has one result to test.
QCoro::Task<bool> ChatReadabilityTile::save(ChatReadabilityStore &store, bool value)
{
    try {
        co_await store.setEnabled(value);
    } catch (const std::exception &) {
        co_return false;
    }
    co_return true;
}

// The write runs to its end even when the tile goes meanwhile; the tile's
// part ends with it.
QCoro::Task<void> ChatReadabilityTile::change(bool value)
{
    const bool saved = co_await m_scope.guard(save(m_store, value));
    if (!saved)
        showSnackBar(this, QStringLiteral("Could not save the readability setting."));
    // Must be cleared before apply(), which enables the switch only while m_saving is false.
    m_saving = false;
    apply();
}

TypingIndicatorPrivacyTile::TypingIndicatorPrivacyTile(TypingIndicatorsStore &store, TypingIndicatorService &service, QWidget *parent)
    : QWidget(parent), m_store(store), m_service(service)
{
    setObjectName(QStringLiteral("typing-indicator-privacy-tile"));
    m_toggle = new OskelSwitch(this);
    m_toggle->setObjectName(QStringLiteral("typing-indicators-toggle"));
    m_toggle->setAccessibleName(QStringLiteral("Typing Indicators"));
    connect(m_toggle, &OskelSwitch::toggled, this, [this](bool value) { set(value); });
    // Kept before the tile is built: apply() later finds the subtitle label by comparing with this
    // exact text.
    m_shownSubtitle = subtitle();
    // A tap on the row asks for the opposite of the stored value. This works even while the switch
    // is disabled: with the setting off and the service unavailable it leads to set(true), which
    // checks again as the subtitle promises.
    m_tile = new SettingsTile(QStringLiteral("keyboard"), QStringLiteral("Typing Indicators"), m_shownSubtitle,
                              [this]() {
                                  if (!m_saving)
                                      set(!m_store.enabledNotifier().value());
                              },
                              m_toggle, QStringLiteral("typing-indicators-tile"), this);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_tile);

    m_store.enabledNotifier().addListener(this, [this]() { apply(); });
    m_service.availability().addListener(this, [this]() { apply(); });
    apply();
    // Started after the listeners are in place, so a changed availability reaches apply().
    m_scope.start(refresh(m_service), QStringLiteral("typing_availability"));
}

QCoro::Task<void> TypingIndicatorPrivacyTile::refresh(TypingIndicatorService &service)
{
    co_await service.refreshAvailability(false);
}

// Availability comes first; the stored setting only matters once the service is available.
QString TypingIndicatorPrivacyTile::subtitle() const
{
    switch (m_service.availability().value()) {
    case TypingAvailability::available:
        return m_store.enabledNotifier().value()
            ? QStringLiteral("Share and see typing while both people have the conversation open and this setting on.")
            : QStringLiteral("Off. Your typing stays private on this device.");
    case TypingAvailability::checking:
        return QStringLiteral("Checking availability\u2026");
    case TypingAvailability::unavailable:
        return QStringLiteral("Currently unavailable. Tap to check again.");
    }
    return {};
}

// With the service unavailable, a stored on keeps the switch enabled so that it can be turned off,
// while a stored off disables it. A running save disables it in both cases.
bool TypingIndicatorPrivacyTile::switchEnabled() const
{
    return !m_saving && (m_service.availability().value() == TypingAvailability::available || m_store.enabledNotifier().value());
}

void TypingIndicatorPrivacyTile::apply()
{
    showChecked(m_toggle, m_store.enabledNotifier().value());
    m_toggle->setEnabled(switchEnabled());
    // The tile keeps the subtitle it was built with: change its text in place.
    const QString text = subtitle();
    if (text != m_shownSubtitle) {
        // Only the first label with the old text is changed. The label and m_shownSubtitle have to
        // change together, or the next search finds nothing.
        for (QLabel *label : m_tile->findChildren<QLabel *>()) {
            if (label->text() == m_shownSubtitle) {
                label->setText(text);
                m_tile->setAccessibleDescription(text);
                // The new text may wrap to another number of lines.
                for (QWidget *w = label; w; w = w->parentWidget()) {
                    // Layouts remember their heights, so each one from the label upwards is told
                    // to measure again.
                    if (w->layout())
                        w->layout()->invalidate();
                    w->updateGeometry();
                }
                break;
            }
        }
        m_shownSubtitle = text;
    }
}

// The switch has already moved when this runs, so a call during a save still uses apply() to put
// it back to the stored value.
void TypingIndicatorPrivacyTile::set(bool enabled)
{
    if (m_saving) {
        apply();
        return;
    }
    m_saving = true;
    apply();
    m_scope.start(setTask(enabled), QStringLiteral("typing_set"));
}

// Returns an empty string on success and otherwise the message to show. Turning off skips the
// availability check; turning on passes it before anything is written, so a refusal leaves the
// store unchanged.
QCoro::Task<QString> TypingIndicatorPrivacyTile::save(TypingIndicatorsStore &store, TypingIndicatorService &service,
                                                    bool enabled)
{
    try {
        if (!enabled) {
            co_await store.setEnabled(false);
            co_return QString();
        }
        if (!co_await service.refreshAvailability(true))
            co_return QStringLiteral("Typing indicators are not available from the service yet. Try again later.");
        co_await store.setEnabled(true);
    } catch (const std::exception &) {
        // Covers an exception from the availability check as well as one from either write.
        co_return QStringLiteral("Could not save this preference. Please try again.");
    }
    co_return QString();
}

// The check and the write run to their end even when the tile goes
// meanwhile; the tile's part ends with it.
QCoro::Task<void> TypingIndicatorPrivacyTile::setTask(bool enabled)
{
    const QString failure = co_await m_scope.guard(save(m_store, m_service, enabled));
    if (!failure.isEmpty())
        showSnackBar(this, failure);
    m_saving = false;
    apply();
}
