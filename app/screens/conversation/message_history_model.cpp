#include "screens/conversation/message_history_model.h"

struct MessageHistoryModel::Private
{
    explicit Private(ThreadScreenServices s) : services(s) { }
    ThreadScreenServices services;
    QString chatId;
    QList<ChatMessagePtr> messages;
    QSet<QString> removed;
};

MessageHistoryModel::MessageHistoryModel(ThreadScreenServices services, QObject *parent)
    : QAbstractListModel(parent), d(std::make_unique<Private>(services))
{
}

MessageHistoryModel::~MessageHistoryModel() = default;

int MessageHistoryModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 0;
}

QVariant MessageHistoryModel::data(const QModelIndex &index, int role) const
{
    Q_UNUSED(index);
    Q_UNUSED(role);
    return {};
}

QHash<int, QByteArray> MessageHistoryModel::roleNames() const
{
    return QAbstractListModel::roleNames();
}

bool MessageHistoryModel::canFetchMore(const QModelIndex &parent) const
{
    Q_UNUSED(parent);
    return false;
}

void MessageHistoryModel::fetchMore(const QModelIndex &parent)
{
    Q_UNUSED(parent);
}

void MessageHistoryModel::setChat(const QString &chatId, const std::optional<QString> &centreOn)
{
    Q_UNUSED(centreOn);
    d->chatId = chatId;
}

QString MessageHistoryModel::chatId() const
{
    return d->chatId;
}

bool MessageHistoryModel::canFetchOlder() const
{
    return false;
}

void MessageHistoryModel::fetchOlder(int rows)
{
    Q_UNUSED(rows);
}

int MessageHistoryModel::rowOf(const QString &idOrProtocolId)
{
    Q_UNUSED(idOrProtocolId);
    return -1;
}

const QList<ChatMessagePtr> &MessageHistoryModel::chatMessages() const
{
    return d->messages;
}

ChatMessagePtr MessageHistoryModel::messageAt(int row) const
{
    Q_UNUSED(row);
    return nullptr;
}

void MessageHistoryModel::setUnreadAnchor(const std::optional<QString> &messageId)
{
    Q_UNUSED(messageId);
}

void MessageHistoryModel::setHighlighted(const std::optional<QString> &messageId)
{
    Q_UNUSED(messageId);
}

void MessageHistoryModel::setSenderLabel(std::function<QString(const QString &)> label)
{
    Q_UNUSED(label);
}

void MessageHistoryModel::refreshAll() { }

const QSet<QString> &MessageHistoryModel::removedMediaIds() const
{
    return d->removed;
}
