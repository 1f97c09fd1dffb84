/*
 * Stops a store's queued work before draining it, and refuses saves while the last load stands
 * failed.
 */
#include "core/store/store_skeleton.h"

#include "core/errors.h"

StoreSkeleton::StoreSkeleton(QString name) : m_name(std::move(name)) { }

QCoro::Task<void> StoreSkeleton::suspendAndDrain()
{
    suspend();
    // Moved on before draining, so queued actions that check their generation find it outdated.
    advanceGeneration();
    return drain();
}

void StoreSkeleton::requireWritable() const
{
    if (m_loadFailed)
        throw StateError(QStringLiteral("Refusing to save ") + m_name + QStringLiteral(" before the stored value was read."));
}
