#pragma once

#include "core/oskel/oskel_models.h"
#include "core/store/store_skeleton.h"
#include "core/value_notifier.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class Clock;
class OskelVerificationStore;
class SecureStorageService;

// One sending device with envelopes waiting as a message request.
struct OskelMessageRequest
{
    OskelAddress sender;
    int envelopeCount = 0;

    bool operator==(const OskelMessageRequest &other) const
    {
        return sender.userId == other.sender.userId && sender.deviceId == other.sender.deviceId
            && envelopeCount == other.envelopeCount;
    }
};

// The answer to staging one envelope: process it as usual (`normal`),
// acknowledge it because it is staged here (`saved`), leave it in the relay
// mailbox for a later pass (`wait`), or acknowledge and drop it because its
// device is declined (`declined`).
enum class RequestAdmission { normal, saved, wait, declined };

// Envelopes from peer devices this device has not approved, kept still
// encrypted in secure storage until the user accepts or declines the device.
// Every key belongs to one owner (the local user, this device and its relay
// mailbox): "oskel_local_message_request_v1_" + H[user, device, mailbox],
// then "_entry_" + H[envelope id] (the envelope's JSON), "_has" (a revision
// marker, present once anything was staged) and "_declined_" + H[user,
// device] ("1"). Staging is bounded: 128 envelopes per owner, 64 per sending
// device and 8,388,608 characters of base64 ciphertext in all.
//
// A staged record that no longer reads as an envelope of its key, or a
// declined marker other than "1", is set aside verbatim under a side key
// (logged once) and left out; the other records keep working.
class OskelMessageRequests
{
public:
    static constexpr int kMaxStaged = 128;
    static constexpr int kMaxPerDevice = 64;
    static constexpr qint64 kMaxCiphertextChars = 8388608;
    static constexpr qint64 kMaxEnvelopeCiphertextChars = 2097152;
    static constexpr int kMinCiphertextBytes = 16;

    OskelMessageRequests(SecureStorageService &secure, OskelVerificationStore &verification, Clock *clock = nullptr);
    OskelMessageRequests(const OskelMessageRequests &) = delete;
    OskelMessageRequests &operator=(const OskelMessageRequests &) = delete;

    using FirstRequestAction = std::function<QCoro::Task<void>()>;

    // Stages the envelope when its sender is not approved. `onFirstRequest`
    // runs when the envelope is the first staged one of its device; its
    // failure is ignored.
    QCoro::Task<RequestAdmission> stage(OskelAddress localAddress, QString mailboxId, OskelInboundEnvelope envelope,
                                        FirstRequestAction onFirstRequest = {});
    // What stage() would answer, without staging anything: `normal`,
    // `declined`, or `wait` for an envelope that stage() would stage or
    // leave waiting.
    QCoro::Task<RequestAdmission> admissionOf(OskelAddress localAddress, QString mailboxId,
                                              OskelInboundEnvelope envelope);
    // The staged envelopes, checked, oldest server time first.
    QCoro::Task<QList<OskelInboundEnvelope>> entries(OskelAddress localAddress, QString mailboxId);
    // Republishes `requests` from the staged envelopes.
    QCoro::Task<void> refresh(OskelAddress localAddress, QString mailboxId);
    // The revision marker, or none when nothing was ever staged.
    QCoro::Task<std::optional<QString>> revision(OskelAddress localAddress, QString mailboxId);
    // Deletes staged envelopes by id and republishes (not queued).
    QCoro::Task<void> remove(OskelAddress localAddress, QString mailboxId, QStringList envelopeIds);
    // Declines the sending device: its staged envelopes go, its later ones
    // are answered `declined`.
    QCoro::Task<void> decline(OskelAddress localAddress, QString mailboxId, OskelAddress sender);

    // The pending requests, one per sending device in order of first
    // appearance.
    ValueNotifier<QList<OskelMessageRequest>> &requestsNotifier() { return m_requests; }
    QList<OskelMessageRequest> requests() const { return m_requests.value(); }
    // Empties the list (the mailbox sync stops).
    void clearRequests() { m_requests.setValue({}); }

    static QString ownerKey(const OskelAddress &localAddress, const QString &mailboxId);
    static QString entryKey(const QString &owner, const QString &envelopeId);
    static QString declinedKey(const QString &owner, const OskelAddress &sender);
    static bool eligible(const OskelAddress &localAddress, const QString &mailboxId,
                         const OskelInboundEnvelope &envelope);

private:
    QCoro::Task<bool> isApproved(OskelAddress sender);
    QCoro::Task<bool> isDeclined(QString owner, OskelAddress sender);
    QCoro::Task<void> setAside(QString key, QString value);
    QCoro::Task<RequestAdmission> stageQueued(OskelAddress localAddress, QString mailboxId, OskelInboundEnvelope envelope,
                                              bool *firstOfDevice);
    QCoro::Task<void> writeMarker(QString owner, Json ids);
    void publish(const QList<OskelInboundEnvelope> &envelopes);
    qint64 nowMicros() const;

    SecureStorageService &m_secure;
    OskelVerificationStore &m_verification;
    Clock *m_clock;
    StoreSkeleton m_skeleton{QStringLiteral("message requests")};
    ValueNotifier<QList<OskelMessageRequest>> m_requests;
    // Side keys already logged in this run, so a damaged record is logged once.
    QSet<QString> m_loggedSetAside;
};
