#pragma once

#include "core/oskel/oskel_models.h"

#include <QStringList>

// The relay's answers about pre-keys, registrations, directories, groups,
// sends and mailboxes, read and written by the same rules as the records of
// oskel_models.h. A flag member is true only when its value is the JSON
// boolean true.

// The answer to a pre-key upload.
struct OskelPreKeyUploadResult
{
    bool ok = false;
    qint64 storedOneTimePreKeys = 0;
    qint64 minNextPreKeyCount = 0;

    static OskelPreKeyUploadResult fromJson(const Json &json);
    Json toJson() const;
};

// The answer to a device registration.
struct OskelDeviceRegistration
{
    OskelAddress address;
    QString deviceMailboxId;
    bool created = false;

    static OskelDeviceRegistration fromJson(const Json &json);
    Json toJson() const;
};

// The device directory of one user.
struct OskelDevicesResponse
{
    bool ok = false;
    QString userId;
    QList<OskelDeviceIdentity> devices;
    bool identityChanged = false;

    static OskelDevicesResponse fromJson(const Json &json);
    Json toJson() const;
};

// The device directory of one group. Member ids are kept in their text form
// (untrimmed) when they are not blank.
struct OskelGroupDevicesResponse
{
    bool ok = false;
    QString groupId;
    QString title;
    QStringList memberUserIds;
    QList<OskelDeviceIdentity> devices;

    static OskelGroupDevicesResponse fromJson(const Json &json);
    Json toJson() const;
};

// The answer to ensuring or joining a group.
struct OskelGroupResponse
{
    bool ok = false;
    QString groupId;
    QString title;
    QString createdByUserId;
    QStringList memberUserIds;

    static OskelGroupResponse fromJson(const Json &json);
    Json toJson() const;
};

// One device that a send refused.
struct OskelRejectedDestination
{
    QString userId;
    qint64 deviceId = 0;
    QString reason;

    static OskelRejectedDestination fromJson(const Json &json);
    Json toJson() const;
};

// The answer to a message send.
struct OskelSendResult
{
    bool ok = false;
    QList<OskelAddress> accepted;
    QList<OskelRejectedDestination> rejected;

    static OskelSendResult fromJson(const Json &json);
    Json toJson() const;
};

// One page of a device mailbox.
struct OskelMailboxFetch
{
    // The latest time an envelope may carry: 100,000,000 days after the epoch.
    static constexpr qint64 kMaxServerTimestampMs = 8'640'000'000'000'000;

    QString mailboxId;
    QList<OskelInboundEnvelope> envelopes;
    // Elements of the answer dropped as malformed; not written. A page with
    // dropped elements is a partial page.
    qint64 droppedCount = 0;

    // Strict: the answer must be {"ok": true, "mailboxId": <exactly the id
    // asked for>, "envelopes": [...]}, else FormatError("Invalid relay mailbox
    // response."). Malformed envelopes are dropped and counted, never fail
    // the page.
    static OskelMailboxFetch fromJson(const Json &response, const QString &requestedMailboxId);
    Json toJson() const;
};

// Whether an acknowledgement answer confirms: an object whose "ok" is the
// boolean true and whose "acked" is a JSON integer from 0 to `sentCount`.
bool isSuccessfulMailboxAck(const Json &response, qint64 sentCount);
