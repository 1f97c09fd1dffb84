#pragma once

#include "core/oskel/oskel_models.h"
#include "core/store/store_skeleton.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

class OskelVerificationStore;
class SecureStorageService;

// Envelopes of devices not approved that the message requests could not
// stage (a request limit reached, or another record in their slot), held
// here still encrypted so that the relay mailbox can be acknowledged and
// nothing behind them waits. They are offered to the requests again, oldest
// first, once a slot frees (a request accepted or declined).
//
// Each envelope is one secure-storage key beside the requests of its owner:
// owner + "_held_entry_" + H[envelope id] holds {"sequence": n, "envelope":
// {...}} (n counts up in arrival order), and owner + "_held_has" is present
// while anything may be held. Bounded: 192 envelopes per sending device,
// 512 in all and 8,388,608 characters of base64 ciphertext in all; past a
// bound an envelope is refused (the caller acknowledges and drops it).
//
// A record that no longer reads as a held envelope of its key is set aside
// verbatim under a side key (logged once) and left out; the others go on.
class OskelHeldEnvelopes
{
public:
    static constexpr int kMaxPerDevice = 192;
    static constexpr int kMaxHeld = 512;
    static constexpr qint64 kMaxCiphertextChars = 8388608;

    // Holding one envelope: `held` (now or before), `approved` (its device
    // has been approved meanwhile: process it as usual) or `dropped` (a
    // bound is reached or another envelope holds its slot).
    enum class Outcome { held, approved, dropped };

    OskelHeldEnvelopes(SecureStorageService &secure, OskelVerificationStore &verification);
    OskelHeldEnvelopes(const OskelHeldEnvelopes &) = delete;
    OskelHeldEnvelopes &operator=(const OskelHeldEnvelopes &) = delete;

    QCoro::Task<Outcome> hold(OskelAddress localAddress, QString mailboxId, OskelInboundEnvelope envelope);
    // The held envelopes, checked, in the order they were held.
    QCoro::Task<QList<OskelInboundEnvelope>> entries(OskelAddress localAddress, QString mailboxId);
    // Deletes held envelopes by id.
    QCoro::Task<void> remove(OskelAddress localAddress, QString mailboxId, QStringList envelopeIds);

    static QString entryKey(const QString &owner, const QString &envelopeId);
    static QString markerKey(const QString &owner);

private:
    struct Held
    {
        qint64 sequence = 0;
        OskelInboundEnvelope envelope;
    };
    QCoro::Task<QList<Held>> read(OskelAddress localAddress, QString mailboxId);
    QCoro::Task<Outcome> holdQueued(OskelAddress localAddress, QString mailboxId, OskelInboundEnvelope envelope);

    SecureStorageService &m_secure;
    OskelVerificationStore &m_verification;
    StoreSkeleton m_skeleton{QStringLiteral("held envelopes")};
    // Side keys already logged in this run.
    QSet<QString> m_loggedSetAside;
};
