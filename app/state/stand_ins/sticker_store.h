#pragma once

#include "state/stand_ins/stand_in_calls.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

// A sticker by its pack and id.
struct StickerRef
{
    QString packId;
    QString stickerId;
    bool operator==(const StickerRef &) const = default;
};

// Placeholder until the sticker recents and favourites are kept: init() loads
// nothing and always succeeds, so the start-up order stays whole; recents are
// kept in memory only, the latest first.
class StickerStore
{
public:
    explicit StickerStore(StandInCalls &calls) : m_calls(calls) { }
    QCoro::Task<void> init()
    {
        m_calls.record(QStringLiteral("StickerStore.init"));
        co_return;
    }
    QCoro::Task<void> addRecent(StickerRef sticker)
    {
        m_recents.removeAll(sticker);
        m_recents.prepend(sticker);
        co_return;
    }
    const QList<StickerRef> &recents() const { return m_recents; }

private:
    StandInCalls &m_calls;
    QList<StickerRef> m_recents;
};
