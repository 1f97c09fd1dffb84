/*
 * Decides where the history stands: at the first unread message when a chat opens, at the end as
 * messages arrive, or at a message jumped to, and marks the chat read near the end. Model changes
 * enter through handleStickyScroll and scrolling through handleScrollPositionChanged; both use the
 * shared State and act on the list through a Surface. Much of the work waits for a frame or a
 * timer, so it notes a token or the scroll generation at its start and gives up if a newer request
 * has raised it. captureUnreadAnchor ignores a repeated call for a chat until resetForChatChange.
 */
#include "screens/conversation/history_controller.h"

#include "core/async/task_scope.h"
#include "core/errors.h"
#include "core/messages/message_history_search.h"
#include "core/messages/unread_navigation.h"
#include "core/normalized_id.h"
#include "features/identity/identity_store.h"
#include "screens/conversation/message_history_model.h"
#include "screens/conversation/message_history_view.h"
#include "state/chat_unread_store.h"
#include "widgets/kit/after_frame.h"

#include <QPointer>

namespace {

// How long the view eases out to the end when it follows a new message.
constexpr int kFollowMilliseconds = 220;
// A second look at the end once rows that came late are laid out.
constexpr int kSettlementMilliseconds = 260;
constexpr int kHighlightMilliseconds = 3000;
// A jump puts its message's top this far down the view.
constexpr qreal kJumpPlacement = 0.12;

const QString kMessageGone = QStringLiteral("The original message is no longer on this device.");

// The screen's history model and view.
class ListSurface final : public HistoryController::Surface
{
public:
    // Holds references only, so the model and the view must outlive the controller.
    ListSurface(MessageHistoryModel &model, MessageHistoryView &view) : m_model(model), m_view(view) { }

    QWidget *widget() const override { return &m_view; }
    QString chatId() const override { return m_model.chatId(); }
    const QList<ChatMessagePtr> &messages() const override { return m_model.chatMessages(); }
    void showChat(const QString &chatId, const std::optional<QString> &centreOn) override
    {
        m_model.setChat(chatId, centreOn);
    }
    void setUnreadAnchor(const std::optional<QString> &messageId) override { m_model.setUnreadAnchor(messageId); }
    void setHighlighted(const std::optional<QString> &messageId) override { m_model.setHighlighted(messageId); }
    std::optional<qreal> distanceToEnd() const override { return m_view.distanceToEnd(); }
    qreal viewportHeight() const override { return m_view.viewportHeight(); }
    void jumpToEnd() override { m_view.jumpToEnd(); }
    QCoro::Task<void> animateToEnd(int milliseconds) override { return m_view.animateToEnd(milliseconds); }
    void placeAt(const QString &messageId, qreal fraction) override { m_view.placeAt(messageId, fraction); }

private:
    MessageHistoryModel &m_model;
    MessageHistoryView &m_view;
};

} // namespace

struct HistoryController::Private
{
    Private(std::unique_ptr<Surface> s, ChatUnreadStore &u, IdentityStore &i, std::function<bool()> reads)
        : surface(std::move(s)), unread(u), identity(i), mayReportReads(std::move(reads))
    {
    }

    std::unique_ptr<Surface> surface;
    ChatUnreadStore &unread;
    IdentityStore &identity;
    std::function<bool()> mayReportReads;
    State state;
    // The chat whose anchor was taken since it was opened.
    std::optional<QString> anchorTakenFor;
    // Each timer and each pending scroll is single: a new one (or a cancel)
    // raises its token, and what an older one finds at its end is dropped.
    quint64 pendingToken = 0;
    // Raised by a new settlement and also by a jump, a return to the latest messages and a chat
    // change, each of which makes an older settlement void.
    quint64 settlementToken = 0;
    quint64 highlightToken = 0;
    // Set while the controller itself shows the chat in the model: the
    // change that announces is the controller's own, not new messages.
    bool showing = false;
    // Declared last and so destroyed first, while the surface and the state its tasks use still
    // exist.
    TaskScope scope{QStringLiteral("ThreadHistory")};

    bool isOwn(const ChatMessage &message) const { return identity.isSelfSender(message.senderId()); }
    bool nearEnoughToFollow() const
    {
        return HistoryScrollRules::isNearEnoughToFollow(surface->distanceToEnd(), surface->viewportHeight());
    }
};

// The signals are connected here only; whoever passes a Surface of their own has to call the two
// handlers themselves.
HistoryController::HistoryController(MessageHistoryModel &model, MessageHistoryView &view, ChatUnreadStore &unread,
                                     IdentityStore &identity, std::function<bool()> mayReportReads, QObject *parent)
    : HistoryController(std::make_unique<ListSurface>(model, view), unread, identity, std::move(mayReportReads),
                        parent)
{
    connect(&model, &MessageHistoryModel::chatChanged, this, &HistoryController::handleStickyScroll);
    connect(&view, &MessageHistoryView::scrolled, this, &HistoryController::handleScrollPositionChanged);
}

HistoryController::HistoryController(std::unique_ptr<Surface> surface, ChatUnreadStore &unread,
                                     IdentityStore &identity, std::function<bool()> mayReportReads, QObject *parent)
    : QObject(parent), d(std::make_unique<Private>(std::move(surface), unread, identity, std::move(mayReportReads)))
{
}

HistoryController::~HistoryController()
{
    d->scope.cancel();
}

// Takes the anchor once per opening, from the last read message and the unread count, so the
// divider stays put while the reader catches up and that count falls.
void HistoryController::captureUnreadAnchor(const QString &chatId)
{
    const QString chat = chatId.trimmed();
    if (chat.isEmpty() || d->anchorTakenFor == chat)
        return;
    d->anchorTakenFor = chat;
    // The messages read below are those of the chat on the surface, so the right chat must be
    // shown first.
    if (d->surface->chatId() != chat)
        showChat(chat, std::nullopt);

    const QList<ChatMessagePtr> &messages = d->surface->messages();
    const NormalizedId id(chat);
    const auto isOwn = [this](const ChatMessage &message) { return d->isOwn(message); };
    State &state = d->state;
    state.unreadAnchor = firstUnreadMessageId(messages, isOwn, d->unread.lastReadMessageIdForChat(id),
                                              d->unread.unreadForChat(id));
    d->surface->setUnreadAnchor(state.unreadAnchor);
    if (state.unreadAnchor) {
        state.target = state.unreadAnchor;
        state.anchoredAtEnd = false;
        ++state.historyGeneration;
        state.sticky.initialised = true;
        // A jump to the end asked for before the anchor was known (the chat
        // was shown earlier) is for a placement that no longer holds.
        ++state.scrollGeneration;
        state.pendingScroll = false;
        // With the flag cleared a new scroll can be asked for at once; the raised token keeps the
        // older callback from clearing the flag on the newer one's behalf.
        ++d->pendingToken;
        placeHistory();
    }
    Q_EMIT stateChanged();
    // The first look at this chat's rows: without an anchor it jumps to the
    // end (a look the model's own change repeats does nothing).
    const QList<ChatMessagePtr> &shown = d->surface->messages();
    // Called by hand because showChat holds back the handler while it runs. The list is read
    // again, as placeHistory may have shown the chat anew.
    handleStickyScroll(shown.size(), shown.isEmpty() ? QString() : shown.last()->id());
}

// Scrolls, settlements and highlight timers under way are not cancelled but made void: they still
// wake, find their generation or token raised, and leave the new chat alone.
void HistoryController::resetForChatChange()
{
    State &state = d->state;
    state.target.reset();
    state.highlighted.reset();
    state.unreadAnchor.reset();
    ++d->highlightToken;
    ++d->settlementToken;
    ++state.scrollGeneration;
    state.jumpSettling = false;
    state.sticky = {};
    state.pendingScroll = false;
    d->anchorTakenFor.reset();
    d->surface->setHighlighted(std::nullopt);
    d->surface->setUnreadAnchor(std::nullopt);
    Q_EMIT stateChanged();
}

bool HistoryController::isNearBottom() const
{
    return HistoryScrollRules::isNearBottom(d->surface->distanceToEnd(), d->surface->viewportHeight());
}

void HistoryController::handleStickyScroll(qsizetype count, const QString &lastId)
{
    if (d->showing)
        return;
    State &state = d->state;
    switch (HistoryScrollRules::stickyStep(state.sticky, count, lastId.trimmed(), state.target.has_value(),
                                           state.anchoredAtEnd)) {
    case HistoryScrollRules::StickyAction::None:
        break;
    case HistoryScrollRules::StickyAction::JumpToEnd:
        scheduleScrollToBottom(true, false);
        break;
    case HistoryScrollRules::StickyAction::FollowIfNear:
        // Nearness is tested when the scroll is about to run, not now, since the position can
        // change before then.
        scheduleScrollToBottom(false, true);
        break;
    }
}

// Each scroll asks for a read sweep, but the chat as a whole is marked read only when the view is
// near the end.
void HistoryController::handleScrollPositionChanged()
{
    Q_EMIT readSweepRequested();
    markThreadReadIfNearBottom(false);
}

// While one scroll is pending, further requests are dropped and the first one's choice of jump and
// nearness stands. Callers that need their own must clear pendingScroll first, as
// showLatestMessages does.
void HistoryController::scheduleScrollToBottom(bool jump, bool onlyIfNear)
{
    State &state = d->state;
    if (state.pendingScroll)
        return;
    state.pendingScroll = true;
    const quint64 token = ++d->pendingToken;
    const quint64 generation = state.scrollGeneration;
    Q_EMIT stateChanged();
    QPointer<HistoryController> self(this);
    // Waits for a frame so that the distance to the end is measured with the new rows in place.
    AfterFrame::run(d->surface->widget(), d->scope, [self, token, generation, jump, onlyIfNear] {
        if (!self)
            return;
        Private &d = *self->d;
        // The flag belongs to the newest request, so an older callback leaves it alone.
        if (d.pendingToken == token) {
            d.state.pendingScroll = false;
            Q_EMIT self->stateChanged();
        }
        // A jump or a chat change since the request voids this scroll, and a view that gives no
        // distance has nothing to scroll by.
        if (d.state.scrollGeneration != generation || !d.surface->distanceToEnd())
            return;
        if (onlyIfNear && !d.nearEnoughToFollow())
            return;
        if (jump) {
            d.surface->jumpToEnd();
            self->finishScrollToEnd(onlyIfNear);
        } else {
            d.scope.start(self->animateToEnd(generation, onlyIfNear), QStringLiteral("follow to end"));
        }
    });
}

// Eases to the end and then does what a plain jump does at once. Cancellation skips that last
// part; another failure does not.
QCoro::Task<void> HistoryController::animateToEnd(quint64 generation, bool onlyIfNear)
{
    QPointer<HistoryController> self(this);
    TaskScope &scope = d->scope;
    try {
        co_await scope.guard(d->surface->animateToEnd(kFollowMilliseconds));
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        // However the animation ends, the view is at or near the end now.
    }
    // The chat or the target may have changed during the animation, and the end reached would then
    // be the wrong one to report.
    if (!self || d->state.scrollGeneration != generation)
        co_return;
    finishScrollToEnd(onlyIfNear);
}

// Forces the read mark, since the view was just sent to the end and its position need not be
// measured again.
void HistoryController::finishScrollToEnd(bool onlyIfNear)
{
    markThreadReadIfNearBottom(true);
    Q_EMIT readSweepRequested();
    scheduleScrollSettlement(onlyIfNear);
}

void HistoryController::scheduleScrollSettlement(bool onlyIfNear)
{
    // Raising the token voids an earlier settlement, so a burst of messages ends in one last jump.
    d->scope.start(settleAfter(++d->settlementToken, onlyIfNear), QStringLiteral("scroll settlement"));
}

// A follow of 220 ms is thus checked again 260 ms after it ends. If the reader has scrolled away
// by then, onlyIfNear keeps the view from being pulled back; a requested jump goes to the end
// regardless.
QCoro::Task<void> HistoryController::settleAfter(quint64 token, bool onlyIfNear)
{
    QPointer<HistoryController> self(this);
    co_await d->scope.delay(kSettlementMilliseconds);
    if (!self || d->settlementToken != token || !d->surface->distanceToEnd())
        co_return;
    if (onlyIfNear && !d->nearEnoughToFollow())
        co_return;
    d->surface->jumpToEnd();
    markThreadReadIfNearBottom(true);
    Q_EMIT readSweepRequested();
}

// Makes the last message the target, anchored at the end, which also hides the latest button. An
// empty chat has no target, but the scroll is still asked for.
void HistoryController::showLatestMessages()
{
    State &state = d->state;
    ++state.scrollGeneration;
    ++d->settlementToken;
    const QList<ChatMessagePtr> &messages = d->surface->messages();
    state.target = messages.isEmpty() ? std::nullopt : std::optional<QString>(messages.last()->id());
    state.anchoredAtEnd = true;
    ++state.historyGeneration;
    placeHistory();
    // Must be cleared before the call below, which would otherwise return at once because of an
    // older scroll that the raised generation has already voided.
    state.pendingScroll = false;
    Q_EMIT stateChanged();
    scheduleScrollToBottom(true, false);
}

void HistoryController::jumpToMessage(const QString &targetId)
{
    const QList<ChatMessagePtr> &messages = d->surface->messages();
    const qsizetype index = MessageHistorySearch::targetIndex(messages, targetId);
    if (index < 0) {
        Q_EMIT snackBar(kMessageGone);
        return;
    }
    // A copy, because placeHistory shows the chat again and the list it came from may change.
    const QString id = messages.at(index)->id();
    State &state = d->state;
    ++state.scrollGeneration;
    ++d->settlementToken;
    const quint64 highlight = ++d->highlightToken;
    // Holds back read marks until a frame has passed, so the scrolling caused by the placement
    // itself does not count as reading.
    state.jumpSettling = true;
    state.sticky.initialised = true;
    state.target = id;
    state.anchoredAtEnd = false;
    state.highlighted = id;
    ++state.historyGeneration;
    placeHistory();
    Q_EMIT stateChanged();

    QPointer<HistoryController> self(this);
    AfterFrame::run(d->surface->widget(), d->scope, [self] {
        if (!self)
            return;
        self->d->state.jumpSettling = false;
        Q_EMIT self->stateChanged();
        Q_EMIT self->readSweepRequested();
    });
    d->scope.start(clearHighlightAfter(highlight), QStringLiteral("jump highlight"));
}

// A later jump keeps its full time: with jumps at 0 s and 2 s, the first timer ends at 3 s, finds
// a newer token and does nothing, and the highlight goes at 5 s.
QCoro::Task<void> HistoryController::clearHighlightAfter(quint64 token)
{
    QPointer<HistoryController> self(this);
    co_await d->scope.delay(kHighlightMilliseconds);
    if (!self || d->highlightToken != token)
        co_return;
    d->state.highlighted.reset();
    d->surface->setHighlighted(std::nullopt);
    Q_EMIT stateChanged();
}

// Relies on the model announcing its change within this call; an announcement made afterwards
// would be handled as new messages.
void HistoryController::showChat(const QString &chatId, const std::optional<QString> &centreOn)
{
    d->showing = true;
    d->surface->showChat(chatId, centreOn);
    d->showing = false;
}

// Brings the surface in line with the state, so callers set the target, the anchor and the
// highlight before calling it. In a view 1000 high, a target not anchored at the end has its top
// at 120.
void HistoryController::placeHistory()
{
    const State &state = d->state;
    showChat(d->surface->chatId(), state.target);
    d->surface->setUnreadAnchor(state.unreadAnchor);
    d->surface->setHighlighted(state.highlighted);
    if (state.target)
        d->surface->placeAt(*state.target, state.anchoredAtEnd ? 1.0 : kJumpPlacement);
}

// `force` skips the nearness test alone; the permission to report reads and a settling jump still
// hold it back. Without a permission function, reads may be reported.
void HistoryController::markThreadReadIfNearBottom(bool force)
{
    if ((d->mayReportReads && !d->mayReportReads()) || d->state.jumpSettling)
        return;
    if (!force && !isNearBottom())
        return;
    const NormalizedId chat(d->surface->chatId());
    if (chat.value().isEmpty())
        return;
    const QList<ChatMessagePtr> &messages = d->surface->messages();
    std::optional<QString> newestIncoming;
    // Searches from the newest back for a message by someone else: in incoming A, incoming B, own
    // C, it finds B.
    for (auto it = messages.crbegin(); it != messages.crend(); ++it) {
        if (!d->isOwn(**it)) {
            newestIncoming = (*it)->id().trimmed();
            break;
        }
    }
    // Each scroll at the end asks again; a chat already read through the
    // same message is not written again.
    if (d->unread.unreadForChat(chat) == 0
        && (!newestIncoming || d->unread.lastReadMessageIdForChat(chat) == newestIncoming))
        return;
    // Reading through a message needs its id, so a chat holding only own messages is marked read
    // as a whole.
    if (newestIncoming)
        d->scope.start(d->unread.markChatReadThrough(chat, NormalizedId(*newestIncoming)),
                       QStringLiteral("mark chat read"));
    else
        d->scope.start(d->unread.markChatRead(chat), QStringLiteral("mark chat read"));
}

const HistoryController::State &HistoryController::state() const
{
    return d->state;
}

bool HistoryController::latestButtonShown() const
{
    // True after an unread anchor or a jump has placed the view, and false again after
    // showLatestMessages or a chat change.
    return d->state.target.has_value() && !d->state.anchoredAtEnd;
}
