#pragma once

#include "core/async/task_scope.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <optional>

class AppLifecycle;
class CaptionField;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
enum class AppLifecycleState;

// One picked photo in a batch review, made by the caller.
struct PhotoBatchReviewItem
{
    // A UUID v4 made for this review: identifies the card, caption and failure mark.
    QString id;
    QString fileName;
    // Encoded preview; empty when none could be made.
    QByteArray thumbnailBytes;
};

// Several picked photos before they go to a chat: the user orders them,
// captions each and removes some, then adds them one after another through
// the caller's `onSend`. A photo whose add fails stays, marked, for a retry.
// The result is the number added, or none when the application went to the
// background while no pass ran.
class PhotoBatchReviewSheet : public QWidget
{
    Q_OBJECT

public:
    // Adds one photo with its trimmed caption; a failure throws.
    using SendFunction = std::function<QCoro::Task<void>(PhotoBatchReviewItem, QString)>;

    PhotoBatchReviewSheet(QList<PhotoBatchReviewItem> items, SendFunction onSend, QWidget *footer,
                          AppLifecycle *lifecycle = nullptr, QWidget *parent = nullptr);
    ~PhotoBatchReviewSheet() override;

    // Its height for a window `windowHeight` high: 0.82 of it less 32, within 160..900.
    static int sheetHeight(int windowHeight);

    const QList<PhotoBatchReviewItem> &remaining() const { return m_remaining; }
    const QSet<QString> &failedIds() const { return m_failedIds; }
    bool sending() const { return m_sending; }
    bool backgrounded() const { return m_backgrounded; }
    bool stopRequested() const { return m_stopRequested; }
    int addedCount() const { return m_addedCount; }
    bool isClosed() const { return m_closed; }
    // The result it closed with (invalid: none).
    QVariant closedWith() const { return m_result; }

    QString titleText() const;
    QString summaryText() const;
    QString cancelOrStopText() const;
    QString sendButtonText() const;
    CaptionField *captionFor(const QString &id) const { return m_captions.value(id); }

    // Adds every remaining photo in order; nothing while a pass runs or in the background.
    QCoro::Task<void> send();
    void move(int index, int step);
    void remove(const QString &id);
    // "Cancel" when idle (closes with the count), "Stop adding photos" during a pass.
    void cancelOrStop();
    // The back action: closes without a result when no pass runs.
    void back();

    // Opens the sheet over the frame holding `context`; neither a click
    // outside nor Escape from the layer closes it.
    static QCoro::Task<std::optional<int>> show(QWidget *context, QList<PhotoBatchReviewItem> items, SendFunction onSend,
                                                QWidget *footer, AppLifecycle *lifecycle);

Q_SIGNALS:
    void closed(QVariant result);
    void changed();

public:
    // The height it is given when shown, not that of its content.
    bool hasHeightForWidth() const override { return false; }
    QSize sizeHint() const override { return QSize(QWidget::sizeHint().width(), std::max(minimumHeight(), QWidget::sizeHint().height())); }

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void rebuild();
    void close(QVariant result);
    void onLifecycle(AppLifecycleState state);
    QWidget *card(int index, const PhotoBatchReviewItem &photo);

    QList<PhotoBatchReviewItem> m_remaining;
    QHash<QString, CaptionField *> m_captions;
    QSet<QString> m_failedIds;
    SendFunction m_onSend;
    QPointer<AppLifecycle> m_lifecycle;
    bool m_sending = false;
    bool m_backgrounded = false;
    bool m_stopRequested = false;
    bool m_closed = false;
    int m_addedCount = 0;
    QVariant m_result;

    QLabel *m_title;
    QLabel *m_summary;
    QProgressBar *m_progress;
    QWidget *m_list;
    QVBoxLayout *m_listLayout;
    QHash<QString, QWidget *> m_cards;
    QPushButton *m_cancel;
    QPushButton *m_send;
    TaskScope m_scope{QStringLiteral("PhotoBatchReview")};
};
