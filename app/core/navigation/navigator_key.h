#pragma once

#include "core/navigation/navigator.h"

#include <QPointer>

// A handle on one navigator that services keep before the navigator exists:
// the root view attaches its navigator; holders read it when they need it.
class NavigatorKey
{
public:
    Navigator *navigator() const { return m_navigator.data(); }
    void attach(Navigator *navigator) { m_navigator = navigator; }

private:
    QPointer<Navigator> m_navigator;
};
