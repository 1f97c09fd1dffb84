#include "core/ui/duration_text.h"

namespace DurationText {

QString formatSeconds(qint64 seconds)
{
    const qint64 s = seconds < 0 ? 0 : seconds;
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

QString formatMs(std::optional<qint64> milliseconds)
{
    if (!milliseconds || *milliseconds <= 0)
        return QString();
    const qint64 ms = *milliseconds;
    return formatSeconds(ms / 1000 + (ms % 1000 >= 500 ? 1 : 0));
}

} // namespace DurationText
