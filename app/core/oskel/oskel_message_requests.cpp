/*
 * Decides whether an incoming envelope is processed now or waits for the user, and keeps the
 * waiting ones in secure storage. An envelope first passes a shape check and the approval and
 * decline look-ups; only then does it enter the queue, where both look-ups run again before
 * anything is written. Storage holds the real state: the published list is derived from the staged
 * envelopes, and a revision marker is rewritten when they change. stage() and decline() do their
 * writing through the same skeleton, while remove() and refresh() don't queue themselves.
 */
#include "core/oskel/oskel_message_requests.h"

#include "core/async/clock.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/oskel/oskel_local_trust.h"
#include "core/oskel/oskel_verification_store.h"
#include "core/security/secure_storage_service.h"
#include "core/store/set_aside.h"

#include <QHash>
#include <QRegularExpression>
#include <algorithm>

namespace {

const QString kTag = QStringLiteral("OskelMessageRequests");

// The device id adds no colon of its own, so the last colon splits the parts and two devices can't
// share a key, even if a user id contains one.
QString deviceKey(const OskelAddress &address)
{
    return address.userId + QLatin1Char(':') + QString::number(address.deviceId);
}

bool sameDevice(const OskelAddress &a, const OskelAddress &b)
{
    return a.userId == b.userId && a.deviceId == b.deviceId;
}

// Compiled on the first call and reused after that. An empty id, one with a colon or a slash, or
// one of 129 characters doesn't match.
const QRegularExpression &senderPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9._~-]{1,128}$"));
    return pattern;
}

// Reads one staged record; StateError "Invalid protected request record."
// when it sits under the wrong key or is not a stageable envelope, the
// decoder's errors when it is not an envelope at all.
OskelInboundEnvelope readRecord(const QString &owner, const OskelAddress &localAddress, const QString &mailboxId,
                                const QString &key, const QString &value)
{
    const Json json = JsonCodec::decode(value);
    if (!json.is_object())
        throw FormatError(QStringLiteral("Staged request record is not an object"));
    OskelInboundEnvelope envelope;
    try {
        envelope = OskelInboundEnvelope::fromJson(json);
    } catch (const OskelError &) {
        // An error of this kind already says what is wrong and passes unchanged; other standard
        // exceptions are turned into a FormatError below.
        throw;
    } catch (const std::exception &) {
        throw FormatError(QStringLiteral("Staged request record does not read"));
    }
    // The id inside the record is hashed again and must lead back to the key it was found under,
    // so a well-formed envelope stored for another id or another owner fails too.
    if (key != OskelMessageRequests::entryKey(owner, envelope.envelopeId)
        || !OskelMessageRequests::eligible(localAddress, mailboxId, envelope))
        throw StateError(QStringLiteral("Invalid protected request record."));
    return envelope;
}

} // namespace

OskelMessageRequests::OskelMessageRequests(SecureStorageService &secure, OskelVerificationStore &verification,
                                           Clock *clock)
    : m_secure(secure), m_verification(verification), m_clock(clock)
{
}

// An injected clock wins over the shared one. The time feeds only the revision markers; the order
// of requests comes from the server timestamp.
qint64 OskelMessageRequests::nowMicros() const
{
    return (m_clock ? m_clock->now() : Clock::instance().now()).micros();
}

// Hashing a JSON array keeps the borders between the parts: user "a", device 1, mailbox "2b" and
// user "a", device 12, mailbox "b" would both join to "a12b", but their arrays differ. The order
// and types of the elements are part of the stored format, since a change would give other keys
// and leave existing records unfound.
QString OskelMessageRequests::ownerKey(const OskelAddress &localAddress, const QString &mailboxId)
{
    return QLatin1String(OskelLocalTrust::kMessageRequestPrefix)
        + OskelLocalTrust::hash(Json::array({JsonCodec::str(localAddress.userId), localAddress.deviceId,
                                             JsonCodec::str(mailboxId)}));
}

// The envelope id is the only part that varies within an owner, so a second delivery lands on the
// same key. stageQueued() relies on this to recognise a repeat.
QString OskelMessageRequests::entryKey(const QString &owner, const QString &envelopeId)
{
    return owner + QStringLiteral("_entry_") + OskelLocalTrust::hash(Json::array({JsonCodec::str(envelopeId)}));
}

// Names one device, so declining device 1 of a user leaves device 2 undecided. The key lies
// outside the "_entry_" prefix, so entries() doesn't take the marker for a record.
QString OskelMessageRequests::declinedKey(const QString &owner, const OskelAddress &sender)
{
    return owner + QStringLiteral("_declined_")
        + OskelLocalTrust::hash(Json::array({JsonCodec::str(sender.userId), sender.deviceId}));
}

// False is not a refusal: admissionOf() turns it into `normal`, while readRecord() treats it as a
// damaged record.
bool OskelMessageRequests::eligible(const OskelAddress &localAddress, const QString &mailboxId,
                                    const OskelInboundEnvelope &envelope)
{
    if (mailboxId.isEmpty())
        return false;
    // The user id alone rules out the local user's own envelopes, whichever device sent them.
    if (envelope.source.userId == localAddress.userId || envelope.source.deviceId <= 0)
        return false;
    if (!senderPattern().match(envelope.source.userId).hasMatch())
        return false;
    if (envelope.envelopeId.isEmpty() || envelope.envelopeId.size() > 256)
        return false;
    // The type is lowered before the look-up, so "PreKey" counts as "prekey"; an entry with a
    // capital letter here would never match.
    static const QStringList types = {QStringLiteral("prekey"), QStringLiteral("whisper"), QStringLiteral("signal"),
                                      QStringLiteral("ciphertext"), QStringLiteral("oskel")};
    if (!types.contains(envelope.ciphertext.messageType.toLower()))
        return false;
    // Counts base64 characters, not bytes: the limit of 2,097,152 characters holds at most
    // 1,572,864 bytes. Four envelopes of that size exactly fill the total allowance.
    const qsizetype length = envelope.ciphertext.ciphertextB64.size();
    return length >= 1 && length <= kMaxEnvelopeCiphertextChars;
}

QCoro::Task<bool> OskelMessageRequests::isApproved(OskelAddress sender)
{
    // The presence of a record is the approval; its contents aren't examined here.
    co_return (co_await m_verification.forChat(sender, true)).has_value();
}

// This look-up can write: a marker with unexpected text is set aside on the way, so even
// admissionOf() may touch storage.
QCoro::Task<bool> OskelMessageRequests::isDeclined(QString owner, OskelAddress sender)
{
    const QString key = declinedKey(owner, sender);
    const std::optional<QString> marker = co_await m_secure.read(key);
    if (!marker)
        co_return false;
    if (*marker == QLatin1String("1"))
        co_return true;
    // Read as no decline: the device's envelopes are staged again.
    co_await setAside(key, *marker);
    co_return false;
}

QCoro::Task<void> OskelMessageRequests::setAside(QString key, QString value)
{
    const QString side = co_await SetAside::secure(m_secure, key, value);
    if (!m_loggedSetAside.contains(side)) {
        m_loggedSetAside.insert(side);
        // The log line is fixed text, so neither the key nor the record's content reaches the log.
        OskelLog::debug(OskelLog::Area::State, kTag, QStringLiteral("request record set aside"),
                        QStringLiteral("damaged"));
    }
}

// Approval is asked before decline, so a device approved after being declined gets `normal`
// although its declined marker still exists.
QCoro::Task<RequestAdmission> OskelMessageRequests::admissionOf(OskelAddress localAddress, QString mailboxId,
                                                                OskelInboundEnvelope envelope)
{
    if (!eligible(localAddress, mailboxId, envelope))
        co_return RequestAdmission::normal;
    if (co_await isApproved(envelope.source))
        co_return RequestAdmission::normal;
    if (co_await isDeclined(ownerKey(localAddress, mailboxId), envelope.source))
        co_return RequestAdmission::declined;
    try {
        // Ciphertext that doesn't decode, or is too short, goes the usual way instead of taking a
        // staging slot. The character count in eligible() can't show this: 20 characters pass
        // there but hold at most 15 bytes, while 24 with two padding signs hold exactly 16.
        if (Bytes::fromBase64NonSecret(envelope.ciphertext.ciphertextB64).size() < kMinCiphertextBytes)
            co_return RequestAdmission::normal;
    } catch (const std::exception &) {
        co_return RequestAdmission::normal;
    }
    co_return RequestAdmission::wait;
}

QCoro::Task<RequestAdmission> OskelMessageRequests::stage(OskelAddress localAddress, QString mailboxId,
                                                          OskelInboundEnvelope envelope,
                                                          FirstRequestAction onFirstRequest)
{
    // `wait` at this point only marks a candidate; the queued step gives the real answer.
    const RequestAdmission before = co_await admissionOf(localAddress, mailboxId, envelope);
    if (before != RequestAdmission::wait)
        co_return before;

    // Owned by both this coroutine and the queued lambda, so the flag stays valid whichever ends
    // first.
    auto first = std::make_shared<bool>(false);
    const RequestAdmission admission = co_await m_skeleton.run<RequestAdmission>(
        [this, localAddress, mailboxId, envelope, first]() -> QCoro::Task<RequestAdmission> {
            co_return co_await stageQueued(localAddress, mailboxId, envelope, first.get());
        });
    // Runs after the queued step has returned, so a slow callback doesn't prolong that step.
    if (*first && onFirstRequest) {
        try {
            co_await onFirstRequest();
        } catch (...) {
            // The notification is a courtesy; the request is staged.
        }
    }
    co_return admission;
}

QCoro::Task<RequestAdmission> OskelMessageRequests::stageQueued(OskelAddress localAddress, QString mailboxId,
                                                                OskelInboundEnvelope envelope, bool *firstOfDevice)
{
    // Either answer may have changed while this call waited for its turn. Without the second look,
    // an envelope could be staged for a device just after decline() had collected the ids to
    // delete.
    if (co_await isApproved(envelope.source))
        co_return RequestAdmission::normal;
    const QString owner = ownerKey(localAddress, mailboxId);
    if (co_await isDeclined(owner, envelope.source))
        co_return RequestAdmission::declined;

    QList<OskelInboundEnvelope> staged = co_await entries(localAddress, mailboxId);
    const QString key = entryKey(owner, envelope.envelopeId);
    const QString text = JsonCodec::encodeToString(envelope.toJson());
    const std::optional<QString> held = co_await m_secure.read(key);
    if (!held) {
        int fromDevice = 0;
        // Starts with the new envelope's own size, so the sum is the total after staging. Three
        // staged envelopes of 2,097,152 characters plus a fourth give exactly 8,388,608, which
        // still fits.
        qint64 characters = envelope.ciphertext.ciphertextB64.size();
        for (const OskelInboundEnvelope &other : staged) {
            if (sameDevice(other.source, envelope.source))
                ++fromDevice;
            characters += other.ciphertext.ciphertextB64.size();
        }
        // The two counts exclude the new envelope, hence >=: with 127 staged there is room, with
        // 128 there is not.
        if (staged.size() >= kMaxStaged || fromDevice >= kMaxPerDevice || characters > kMaxCiphertextChars)
            co_return RequestAdmission::wait;
        co_await m_secure.write(key, text);
        // `saved` lets the caller acknowledge the envelope, so it is returned only once the stored
        // text has been read back identical.
        if (co_await m_secure.read(key) != std::optional<QString>(text))
            throw StateError(QStringLiteral("Request could not be saved."));
        co_await writeMarker(owner, Json::array({JsonCodec::str(envelope.envelopeId), nowMicros()}));
        *firstOfDevice = fromDevice == 0;
        // Extending the list already loaded spares another readAll().
        staged.append(envelope);
        publish(staged);
        co_return RequestAdmission::saved;
    }
    if (*held == text) {
        // An earlier attempt may have stored the record but stopped before its marker. Writing the
        // marker again lets entries() find the record.
        co_await writeMarker(owner, Json::array({JsonCodec::str(envelope.envelopeId), nowMicros()}));
        co_return RequestAdmission::saved;
    }
    // Same id but different content: the stored record stays and the new envelope is not reported
    // as saved.
    co_return RequestAdmission::wait;
}

// The input is only hash material, [id, time] from staging and [time, count] from removal. The
// time makes repeated work on the same envelope give a new revision.
QCoro::Task<void> OskelMessageRequests::writeMarker(QString owner, Json ids)
{
    co_await m_secure.write(owner + QStringLiteral("_has"), OskelLocalTrust::hash(ids));
}

QCoro::Task<QList<OskelInboundEnvelope>> OskelMessageRequests::entries(OskelAddress localAddress, QString mailboxId)
{
    const QString owner = ownerKey(localAddress, mailboxId);
    QList<OskelInboundEnvelope> out;
    // Without the marker the costly readAll() is skipped, so a record is visible only once its
    // marker exists.
    if (!co_await m_secure.containsKey(owner + QStringLiteral("_has")))
        co_return out;
    const QString prefix = owner + QStringLiteral("_entry_");
    const QMap<QString, QString> all = co_await m_secure.readAll();
    for (auto it = all.constBegin(); it != all.constEnd(); ++it) {
        if (!it.key().startsWith(prefix) || SetAside::isSideKey(it.key()))
            continue;
        // C++ forbids co_await inside a catch handler, so the failure is only noted there and
        // handled after the block.
        bool damaged = false;
        try {
            out.append(readRecord(owner, localAddress, mailboxId, it.key(), it.value()));
        } catch (const std::exception &) {
            damaged = true;
        }
        if (!damaged)
            continue;
        // Kept verbatim beside its key; the other requests go on.
        co_await setAside(it.key(), it.value());
    }
    // QMap iterates in key order and the sort is stable, so envelopes with equal timestamps come
    // out in the same order each time.
    std::stable_sort(out.begin(), out.end(), [](const OskelInboundEnvelope &a, const OskelInboundEnvelope &b) {
        return a.serverTimestampMs < b.serverTimestampMs;
    });
    co_return out;
}

QCoro::Task<void> OskelMessageRequests::refresh(OskelAddress localAddress, QString mailboxId)
{
    publish(co_await entries(localAddress, mailboxId));
}

// The value is a hash: two revisions can be compared for equality, not for age.
QCoro::Task<std::optional<QString>> OskelMessageRequests::revision(OskelAddress localAddress, QString mailboxId)
{
    co_return co_await m_secure.read(ownerKey(localAddress, mailboxId) + QStringLiteral("_has"));
}

// decline() calls this from inside a queued step, which is why it doesn't queue itself. An empty
// id list still renews the marker and republishes.
QCoro::Task<void> OskelMessageRequests::remove(OskelAddress localAddress, QString mailboxId, QStringList envelopeIds)
{
    const QString owner = ownerKey(localAddress, mailboxId);
    for (const QString &id : envelopeIds)
        co_await m_secure.deleteKey(entryKey(owner, id));
    co_await writeMarker(owner, Json::array({nowMicros(), qint64(envelopeIds.size())}));
    co_await refresh(localAddress, mailboxId);
}

QCoro::Task<void> OskelMessageRequests::decline(OskelAddress localAddress, QString mailboxId, OskelAddress sender)
{
    co_await m_skeleton.run<void>([this, localAddress, mailboxId, sender]() -> QCoro::Task<void> {
        const QString owner = ownerKey(localAddress, mailboxId);
        // Written before the records are deleted, so if a later step fails the device is already
        // declined.
        co_await m_secure.write(declinedKey(owner, sender), QStringLiteral("1"));
        QStringList ids;
        for (const OskelInboundEnvelope &envelope : co_await entries(localAddress, mailboxId)) {
            if (sameDevice(envelope.source, sender))
                ids.append(envelope.envelopeId);
        }
        co_await remove(localAddress, mailboxId, ids);
    });
}

// The index maps a device to its position in the list, so one pass is enough: envelopes from a:1,
// b:1, a:1 give a:1 with 2 and b:1 with 1.
void OskelMessageRequests::publish(const QList<OskelInboundEnvelope> &envelopes)
{
    QList<OskelMessageRequest> list;
    QHash<QString, qsizetype> index;
    for (const OskelInboundEnvelope &envelope : envelopes) {
        const QString key = deviceKey(envelope.source);
        const auto found = index.constFind(key);
        if (found == index.constEnd()) {
            index.insert(key, list.size());
            list.append(OskelMessageRequest{envelope.source, 1});
        } else {
            ++list[*found].envelopeCount;
        }
    }
    m_requests.setValue(std::move(list));
}
