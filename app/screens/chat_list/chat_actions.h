#pragma once

#include "core/async/task_scope.h"
#include "models/chat_thread.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <optional>

class ChatCategoryStore;
class ChatDeletionCoordinator;
class ChatStore;
class ChatUnreadStore;
class ContactsStore;
class PushStore;
class QWidget;

// The action sheet the chat list opens for one chat, its dialogs and what
// each action does to the stores. The sheet and dialogs open over the
// nearest modal layer of the view given; after an awaited store operation
// the view must still be shown before a snack bar or a selection change.
// Once the actions are destroyed, an open sheet or dialog ends without its
// action when it closes; a store write the user already chose runs to its
// end, and "Undo" of an archive still works while its snack bar shows.
class ChatActions
{
public:
    struct Stores
    {
        ChatStore &chats;
        ChatUnreadStore &unread;
        ContactsStore &contacts;
        ChatCategoryStore &categories;
        PushStore &push;
        ChatDeletionCoordinator &deletion;
    };
    // The chat list's selection: the selected chat id (none without one) and
    // how to clear it.
    struct Selection
    {
        std::function<std::optional<QString>()> selected;
        std::function<void()> clear;
    };

    explicit ChatActions(Stores stores, Selection selection = {});

    // The title the sheet and dialogs name the chat by; the chat list hands
    // its row title here.
    void setDisplayTitle(std::function<QString(const ChatThread &)> displayTitle);
    QString displayTitle(const ChatThread &chat) const;

    // The sheet, then the chosen action; completes when the action has.
    QCoro::Task<void> showChatActions(QWidget *view, ChatThreadPtr chat);
    // The sheet alone: the action code, or none when dismissed.
    QCoro::Task<std::optional<QString>> askAction(QWidget *view, const ChatThread &chat, bool muted, qint64 unread);
    QCoro::Task<void> dispatch(QWidget *view, ChatThreadPtr chat, QString code, bool pinnedAtOpen);

    QCoro::Task<void> archiveChat(QWidget *view, QString chatId);
    QCoro::Task<void> confirmDeleteChat(QWidget *view, ChatThreadPtr chat);
    QCoro::Task<void> showDisplayNameEditor(QWidget *view, ChatThreadPtr chat);
    QCoro::Task<void> showCategoryEditor(QWidget *view, ChatThreadPtr chat);
    QCoro::Task<void> toggleReadState(QString chatId);
    // "New Category": the typed text, or none when cancelled.
    static QCoro::Task<std::optional<QString>> promptCategoryName(QWidget *view);

    static QString clearAliasSentinel() { return QStringLiteral("__oskel_clear_chat_alias__"); }
    static QString createCategorySentinel() { return QStringLiteral("__oskel_create_chat_category__"); }

private:
    Stores m_stores;
    Selection m_selection;
    std::function<QString(const ChatThread &)> m_displayTitle;
    TaskScope m_scope{QStringLiteral("ChatActions")};
};
