#pragma once

#include "core/async/task_scope.h"
#include "core/messages/chat_shared_items.h"
#include "core/value_notifier.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QSet>
#include <functional>
#include <memory>
#include <optional>

class StarredMessageStore;

// The starred ids the collection reads and changes: the starred message
// store, or a fake in tests.
class ChatCollectionStarredSource
{
public:
    virtual ~ChatCollectionStarredSource() = default;
    virtual QString generationFor(const QString &chatId) const = 0;
    virtual QCoro::Task<QSet<QString>> read(QString chatId) = 0;
    // Unstars the message when `token` is still the chat's; none when refused or failed.
    virtual QCoro::Task<std::optional<bool>> setStarred(QString chatId, QString messageId, QString token) = 0;
    virtual ValueNotifier<qint64> &dataRevision() = 0;

    static std::unique_ptr<ChatCollectionStarredSource> over(StarredMessageStore &store);
};

// The decisions of the conversation's collection sheet: which rows each tab
// lists, the starred ids read (a newer read supersedes an older one), and
// every action taken on the current stored copy of a message, looked up
// again at the moment of the tap.
class ChatMessageCollectionController : public QObject
{
    Q_OBJECT

public:
    struct Actions
    {
        // Shows the message in the conversation.
        std::function<void(ChatMessagePtr)> onJump;
        // Opens a stored attachment.
        std::function<void(ChatMessagePtr)> onOpenAttachment;
        // Closes the sheet (no result); called before onJump/onOpenAttachment.
        std::function<void()> close;
        std::function<void(QString)> showSnackBar;
    };

    static inline const QString kUnstarFailed = QStringLiteral("Could not update saved messages. Try again.");

    ChatMessageCollectionController(QString chatId, ValueNotifier<QList<ChatMessagePtr>> &messages,
                                    ChatCollectionStarredSource &starred, Actions actions, QObject *parent = nullptr);
    ~ChatMessageCollectionController() override;

    QString chatId() const { return m_chatId; }
    void setChatId(QString chatId);

    // Starts listening to the starred set and reads it (the sheet is shown).
    void start();
    // Stops listening; an answer still on its way is dropped.
    void stop();

    const std::optional<QSet<QString>> &savedIds() const { return m_savedIds; }
    bool savedLoadFailed() const { return m_savedLoadFailed; }
    qint64 readSequence() const { return m_readSequence; }
    const QSet<QString> &removingIds() const { return m_removingIds; }

    QList<ChatMessagePtr> saved() const;
    QList<ChatMessagePtr> media() const;
    QList<ChatMessagePtr> files() const;
    QList<ChatSharedLink> links() const;

    ChatMessagePtr current(const QString &id) const;
    void jump(const ChatMessagePtr &message);
    void openAttachment(const ChatMessagePtr &message);
    void openLink(const ChatSharedLink &link);
    void reload();
    QCoro::Task<void> removeSaved(ChatMessagePtr message);
    // removeSaved() for a caller that does not wait for it.
    void unstar(ChatMessagePtr message);

Q_SIGNALS:
    // Rows or state changed: the view rebuilds.
    void changed();

private:
    QCoro::Task<void> readSaved(qint64 sequence);

    QString m_chatId;
    ValueNotifier<QList<ChatMessagePtr>> &m_messages;
    ChatCollectionStarredSource &m_starred;
    Actions m_actions;
    std::optional<QSet<QString>> m_savedIds;
    bool m_savedLoadFailed = false;
    qint64 m_readSequence = 0;
    QString m_generation;
    QSet<QString> m_removingIds;
    bool m_shown = false;
    int m_messagesListener = 0;
    int m_revisionListener = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    TaskScope m_scope{QStringLiteral("ChatCollection")};
};
