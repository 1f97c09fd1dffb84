#include "core/messages/message_history_search.h"

#include <QDateTime>

namespace {

// Local midnight at the start of the local calendar day `days` after the
// day of `date`, in microseconds since the epoch.
qint64 localDayStart(const Timestamp &date, int days)
{
    const QDate day = QDateTime::fromMSecsSinceEpoch(date.millis(), Qt::LocalTime).date().addDays(days);
    return QDateTime(day, QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch() * 1000;
}

} // namespace

QList<ChatMessagePtr> MessageHistorySearch::find(const QList<ChatMessagePtr> &messages, const QString &query,
                                                 const Criteria &criteria)
{
    const QString needle = query.trimmed().toLower();
    const QString sender = criteria.senderId.value_or(QString()).trimmed();
    std::optional<qint64> rangeStart;
    std::optional<qint64> rangeEnd;
    if (criteria.fromDate)
        rangeStart = localDayStart(*criteria.fromDate, 0);
    if (criteria.throughDate)
        rangeEnd = localDayStart(*criteria.throughDate, 1);
    if (needle.isEmpty() && sender.isEmpty() && !rangeStart && !rangeEnd)
        return {};

    QList<ChatMessagePtr> hits;
    for (const ChatMessagePtr &message : messages) {
        if (!sender.isEmpty() && sender != message->senderId().trimmed())
            continue;
        const qint64 created = message->createdAt().micros();
        if (rangeStart && created < *rangeStart)
            continue;
        if (rangeEnd && created >= *rangeEnd)
            continue;
        if (!needle.isEmpty() && !message->body().toLower().contains(needle)
            && !message->attachmentName().value_or(QString()).toLower().contains(needle))
            continue;
        hits.append(message);
    }
    return hits;
}

qsizetype MessageHistorySearch::targetIndex(const QList<ChatMessagePtr> &messages, const QString &targetId)
{
    const QString target = targetId.trimmed();
    if (target.isEmpty())
        return -1;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        if (messages[i]->id() == target || messages[i]->protocolMessageId() == target)
            return i;
    }
    return -1;
}
