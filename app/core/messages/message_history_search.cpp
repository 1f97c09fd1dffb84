#include "core/messages/message_history_search.h"

#include <QDateTime>

#include <algorithm>

namespace {

// Local midnight at the start of the local calendar day `days` after the
// day of `date`, in microseconds since the epoch.
qint64 localDayStart(const Timestamp &date, int days)
{
    const QDate day = QDateTime::fromMSecsSinceEpoch(date.millis(), Qt::LocalTime).date().addDays(days);
    return QDateTime(day, QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch() * 1000;
}

} // namespace

namespace {

// The criteria worked out once for a pass over a history.
class Matcher
{
public:
    Matcher(const QString &query, const MessageHistorySearch::Criteria &criteria)
        : m_needle(query.trimmed().toLower()), m_sender(criteria.senderId.value_or(QString()).trimmed())
    {
        if (criteria.fromDate)
            m_rangeStart = localDayStart(*criteria.fromDate, 0);
        if (criteria.throughDate)
            m_rangeEnd = localDayStart(*criteria.throughDate, 1);
    }

    bool findsNothing() const { return m_needle.isEmpty() && m_sender.isEmpty() && !m_rangeStart && !m_rangeEnd; }

    bool matches(const ChatMessage &message) const
    {
        if (!m_sender.isEmpty() && m_sender != QStringView(message.senderId()).trimmed())
            return false;
        const qint64 created = message.createdAt().micros();
        if (m_rangeStart && created < *m_rangeStart)
            return false;
        if (m_rangeEnd && created >= *m_rangeEnd)
            return false;
        if (!m_needle.isEmpty() && !message.body().toLower().contains(m_needle)
            && !message.attachmentName().value_or(QString()).toLower().contains(m_needle))
            return false;
        return true;
    }

private:
    QString m_needle;
    QString m_sender;
    std::optional<qint64> m_rangeStart;
    std::optional<qint64> m_rangeEnd;
};

} // namespace

QList<ChatMessagePtr> MessageHistorySearch::find(const QList<ChatMessagePtr> &messages, const QString &query,
                                                 const Criteria &criteria)
{
    const Matcher matcher(query, criteria);
    if (matcher.findsNothing())
        return {};
    QList<ChatMessagePtr> hits;
    for (const ChatMessagePtr &message : messages) {
        if (matcher.matches(*message))
            hits.append(message);
    }
    return hits;
}

bool MessageHistorySearch::findsAny(const QList<ChatMessagePtr> &messages, const QString &query,
                                    const Criteria &criteria)
{
    const Matcher matcher(query, criteria);
    if (matcher.findsNothing())
        return false;
    return std::any_of(messages.cbegin(), messages.cend(),
                       [&](const ChatMessagePtr &message) { return matcher.matches(*message); });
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
