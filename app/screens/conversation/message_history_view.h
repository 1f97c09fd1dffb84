#pragma once

#include "core/async/completer.h"
#include "core/async/task_scope.h"
#include "screens/conversation/conversation_colors.h"
#include "widgets/swipe_to_reply.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QListView>
#include <QPersistentModelIndex>
#include <optional>

class ClockAnimation;
class MessageHistoryDelegate;
class MessageHistoryModel;

// The conversation's history list ("message-history"): one painted row per
// message, older rows paged in at the top. It tells how far it is from the
// end, places a message at a share of its height, and measures how much of
// a row is visible.
//
// A press on a row may become a sideways swipe (far enough, a reply), a
// long press or the menu key (the message's actions); a tap on a reply
// quote asks to go to the quoted message, a tap on a reaction pill toggles
// that reaction and a tap on a failed status retries the send. The highlight fades in and out
// over 180 ms and a sticker scales in the first time it shows.
class MessageHistoryView : public QListView
{
    Q_OBJECT

public:
    static constexpr int kLongPressMs = 500;
    static constexpr int kHighlightFadeMs = 180;
    static constexpr int kStickerScaleMs = 180;
    static constexpr int kSwipeReturnMs = 160;

    explicit MessageHistoryView(MessageHistoryModel &model, QWidget *parent = nullptr);
    ~MessageHistoryView() override;

    MessageHistoryModel &historyModel() const;
    MessageHistoryDelegate *delegate() const;
    // The rows' colours from now on (palette and readability).
    void setColors(const ConversationColors &colors);
    // The centred "No messages yet" while the chat is empty
    // ("message-history-empty"), else the empty text.
    QString emptyText() const;

    // The distance from the end of the content, or none before the first
    // layout.
    std::optional<qreal> distanceToEnd() const;
    qreal viewportHeight() const;
    void jumpToEnd();
    // Scrolls to the end over `milliseconds`, easing out.
    QCoro::Task<void> animateToEnd(int milliseconds);
    // Puts the top of the message's row at `fraction` of the height (the
    // end of the content when it is 1).
    void placeAt(const QString &messageId, qreal fraction);
    // The share (0..1) of the message's row that is in view.
    qreal visibleShare(const QString &messageId) const;
    QStringList visibleIds() const;
    // The message id of a row of the model.
    QString messageIdAt(const QModelIndex &index) const;
    // The highlight's share of a row now (0..1).
    double highlightShare(const QModelIndex &index) const;
    // A sticker's scale now: from 0.95 when first painted to 1.
    double stickerScale(const QModelIndex &index) const;
    // Where the pressed row is drawn now (px, signed).
    double swipeShift(const QModelIndex &index) const;

Q_SIGNALS:
    void replyRequested(const QString &messageId);
    void actionsRequested(const QString &messageId);
    void quoteTapped(const QString &targetId);
    // A reaction pill under a bubble, and a tappable status ("Failed · Tap
    // to retry").
    void reactionTapped(const QString &messageId, const QString &emoji);
    void statusTapped(const QString &messageId);
    // An image or video attachment, to open in its preview.
    void attachmentTapped(const QString &messageId);
    // A voice note's play or pause, its speed button, and a press or drag
    // on its waveform (the position asked for).
    void voiceToggleTapped(const QString &messageId);
    void voiceSpeedTapped(const QString &messageId);
    void voiceSeekRequested(const QString &messageId, qint64 positionMs);
    // The position changed (by the user or in code).
    void scrolled();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void updateGeometries() override;
    void dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles = QList<int>()) override;
    void rowsInserted(const QModelIndex &parent, int start, int end) override;
    void rowsAboutToBeRemoved(const QModelIndex &parent, int start, int end) override;

private:
    struct Private;
    std::unique_ptr<Private> d;

    void watchLongPress(quint64 press);
    void endSwipe(bool reply);
    void showEmptyState();
    void captureAnchor();
    void restoreAnchor();
    void fetchOlderIfNearTop();
    void scheduleFetch();
    void startHighlightFade(const QString &id, bool highlighted);
    void noteStickerShown(const QModelIndex &index);
    bool onQuote(const QModelIndex &index, const QPoint &at) const;
    // Seeks the voice note of `index` to `at`; a press only when it is on
    // the waveform (then the drag that follows seeks too).
    bool seekVoiceAt(const QModelIndex &index, const QPoint &at, bool press);

    TaskScope m_scope{QStringLiteral("MessageHistory")};
};
