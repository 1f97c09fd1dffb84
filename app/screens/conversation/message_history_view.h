#pragma once

#include <QCoro/QCoroTask>
#include <QListView>
#include <optional>

class MessageHistoryModel;

// The conversation's history list ("message-history"): one painted row per
// message, older rows paged in at the top. It tells how far it is from the
// end, places a message at a share of its height, and measures how much of
// a row is visible.
class MessageHistoryView : public QListView
{
    Q_OBJECT

public:
    explicit MessageHistoryView(MessageHistoryModel &model, QWidget *parent = nullptr);
    ~MessageHistoryView() override;

    MessageHistoryModel &historyModel() const;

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

Q_SIGNALS:
    void replyRequested(const QString &messageId);
    void actionsRequested(const QString &messageId);
    void quoteTapped(const QString &targetId);
    // The position changed (by the user or in code).
    void scrolled();

private:
    struct Private;
    std::unique_ptr<Private> d;
};
