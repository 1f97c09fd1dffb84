#pragma once

#include <QCoro/QCoroTask>

// Placeholder until the media send policy are kept: init() loads nothing and always
// succeeds, so the start-up order stays whole.
class MediaPolicyStore
{
public:
    MediaPolicyStore() = delete;
    static QCoro::Task<void> init() { co_return; }
};
