#pragma once

#include <QCoro/QCoroTask>

// Placeholder until the media keys are kept: init() loads nothing and always
// succeeds, so the start-up order stays whole.
class MediaCipher
{
public:
    MediaCipher() = delete;
    static QCoro::Task<void> init() { co_return; }
};
