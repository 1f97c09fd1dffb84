#pragma once

#include <QCoro/QCoroTask>

// Placeholder until the sticker recents and favourites are kept: init() loads nothing and always
// succeeds, so the start-up order stays whole.
class StickerStore
{
public:
    StickerStore() = delete;
    static QCoro::Task<void> init() { co_return; }
};
