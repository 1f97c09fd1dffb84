#include "widgets/undo_send_bar.h"

#include "core/async/async.h"
#include "core/async/clock.h"
#include "core/oskel/outbox_service.h"
#include "widgets/conversation_snack.h"
#include "widgets/oskel_icons.h"
#include "widgets/settings_sections.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <algorithm>

namespace {

// The clock drawn before the countdown.
class ClockIcon : public QWidget
{
public:
    ClockIcon() { setFixedSize(18, 18); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        OskelIcons::paint(painter, QStringLiteral("schedule"), rect(), settingsTheme(this).text);
    }
};

struct UndoOutcome
{
    ChatMessagePtr message;
    std::exception_ptr failure;
};

QCoro::Task<UndoOutcome> undoOne(UndoSendBar::UndoFunction undo, OutboxEntry entry)
{
    try {
        co_return UndoOutcome{co_await undo(std::move(entry)), nullptr};
    } catch (...) {
        co_return UndoOutcome{nullptr, std::current_exception()};
    }
}

} // namespace

UndoSendBar::UndoSendBar(OutboxService &outbox, QString chatId, RestoreFunction onRestore, QWidget *parent)
    : UndoSendBar(
          outbox.heldMessages(), [&outbox](OutboxEntry entry) { return outbox.undoMessage(std::move(entry)); },
          std::move(chatId), std::move(onRestore), parent)
{
}

UndoSendBar::UndoSendBar(ValueNotifier<QList<OutboxEntry>> &heldMessages, UndoFunction undo, QString chatId,
                         RestoreFunction onRestore, QWidget *parent)
    : QWidget(parent)
    , m_held(heldMessages)
    , m_undo(std::move(undo))
    , m_chatId(std::move(chatId))
    , m_onRestore(std::move(onRestore))
    , m_icon(new ClockIcon)
    , m_label(new QLabel)
    , m_button(new QPushButton)
{
    setObjectName(QStringLiteral("undo-send-bar"));
    m_label->setFont(settingsFont(this, 13, 600));
    m_label->setObjectName(QStringLiteral("undo-send-text"));
    m_button->setObjectName(QStringLiteral("undo-send-button"));
    m_button->setCursor(Qt::PointingHandCursor);
    m_button->setFlat(true);
    auto *row = new QHBoxLayout(this);
    row->setSizeConstraint(QLayout::SetNoConstraint);
    row->setContentsMargins(14, 6, 8, 6);
    row->setSpacing(10);
    row->addWidget(m_icon);
    row->addWidget(m_label, 1);
    row->addWidget(m_button);
    connect(m_button, &QPushButton::clicked, this, [this] { m_scope.start(this->undo(), QStringLiteral("undo")); });
    m_held.addListener(this, [this] {
        redraw();
        restartTimer();
    });
    redraw();
    restartTimer();
}

void UndoSendBar::setChatId(QString chatId)
{
    if (chatId == m_chatId)
        return;
    m_chatId = std::move(chatId);
    redraw();
    restartTimer();
}

QList<OutboxEntry> UndoSendBar::heldEntries() const
{
    const Timestamp now = Clock::instance().now();
    QList<OutboxEntry> held;
    for (const OutboxEntry &entry : m_held.value()) {
        if (entry.chatId == m_chatId && entry.isHeldAt(now))
            held.append(entry);
    }
    return held;
}

QString UndoSendBar::countdownText(const QList<OutboxEntry> &held, const Timestamp &now)
{
    if (held.isEmpty())
        return {};
    qint64 first = held.first().sendAfter->micros();
    for (const OutboxEntry &entry : held)
        first = std::min(first, entry.sendAfter->micros());
    const qint64 leftMs = first / 1000 - now.micros() / 1000;
    const qint64 seconds = std::clamp<qint64>(leftMs > 0 ? (leftMs + 999) / 1000 : 0, 1, 5);
    if (held.size() == 1)
        return QStringLiteral("Sending in %1s").arg(seconds);
    return QStringLiteral("%1 messages waiting \u00B7 first sends in %2s").arg(held.size()).arg(seconds);
}

QString UndoSendBar::text() const
{
    return countdownText(heldEntries(), Clock::instance().now());
}

void UndoSendBar::redraw()
{
    const QList<OutboxEntry> held = heldEntries();
    const bool shown = !held.isEmpty();
    m_label->setText(countdownText(held, Clock::instance().now()));
    m_button->setText(held.size() > 1 ? QStringLiteral("Undo waiting") : QStringLiteral("Undo"));
    m_button->setEnabled(!m_undoInProgress);
    const OskelThemeColors colors = settingsTheme(this);
    QPalette palette = m_label->palette();
    palette.setColor(QPalette::WindowText, colors.text);
    m_label->setPalette(palette);
    m_button->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 6px 12px; font-weight: 700; }"
                                           "QPushButton:disabled { color: %2; }")
                                .arg(colors.accent.name(), colors.textSoft.name()));
    for (QWidget *child : {m_icon, static_cast<QWidget *>(m_label), static_cast<QWidget *>(m_button)})
        child->setVisible(shown);
    if (shown != !isHidden() || sizeHint() != size())
        updateGeometry();
    update();
}

void UndoSendBar::restartTimer()
{
    ++m_timerGeneration;
    m_ticking = !heldEntries().isEmpty();
    if (m_ticking)
        m_scope.start(tick(m_timerGeneration), QStringLiteral("tick"));
}

QCoro::Task<void> UndoSendBar::tick(quint64 generation)
{
    // Ticks keep to their 250 ms steps however late each one runs.
    qint64 due = Clock::instance().elapsedMillis();
    for (;;) {
        due += kTickMs;
        co_await m_scope.delay(std::max<qint64>(1, due - Clock::instance().elapsedMillis()));
        if (m_timerGeneration != generation)
            co_return;
        const bool anyHeld = !heldEntries().isEmpty();
        if (!anyHeld)
            m_ticking = false;
        redraw();
        if (!anyHeld)
            co_return;
    }
}

QCoro::Task<void> UndoSendBar::undo()
{
    if (m_undoInProgress)
        co_return;
    const QString chatId = m_chatId;
    const QList<OutboxEntry> held = heldEntries();
    if (held.isEmpty())
        co_return;
    QPointer<UndoSendBar> self(this);
    m_undoInProgress = true;
    m_button->setEnabled(false);

    std::vector<QCoro::Task<UndoOutcome>> running;
    running.reserve(size_t(held.size()));
    for (const OutboxEntry &entry : held)
        running.push_back(undoOne(m_undo, entry));
    QList<ChatMessagePtr> cancelled;
    bool failed = false;
    for (auto &task : running) {
        const UndoOutcome outcome = co_await task;
        if (outcome.failure)
            failed = true;
        else if (outcome.message)
            cancelled.append(outcome.message);
    }

    if (self && self->m_chatId == chatId) {
        // Messages that were cancelled are gone from the outbox and the
        // history: their text goes back to the caller also when another
        // cancellation failed, or it would be lost.
        if (!cancelled.isEmpty() && self->m_onRestore)
            self->m_onRestore(cancelled);
        if (self && self->m_chatId == chatId) {
            QString text;
            if (failed)
                text = QStringLiteral("Undo could not finish. Check the message before retrying.");
            else if (cancelled.isEmpty())
                text = QStringLiteral("Sending has already started.");
            else if (cancelled.size() == 1)
                text = QStringLiteral("Message canceled.");
            else
                text = QStringLiteral("%1 messages canceled.").arg(cancelled.size());
            showConversationSnack(self, text, 4000);
        }
    }
    if (self) {
        self->m_undoInProgress = false;
        self->redraw();
    }
}

QSize UndoSendBar::sizeHint() const
{
    if (heldEntries().isEmpty())
        return QSize(0, 0);
    return QWidget::sizeHint();
}

QSize UndoSendBar::minimumSizeHint() const
{
    if (heldEntries().isEmpty())
        return QSize(0, 0);
    return QWidget::minimumSizeHint();
}

void UndoSendBar::paintEvent(QPaintEvent *)
{
    if (heldEntries().isEmpty())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const OskelThemeColors colors = settingsTheme(this);
    painter.setPen(QPen(colors.border, 1));
    painter.setBrush(colors.surfaceAlt);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}
