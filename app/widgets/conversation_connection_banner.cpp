/*
 * Turns the connection phase into a coloured strip with an icon, a text and a refresh button.
 * Phase changes, setShowsConnected and both ends of a refresh lead to rebuild, which asks look()
 * what to show and brings children, colours and texts into line with it. look() is the one test
 * for visibility: rebuild, both size hints and paintEvent use it, so an empty look means hidden
 * children, zero size and no background. refresh() runs the function given at construction and
 * swaps the button for a progress mark meanwhile.
 */
#include "widgets/conversation_connection_banner.h"

#include "core/async/async.h"
#include "widgets/kit/motion.h"
#include "core/oskel/oskel_mailbox_sync_service.h"
#include "widgets/conversation_snack.h"
#include "widgets/oskel_icons.h"
#include "widgets/settings_sections.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>

namespace {

// A small line icon in a given colour.
class BannerIcon : public QWidget
{
public:
    explicit BannerIcon(int size) { setFixedSize(size, size); }
    void set(QString name, QColor color)
    {
        m_name = std::move(name);
        m_color = color;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        if (m_name == QStringLiteral("progress")) {
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(QPen(m_color, 2.2, Qt::SolidLine, Qt::RoundCap));
            // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock.
            // This arc starts at twelve and runs 270 degrees clockwise to nine. The inset of 2 px
            // leaves room for the outer half of the 2.2 px pen.
            painter.drawArc(QRectF(rect()).adjusted(2, 2, -2, -2), 90 * 16, -270 * 16);
        } else {
            OskelIcons::paint(painter, m_name, rect(), m_color);
        }
    }

private:
    QString m_name;
    QColor m_color;
};

// Blends channel by channel, alpha included: `t` 0 gives `a` and 1 gives `b`. With 0.28 the result
// is 72 % of `a` and 28 % of `b`.
QColor mix(const QColor &a, const QColor &b, double t)
{
    return QColor::fromRgbF(a.redF() * (1 - t) + b.redF() * t, a.greenF() * (1 - t) + b.greenF() * t,
                            a.blueF() * (1 - t) + b.blueF() * t, a.alphaF() * (1 - t) + b.alphaF() * t);
}

} // namespace

std::optional<ConversationBannerLook> conversationBannerLook(ConversationConnectionPhase phase)
{
    switch (phase) {
    case ConversationConnectionPhase::inactive:
        return std::nullopt;
    case ConversationConnectionPhase::connecting:
        return ConversationBannerLook{QStringLiteral("Connecting\u2026"), QStringLiteral("sync"), false};
    case ConversationConnectionPhase::connected:
        return ConversationBannerLook{QStringLiteral("Connected"), QStringLiteral("cloud_done"), false};
    case ConversationConnectionPhase::reconnecting:
        return ConversationBannerLook{QStringLiteral("Reconnecting\u2026"), QStringLiteral("sync"), false};
    case ConversationConnectionPhase::interrupted:
        return ConversationBannerLook{QStringLiteral("Connection interrupted"), QStringLiteral("cloud_off"), true};
    case ConversationConnectionPhase::needsAttention:
        return ConversationBannerLook{QStringLiteral("Connection needs attention"), QStringLiteral("cloud_off"), true};
    }
    // The switch has no default, so a compiler can warn when a phase is added without a case; a
    // value outside the cases shows nothing.
    return std::nullopt;
}

// The phase notifier and the service are held by reference, the latter inside the lambda, so both
// must outlive the banner.
ConversationConnectionBanner::ConversationConnectionBanner(ConversationConnectionState &state, OskelMailboxSyncService &sync,
                                                           QWidget *parent)
    : ConversationConnectionBanner(state.phase(), [&sync] { return sync.refreshForUser(); }, parent)
{
}

ConversationConnectionBanner::ConversationConnectionBanner(ValueNotifier<ConversationConnectionPhase> &phase,
                                                           RefreshFunction refresh, QWidget *parent)
    : QWidget(parent)
    , m_phase(phase)
    , m_refresh(std::move(refresh))
    , m_icon(new BannerIcon(18))
    , m_label(new QLabel)
    , m_button(new QPushButton(QStringLiteral("Refresh messages")))
    , m_progress(new BannerIcon(20))
    , m_fade(new ClockAnimation(this))
{
    setObjectName(QStringLiteral("conversation-connection-banner"));
    m_label->setObjectName(QStringLiteral("conversation-connection-text"));
    m_label->setFont(settingsFont(this, 13, 600));
    m_button->setObjectName(QStringLiteral("conversation-connection-refresh"));
    m_button->setCursor(Qt::PointingHandCursor);
    m_button->setFlat(true);
    m_progress->setObjectName(QStringLiteral("conversation-connection-progress"));
    m_progress->setAccessibleName(QStringLiteral("Refreshing messages"));
    auto *row = new QHBoxLayout(this);
    // The size hints below decide the size, zero included, so the layout must not impose a minimum
    // of its own.
    row->setSizeConstraint(QLayout::SetNoConstraint);
    row->setContentsMargins(14, 6, 10, 6);
    row->setSpacing(10);
    row->addWidget(m_icon);
    row->addWidget(m_label, 1);
    row->addWidget(m_button);
    row->addWidget(m_progress);
    connect(m_button, &QPushButton::clicked, this,
            [this] { m_scope.start(this->refresh(), QStringLiteral("refresh_messages")); });
    m_phase.addListener(this, [this] { rebuild(); });
    rebuild();
}

std::optional<ConversationBannerLook> ConversationConnectionBanner::look() const
{
    const ConversationConnectionPhase phase = m_phase.value();
    if (!m_showsConnected && phase == ConversationConnectionPhase::connected)
        return std::nullopt;
    return conversationBannerLook(phase);
}

void ConversationConnectionBanner::setShowsConnected(bool shows)
{
    if (m_showsConnected == shows)
        return;
    m_showsConnected = shows;
    rebuild();
}

QString ConversationConnectionBanner::text() const
{
    const auto shown = look();
    return shown ? shown->text : QString();
}

void ConversationConnectionBanner::rebuild()
{
    const ConversationConnectionPhase phase = m_phase.value();
    const auto look = this->look();
    const bool shown = look.has_value();
    for (QWidget *child : {m_icon, static_cast<QWidget *>(m_label)})
        child->setVisible(shown);
    m_button->setVisible(shown && !m_refreshing);
    m_progress->setVisible(shown && m_refreshing);
    // The size hints depend on look(), so the parent layout has to ask for them again when the
    // look may have changed.
    updateGeometry();
    if (!shown) {
        // With no last text, the next appearance takes its colour at once instead of fading from
        // an old one. m_shownBefore lets that appearance be announced, since it is then a change
        // and not the initial state.
        m_lastText.clear();
        m_shownBefore = true;
        update();
        return;
    }
    const OskelThemeColors colors = settingsTheme(this);
    const QColor surface = look->trouble ? mix(colors.surface, colors.danger, 0.28) : colors.surfaceAlt;
    m_foreground = look->trouble ? mix(colors.danger, colors.text, 0.55) : colors.text;
    m_iconName = look->icon;
    static_cast<BannerIcon *>(m_icon)->set(m_iconName, m_foreground);
    static_cast<BannerIcon *>(m_progress)->set(QStringLiteral("progress"), m_foreground);
    m_label->setText(look->text);
    m_label->setAccessibleName(look->text);
    QPalette palette = m_label->palette();
    palette.setColor(QPalette::WindowText, m_foreground);
    m_label->setPalette(palette);
    m_button->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 4px 10px; font-weight: 700; }")
                                .arg(m_foreground.name()));
    if (!m_surface.isValid() || m_lastText.isEmpty()) {
        m_surface = surface;
        update();
    } else if (surface != m_surface) {
        // The fade starts from the colour now on screen, so a change in the middle of an earlier
        // fade goes on without a jump. Only the surface fades; icon and text already have their
        // new colour.
        const QColor from = m_surface;
        QPointer<ConversationConnectionBanner> self(this);
        m_fade->start(200, Motion::easeOutCubic, [self, from, surface](double t) {
            if (!self)
                return;
            self->m_surface = mix(from, surface, t);
            self->update();
        });
    }
    // A refresh also rebuilds without a new text, and this test keeps it silent. Starting at
    // connecting, then connected, then reconnecting announces only the last: the first is the
    // initial state and the second is exempt.
    if (look->text != m_lastText) {
        // Every phase but connected speaks its change as a live region would.
        if (phase != ConversationConnectionPhase::connected && (m_shownBefore || !m_lastText.isEmpty())) {
            QAccessibleEvent event(m_label, QAccessible::NameChanged);
            QAccessible::updateAccessibility(&event);
            Q_EMIT announced(look->text);
        }
        m_lastText = look->text;
        m_shownBefore = true;
    }
}

QCoro::Task<void> ConversationConnectionBanner::refresh()
{
    if (m_refreshing)
        co_return;
    QPointer<ConversationConnectionBanner> self(this);
    // Set before the first suspension, so a second call during the wait returns at once.
    m_refreshing = true;
    rebuild();
    bool failed = false;
    try {
        co_await m_refresh();
    } catch (const std::exception &) {
        // The failure is only noted here, so that both outcomes pass the same check and bring the
        // button back.
        failed = true;
    }
    // The banner may be destroyed during the wait, so no member may be touched before this check.
    if (!self)
        co_return;
    if (failed)
        showConversationSnack(self, QStringLiteral("Could not refresh messages. Please try again."), 4000);
    self->m_refreshing = false;
    self->rebuild();
}

QSize ConversationConnectionBanner::sizeHint() const
{
    if (!look())
        return QSize(0, 0);
    return QWidget::sizeHint();
}

QSize ConversationConnectionBanner::minimumSizeHint() const
{
    if (!look())
        return QSize(0, 0);
    return QWidget::minimumSizeHint();
}

void ConversationConnectionBanner::paintEvent(QPaintEvent *)
{
    if (!look())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_surface);
    painter.drawRoundedRect(QRectF(rect()), 10, 10);
}
