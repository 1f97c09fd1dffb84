#pragma once

#include "core/value_notifier.h"

#include <QCoro/QCoroTask>

// Placeholder until the text size can be set: the scale stays 1.0.
class TextScaleStore
{
public:
    TextScaleStore() = delete;
    static QCoro::Task<void> init() { co_return; }
    static ValueNotifier<double> &scaleNotifier()
    {
        static ValueNotifier<double> notifier(1.0);
        return notifier;
    }
};
