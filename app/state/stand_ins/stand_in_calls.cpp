/*
 * The signal goes out before the check, so failing calls show too.
 */
#include "state/stand_ins/stand_in_calls.h"

#include "core/errors.h"

void StandInCalls::record(const QString &call)
{
    Q_EMIT called(call);
    if (m_failing.contains(call))
        throw StateError(call + QStringLiteral(" failed."));
}
