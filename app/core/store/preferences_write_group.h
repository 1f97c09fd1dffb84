#pragma once

#include <QCoro/QCoroTask>
#include <QStringList>
#include <functional>

class Preferences;

// Saves of several stores that must be durable together, made as one write
// of the preferences file: `saves` runs inside a write group over `keys`
// (Preferences::beginWriteGroup) and the group is committed once, also when
// a save failed. Completes once every change is durable; fails with the
// first save's failure, or StateError("Could not save messages.") when the
// commit was not stored (its changes stay held for the next write).
class PreferencesWriteGroup
{
public:
    PreferencesWriteGroup() = delete;

    static QCoro::Task<void> run(Preferences &prefs, QStringList keys, std::function<QCoro::Task<void>()> saves);
};
