#pragma once

#include "core/messages/history_scroll_rules.h"
#include "models/chat_message.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class ChatUnreadStore;
class IdentityStore;
class MessageHistoryModel;
class MessageHistoryView;
class QWidget;

// Where the conversation's history stands and where it goes: it follows
// new messages at the end, jumps to a message (and highlights it), keeps
// the first-unread anchor of the chat as it was opened, and marks the chat
// read while the user is at its end. Its timers run on the process clock.
//
// The controller places the history itself: each time the history is
// placed anew (the anchor, a jump, the latest messages) it shows the chat
// in the model at its target and puts the target's row in the view. It
// follows the model's chatChanged and the view's scrolled on its own.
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

    // What the controller moves: one chat's rows and the list that shows
    // them. The history's model and view give the screen's; tests give
    // their own.
    class Surface
    {
    public:
        virtual ~Surface() = default;
        // The list whose frames scrolls wait for.
        virtual QWidget *widget() const = 0;
        virtual QString chatId() const = 0;
        // All of the chat's messages, in display order.
        virtual const QList<ChatMessagePtr> &messages() const = 0;
        // Shows the chat from a little before `centreOn` (or its newest
        // messages) to the end, afresh.
        virtual void showChat(const QString &chatId, const std::optional<QString> &centreOn) = 0;
        virtual void setUnreadAnchor(const std::optional<QString> &messageId) = 0;
        virtual void setHighlighted(const std::optional<QString> &messageId) = 0;
        // None before the list is laid out.
        virtual std::optional<qreal> distanceToEnd() const = 0;
        virtual qreal viewportHeight() const = 0;
        virtual void jumpToEnd() = 0;
        virtual QCoro::Task<void> animateToEnd(int milliseconds) = 0;
        virtual void placeAt(const QString &messageId, qreal fraction) = 0;
    };

    // `mayReportReads`: the screen is shown and in front of the user.
    HistoryController(MessageHistoryModel &model, MessageHistoryView &view, ChatUnreadStore &unread,
                      IdentityStore &identity, std::function<bool()> mayReportReads, QObject *parent = nullptr);
    HistoryController(std::unique_ptr<Surface> surface, ChatUnreadStore &unread, IdentityStore &identity,
                      std::function<bool()> mayReportReads, QObject *parent = nullptr);
    ~HistoryController() override;

    // Takes the chat's first-unread anchor (once per opening of a chat) and
    // shows the chat there, or at its end when nothing is unread.
    void captureUnreadAnchor(const QString &chatId);
    // Another chat: targets, highlight, timers and the sticky record go.
    void resetForChatChange();
    bool isNearBottom() const;
    void scheduleScrollToBottom(bool jump, bool onlyIfNear);
    void scheduleScrollSettlement(bool onlyIfNear);
    void showLatestMessages();
    void jumpToMessage(const QString &targetId);
    void markThreadReadIfNearBottom(bool force);

    // The chat's messages changed: follows them to the end when the reader
    // is there (or jumps there when the first ones arrive).
    void handleStickyScroll(qsizetype count, const QString &lastId);
    // The reader scrolled: the rows in view may be read, and the chat too.
    void handleScrollPositionChanged();

    const State &state() const;
    // "Latest messages" shows while the history is placed away from the end.
    bool latestButtonShown() const;

Q_SIGNALS:
    void stateChanged();
    void snackBar(const QString &text);
    // Read receipts for the rows in view may be due.
    void readSweepRequested();

private:
    void showChat(const QString &chatId, const std::optional<QString> &centreOn);
    void placeHistory();
    void finishScrollToEnd(bool onlyIfNear);
    QCoro::Task<void> animateToEnd(quint64 generation, bool onlyIfNear);
    QCoro::Task<void> settleAfter(quint64 token, bool onlyIfNear);
    QCoro::Task<void> clearHighlightAfter(quint64 token);

    struct Private;
    std::unique_ptr<Private> d;
};
