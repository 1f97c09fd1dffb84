#pragma once

#include "core/oskel/oskel_models.h"
#include "core/timestamp.h"

#include <QString>
#include <optional>

// A contact link as parsed or resolved: who it names, which device of that
// user, until when it holds, and (for links resolved through the
// contact-invite service) the key commitment its fragment carried.
struct ParsedContactLink
{
    QString contactId;
    QString displayName;
    std::optional<QString> userId;
    std::optional<qint64> deviceId;
    std::optional<Timestamp> expiresAt;
    std::optional<QString> seal;
    // Set only on links resolved through the contact-invite service.
    bool relayResolved = false;
    // The 43 characters after "ok1." in such a link's fragment.
    std::optional<QString> expectedCommitment;

    bool isValid() const { return !contactId.trimmed().isEmpty(); }
    // The trimmed user id and the device id, when both are there and the
    // device id is above 0.
    std::optional<OskelAddress> oskelAddress() const
    {
        const QString user = userId.value_or(QString()).trimmed();
        if (user.isEmpty() || !deviceId || *deviceId <= 0)
            return std::nullopt;
        return OskelAddress{user, *deviceId};
    }
};
