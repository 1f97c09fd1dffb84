/*
 * Caches formatted chat times by their microsecond value and empties the cache whenever the minute
 * of "now" changes.
 */
#include "screens/chat_list/list_time_labels.h"

#include "state/date_time_format_store.h"

namespace {

constexpr qint64 kMicrosPerMinute = Q_INT64_C(60'000'000);

qint64 minuteOf(const Timestamp &now)
{
    const qint64 micros = now.micros();
    // Rounds down below zero too, where plain division would round towards zero: -1 gives 0 /
    // 60,000,000 - 1 = -1, so the minutes either side of zero stay distinct.
    return micros >= 0 ? micros / kMicrosPerMinute : (micros + 1) / kMicrosPerMinute - 1;
}

} // namespace

ListTimeLabels::ListTimeLabels(const DateTimeFormatStore &format)
    : m_format(format)
{
}

QString ListTimeLabels::label(const Timestamp &time, const Timestamp &now)
{
    const qint64 minute = minuteOf(now);
    if (minute != m_minute) {
        m_labels.clear();
        m_minute = minute;
    }
    const qint64 key = time.micros();
    auto it = m_labels.constFind(key);
    if (it != m_labels.cend())
        return it.value();
    ++m_conversions;
    const QString text = m_format.formatListTimestamp(time, now);
    m_labels.insert(key, text);
    return text;
}

void ListTimeLabels::clear()
{
    m_labels.clear();
    m_minute = std::numeric_limits<qint64>::min();
}
