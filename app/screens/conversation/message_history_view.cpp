#include "screens/conversation/message_history_view.h"

#include "screens/conversation/message_history_model.h"

struct MessageHistoryView::Private
{
    explicit Private(MessageHistoryModel &m) : model(m) { }
    MessageHistoryModel &model;
};

MessageHistoryView::MessageHistoryView(MessageHistoryModel &model, QWidget *parent)
    : QListView(parent), d(std::make_unique<Private>(model))
{
    setObjectName(QStringLiteral("message-history"));
    setModel(&model);
}

MessageHistoryView::~MessageHistoryView() = default;

MessageHistoryModel &MessageHistoryView::historyModel() const
{
    return d->model;
}

std::optional<qreal> MessageHistoryView::distanceToEnd() const
{
    return std::nullopt;
}

qreal MessageHistoryView::viewportHeight() const
{
    return viewport()->height();
}

void MessageHistoryView::jumpToEnd() { }

QCoro::Task<void> MessageHistoryView::animateToEnd(int milliseconds)
{
    Q_UNUSED(milliseconds);
    co_return;
}

void MessageHistoryView::placeAt(const QString &messageId, qreal fraction)
{
    Q_UNUSED(messageId);
    Q_UNUSED(fraction);
}

qreal MessageHistoryView::visibleShare(const QString &messageId) const
{
    Q_UNUSED(messageId);
    return 0;
}

QStringList MessageHistoryView::visibleIds() const
{
    return {};
}
