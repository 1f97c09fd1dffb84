#pragma once

#include "core/messages/history_scroll_rules.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class ChatUnreadStore;
class IdentityStore;
class MessageHistoryModel;
class MessageHistoryView;

// Where the conversation's history stands and where it goes: it follows
// new messages at the end, jumps to a message (and highlights it), keeps
// the first-unread anchor of the chat as it was opened, and marks the chat
// read while the user is at its end. Its timers run on the process clock.
class HistoryController : public QObject
{
    Q_OBJECT

public:
    struct State
    {
        // The message the history is placed at, and whether that placement
        // keeps to the end.
        std::optional<QString> target;
        bool anchoredAtEnd = false;
        std::optional<QString> highlighted;
        std::optional<QString> unreadAnchor;
        // A jump waits for its first frame.
        bool jumpSettling = false;
        bool pendingScroll = false;
        // Raised whenever the history is placed anew.
        quint64 historyGeneration = 0;
        // Raised whenever scrolls under way must stop.
        quint64 scrollGeneration = 0;
        HistoryScrollRules::StickyRecord sticky;
    };

    // `mayReportReads`: the screen is shown and in front of the user.
    HistoryController(MessageHistoryModel &model, MessageHistoryView &view, ChatUnreadStore &unread,
                      IdentityStore &identity, std::function<bool()> mayReportReads, QObject *parent = nullptr);
    ~HistoryController() override;

    // Takes the chat's first-unread anchor (once per opening of a chat).
    void captureUnreadAnchor(const QString &chatId);
    // Another chat: targets, highlight, timers and the sticky record go.
    void resetForChatChange();
    bool isNearBottom() const;
    void scheduleScrollToBottom(bool jump, bool onlyIfNear);
    void scheduleScrollSettlement(bool onlyIfNear);
    void showLatestMessages();
    void jumpToMessage(const QString &targetId);
    void markThreadReadIfNearBottom(bool force);

    const State &state() const;
    // "Latest messages" shows while the history is placed away from the end.
    bool latestButtonShown() const;

Q_SIGNALS:
    void stateChanged();
    void snackBar(const QString &text);
    // Read receipts for the rows in view may be due.
    void readSweepRequested();

private:
    struct Private;
    std::unique_ptr<Private> d;
};
