/*
 * Runs a batch of saves inside one preferences write group and commits it even when the saves
 * threw; their error takes precedence over a failed commit.
 */
#include "core/store/preferences_write_group.h"

#include "core/errors.h"
#include "core/preferences/preferences.h"

#include <exception>

QCoro::Task<void> PreferencesWriteGroup::run(Preferences &prefs, QStringList keys,
                                             std::function<QCoro::Task<void>()> saves)
{
    prefs.beginWriteGroup(std::move(keys));
    std::exception_ptr failure;
    try {
        co_await saves();
    } catch (...) {
        // Held until after the commit, because a catch block cannot co_await.
        failure = std::current_exception();
    }
    const bool committed = co_await prefs.commitWriteGroup();
    if (failure)
        std::rethrow_exception(failure);
    if (!committed)
        throw StateError(QStringLiteral("Could not save messages."));
}
