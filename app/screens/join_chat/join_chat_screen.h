#pragma once

#include "core/async/task_scope.h"
#include "screens/conversation/thread_screen_params.h"
#include "core/oskel/oskel_relay_records.h"

#include <QCoro/QCoroTask>
#include <QWidget>
#include <functional>
#include <optional>

class ChatStore;
class IdentityStore;
class OskelHttpTransport;
class QPlainTextEdit;
class QPushButton;

// What the join-chat screen works with: the identity (its display name gate
// and the joining user), the chat store and the relay transport the join
// goes over.
struct JoinChatServices
{
    IdentityStore &identity;
    ChatStore &chats;
    OskelHttpTransport &relayTransport;
    // Builds the conversation screen the joined chat opens in.
    std::function<QWidget *(const ThreadScreenParams &)> openThread;
};

// Joins a group chat from an invitation: pasted text, a scanned QR code, or
// the invitation a "/join" link carried (joined at once). The relay adds the
// local user to the group, the chat is stored with the invitation's shared
// secret and its conversation opens. Without a chosen display name it draws
// nothing and sends the window back to "/".
class JoinChatScreen : public QWidget
{
    Q_OBJECT

public:
    // The relay's join: the group, or nothing when the relay refused or
    // could not be reached; OskelFreshGroupInviteRequired when the
    // invitation was used up.
    using GroupJoin = std::function<QCoro::Task<std::optional<OskelGroupResponse>>(
        QString groupId, std::optional<QString> inviteToken, std::optional<QString> title, QString userId)>;
    // The relay client's join over the relay transport.
    static GroupJoin relayJoin(OskelHttpTransport &transport);

    static QString emptyMessage() { return QStringLiteral("Paste an invite first."); }
    static QString invalidMessage() { return QStringLiteral("Paste the full invite link or scan the group's QR code."); }
    static QString freshInviteMessage()
    {
        return QStringLiteral("Ask a group member for a new invite link or QR code. Each invite is for one person.");
    }
    static QString failedMessage() { return QStringLiteral("Couldn't join that group chat yet."); }

    explicit JoinChatScreen(JoinChatServices services, std::optional<QString> initialInvite = std::nullopt, GroupJoin join = {},
                            QWidget *parent = nullptr);

    bool isJoining() const { return m_joining; }
    QPlainTextEdit *inviteField() const { return m_field; }

    // The "Join" button's work; nothing while a join runs.
    QCoro::Task<void> join();
    // "Scan QR code": the camera page over this screen (a card on a wide
    // window, a page otherwise); a non-blank text it returns, trimmed,
    // replaces the field's content.
    QCoro::Task<void> scan();

private:
    void build();
    void setJoining(bool joining);

    const JoinChatServices m_services;
    GroupJoin m_join;
    bool m_joining = false;
    QPlainTextEdit *m_field = nullptr;
    QPushButton *m_joinButton = nullptr;
    // Last: cancelled first when the screen goes.
    TaskScope m_scope{QStringLiteral("JoinChat")};
};
