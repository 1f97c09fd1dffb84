/*
 * Serves one chat's saved messages, media, files and links, each computed on request from the
 * shared message list, and emits changed when a view should ask again. Only the starred ids are
 * held here: start and later revisions call reload, which drops them and has readSaved fetch them
 * anew. m_readSequence tells a current answer from an outdated one, and m_alive tells a resumed
 * coroutine whether the controller still exists. The jump and open methods look a message up again
 * by id before they run a callback.
 */
#include "widgets/chat_message_collection_controller.h"

#include "core/async/async.h"
#include "state/starred_message_store.h"

namespace {

// Adapts the store to the source interface, turning plain string ids into NormalizedId at this
// border. It holds only a reference, so the store must outlive it.
class StoreSource final : public ChatCollectionStarredSource
{
public:
    explicit StoreSource(StarredMessageStore &store) : m_store(store) { }
    QString generationFor(const QString &chatId) const override { return m_store.generationFor(NormalizedId(chatId)); }
    QCoro::Task<QSet<QString>> read(QString chatId) override { return m_store.read(NormalizedId(chatId)); }
    QCoro::Task<std::optional<bool>> setStarred(QString chatId, QString messageId, QString token) override
    {
        return m_store.setStarred(NormalizedId(chatId), NormalizedId(messageId), std::move(token));
    }
    ValueNotifier<qint64> &dataRevision() override { return m_store.dataRevision(); }

private:
    StarredMessageStore &m_store;
};

} // namespace

std::unique_ptr<ChatCollectionStarredSource> ChatCollectionStarredSource::over(StarredMessageStore &store)
{
    return std::make_unique<StoreSource>(store);
}

ChatMessageCollectionController::ChatMessageCollectionController(QString chatId, ValueNotifier<QList<ChatMessagePtr>> &messages,
                                                                 ChatCollectionStarredSource &starred, Actions actions,
                                                                 QObject *parent)
    : QObject(parent)
    , m_chatId(std::move(chatId))
    , m_messages(messages)
    , m_starred(starred)
    , m_actions(std::move(actions))
{
    // Listens from construction to destruction, independent of start and stop.
    m_messagesListener = m_messages.addListener(this, [this] { Q_EMIT changed(); });
}

// The flag is cleared first. Coroutines hold their own copy of the shared pointer, so they can
// still read it once the controller is gone.
ChatMessageCollectionController::~ChatMessageCollectionController()
{
    *m_alive = false;
    stop();
    m_messages.removeListener(m_messagesListener);
}

// The ids and generation belong to the old chat, so a shown controller reloads. A hidden one only
// announces the change, as the next start reloads anyway.
void ChatMessageCollectionController::setChatId(QString chatId)
{
    if (chatId == m_chatId)
        return;
    m_chatId = std::move(chatId);
    if (m_shown)
        reload();
    else
        Q_EMIT changed();
}

// A repeated call returns early; otherwise it would register a second revision listener and lose
// the first one's handle.
void ChatMessageCollectionController::start()
{
    if (m_shown)
        return;
    m_shown = true;
    m_revisionListener = m_starred.dataRevision().addListener(this, [this] { reload(); });
    reload();
}

void ChatMessageCollectionController::stop()
{
    if (!m_shown)
        return;
    m_shown = false;
    m_starred.dataRevision().removeListener(m_revisionListener);
    // Disowns a read still in flight, so its answer is dropped even if start is called again
    // before it arrives.
    ++m_readSequence;
}

// Empty while the ids are loading and after a failed read as well, not only when nothing is
// starred.
QList<ChatMessagePtr> ChatMessageCollectionController::saved() const
{
    return m_savedIds ? ChatSharedItems::saved(m_messages.value(), m_chatId, *m_savedIds) : QList<ChatMessagePtr>();
}

QList<ChatMessagePtr> ChatMessageCollectionController::media() const
{
    return ChatSharedItems::media(m_messages.value(), m_chatId);
}

QList<ChatMessagePtr> ChatMessageCollectionController::files() const
{
    return ChatSharedItems::files(m_messages.value(), m_chatId);
}

QList<ChatSharedLink> ChatMessageCollectionController::links() const
{
    return ChatSharedItems::links(m_messages.value(), m_chatId);
}

// The list may hold null entries and messages of other chats, so both are ruled out before the id
// counts.
ChatMessagePtr ChatMessageCollectionController::current(const QString &id) const
{
    for (const ChatMessagePtr &message : m_messages.value()) {
        if (message && message->chatId() == m_chatId && message->id() == id)
            return message;
    }
    return nullptr;
}

// A message that has left the list is ignored, and the view stays open. Otherwise close runs
// before onJump.
void ChatMessageCollectionController::jump(const ChatMessagePtr &message)
{
    const ChatMessagePtr live = message ? current(message->id()) : nullptr;
    if (!live)
        return;
    if (m_actions.close)
        m_actions.close();
    if (m_actions.onJump)
        m_actions.onJump(live);
}

void ChatMessageCollectionController::openAttachment(const ChatMessagePtr &message)
{
    const ChatMessagePtr live = message ? current(message->id()) : nullptr;
    if (!live)
        return;
    if (!live->localMediaRemoved() && live->isAttachment()) {
        if (m_actions.close)
            m_actions.close();
        if (m_actions.onOpenAttachment)
            m_actions.onOpenAttachment(live);
        return;
    }
    // A message whose local media was removed, or that is no attachment, is shown in the chat
    // instead.
    jump(live);
}

void ChatMessageCollectionController::openLink(const ChatSharedLink &link)
{
    const ChatMessagePtr live = link.message ? current(link.message->id()) : nullptr;
    if (!live)
        return;
    // The link is searched for in the current body, so one that has since gone from the text leads
    // nowhere.
    if (ChatSharedItems::extractLinks(live->body()).contains(link.uri))
        jump(live);
}

// Clears the old ids and the failure mark before emitting, so listeners see the loading state
// first. If two reloads take numbers 4 and 5, the answer to 4 is discarded whenever it arrives.
void ChatMessageCollectionController::reload()
{
    ++m_readSequence;
    m_generation = m_starred.generationFor(m_chatId);
    m_savedIds.reset();
    m_savedLoadFailed = false;
    Q_EMIT changed();
    m_scope.start(readSaved(m_readSequence), QStringLiteral("read"));
}

void ChatMessageCollectionController::unstar(ChatMessagePtr message)
{
    m_scope.start(removeSaved(std::move(message)), QStringLiteral("unstar"));
}

QCoro::Task<void> ChatMessageCollectionController::readSaved(qint64 sequence)
{
    const std::shared_ptr<bool> alive = m_alive;
    std::optional<QSet<QString>> answer;
    try {
        answer = co_await m_starred.read(m_chatId);
    } catch (...) {
        // An exception and an empty optional both end as a failed load; an empty set is a valid
        // answer.
        answer.reset();
    }
    // m_alive is tested first, because the other two are members and can't be read after
    // destruction.
    if (!*alive || !m_shown || sequence != m_readSequence)
        co_return;
    if (answer)
        m_savedIds = std::move(answer);
    else
        m_savedLoadFailed = true;
    Q_EMIT changed();
}

QCoro::Task<void> ChatMessageCollectionController::removeSaved(ChatMessagePtr message)
{
    if (!message || !current(message->id()))
        co_return;
    const QString id = message->id();
    // An id already being removed is skipped, so a repeated tap sends no second request.
    if (m_removingIds.contains(id))
        co_return;
    m_removingIds.insert(id);
    // Copied before changed is emitted, since a reload during the emit or the wait may replace
    // m_generation.
    const QString token = m_generation;
    Q_EMIT changed();
    const std::shared_ptr<bool> alive = m_alive;
    std::optional<bool> answer;
    try {
        answer = co_await m_starred.setStarred(m_chatId, id, token);
    } catch (...) {
        answer.reset();
    }
    if (!*alive || !m_shown)
        co_return;
    m_removingIds.remove(id);
    // The saved ids are not edited here; only reload and readSaved change them.
    Q_EMIT changed();
    // Only a missing answer shows the message; an answer of false passes without one.
    if (!answer && m_actions.showSnackBar)
        m_actions.showSnackBar(kUnstarFailed);
}
