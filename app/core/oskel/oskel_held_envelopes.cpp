/*
 * Keeps a bounded, numbered set of encrypted envelopes per owner in secure storage. Holding an
 * envelope loads the whole set through read(), which checks each record again, then counts it
 * against the bounds, and only then writes the marker and the entry. Removal deletes entries and
 * drops the marker once nothing readable is left. Both run on the skeleton's queue, while listing
 * the entries reads without it.
 */
#include "core/oskel/oskel_held_envelopes.h"

#include "core/errors.h"
#include "core/log.h"
#include "core/oskel/oskel_local_trust.h"
#include "core/oskel/oskel_message_requests.h"
#include "core/oskel/oskel_verification_store.h"
#include "core/security/secure_storage_service.h"
#include "core/store/set_aside.h"

#include <algorithm>

namespace {

const QString kTag = QStringLiteral("OskelHeldEnvelopes");

// Two devices of one user count apart, so each has its own share of kMaxPerDevice.
bool sameDevice(const OskelAddress &a, const OskelAddress &b)
{
    return a.userId == b.userId && a.deviceId == b.deviceId;
}

QString textOf(qint64 sequence, const OskelInboundEnvelope &envelope)
{
    return JsonCodec::encodeToString(Json{{"sequence", sequence}, {"envelope", envelope.toJson()}});
}

} // namespace

OskelHeldEnvelopes::OskelHeldEnvelopes(SecureStorageService &secure, OskelVerificationStore &verification)
    : m_secure(secure), m_verification(verification)
{
}

// The key depends on the id alone, so remove() can find an entry without reading it, and read()
// can check that a record sits under its own key.
QString OskelHeldEnvelopes::entryKey(const QString &owner, const QString &envelopeId)
{
    return owner + QStringLiteral("_held_entry_") + OskelLocalTrust::hash(Json::array({JsonCodec::str(envelopeId)}));
}

QString OskelHeldEnvelopes::markerKey(const QString &owner)
{
    return owner + QStringLiteral("_held_has");
}

// Queued as a whole, since the sequence and the bounds come from a read made before the write: two
// holds running at once could take the same number or both fit into the last slot.
QCoro::Task<OskelHeldEnvelopes::Outcome> OskelHeldEnvelopes::hold(OskelAddress localAddress, QString mailboxId,
                                                                   OskelInboundEnvelope envelope)
{
    co_return co_await m_skeleton.run<Outcome>([this, localAddress, mailboxId, envelope]() -> QCoro::Task<Outcome> {
        co_return co_await holdQueued(localAddress, mailboxId, envelope);
    });
}

QCoro::Task<OskelHeldEnvelopes::Outcome> OskelHeldEnvelopes::holdQueued(OskelAddress localAddress, QString mailboxId,
                                                                        OskelInboundEnvelope envelope)
{
    // read() applies the same test to stored records, so an envelope let through here without it
    // would be set aside at the next read.
    if (!OskelMessageRequests::eligible(localAddress, mailboxId, envelope))
        co_return Outcome::dropped;
    // Approved since admission answered: never dropped, never held.
    if (co_await m_verification.forChat(envelope.source, true))
        co_return Outcome::approved;

    const QString owner = OskelMessageRequests::ownerKey(localAddress, mailboxId);
    const QString key = entryKey(owner, envelope.envelopeId);
    const QList<Held> held = co_await read(localAddress, mailboxId);
    // One past the highest number still held: with 0, 3 and 4 present the next is 5, so gaps left
    // by removals are not filled. An empty set starts again at 0.
    qint64 next = 0;
    int fromDevice = 0;
    qint64 characters = envelope.ciphertext.ciphertextB64.size();
    for (const Held &other : held) {
        // Checked ahead of the bounds, so a repeated delivery is still answered as held when the
        // set is full.
        if (other.envelope.envelopeId == envelope.envelopeId) {
            // Delivered again after a lost acknowledgement: held already.
            // Another envelope under its id has no slot here.
            const bool same = JsonCodec::encode(other.envelope.toJson()) == JsonCodec::encode(envelope.toJson());
            co_return same ? Outcome::held : Outcome::dropped;
        }
        next = std::max(next, other.sequence + 1);
        if (sameDevice(other.envelope.source, envelope.source))
            ++fromDevice;
        characters += other.envelope.ciphertext.ciphertextB64.size();
    }
    // The counts cover only what is held already, hence >=: with 511 held one more fits, with 512
    // none. The characters include the new envelope, hence >: a sum of exactly 8,388,608 still
    // fits.
    if (held.size() >= kMaxHeld || fromDevice >= kMaxPerDevice || characters > kMaxCiphertextChars)
        co_return Outcome::dropped;

    const QString text = textOf(next, envelope);
    // The marker goes first. If the entry's write then fails, a marker without entries costs only
    // a needless search; an entry without its marker would stay invisible to read().
    co_await m_secure.write(markerKey(owner), QStringLiteral("1"));
    co_await m_secure.write(key, text);
    // Read back before answering, because the relay's copy may be acknowledged once the outcome is
    // held.
    if (co_await m_secure.read(key) != std::optional<QString>(text))
        throw StateError(QStringLiteral("Held envelope could not be saved."));
    co_return Outcome::held;
}

QCoro::Task<QList<OskelInboundEnvelope>> OskelHeldEnvelopes::entries(OskelAddress localAddress, QString mailboxId)
{
    QList<OskelInboundEnvelope> out;
    for (const Held &held : co_await read(localAddress, mailboxId))
        out.append(held.envelope);
    co_return out;
}

QCoro::Task<QList<OskelHeldEnvelopes::Held>> OskelHeldEnvelopes::read(OskelAddress localAddress, QString mailboxId)
{
    const QString owner = OskelMessageRequests::ownerKey(localAddress, mailboxId);
    QList<Held> out;
    // No marker means nothing is held, which spares reading the whole secure storage.
    if (!co_await m_secure.containsKey(markerKey(owner)))
        co_return out;
    const QString prefix = owner + QStringLiteral("_held_entry_");
    const QMap<QString, QString> all = co_await m_secure.readAll();
    for (auto it = all.constBegin(); it != all.constEnd(); ++it) {
        if (!it.key().startsWith(prefix) || SetAside::isSideKey(it.key()))
            continue;
        std::optional<Held> held;
        // Bad JSON, a missing field or a throwing fromJson() all leave `held` empty, which leads
        // to the setting aside below.
        try {
            const Json json = JsonCodec::decode(it.value());
            if (json.is_object() && json.size() == 2 && json.contains("sequence") && json.contains("envelope")
                && json.at("sequence").is_number_integer() && json.at("sequence").get<qint64>() >= 0
                && json.at("envelope").is_object()) {
                Held read{json.at("sequence").get<qint64>(), OskelInboundEnvelope::fromJson(json.at("envelope"))};
                if (it.key() == entryKey(owner, read.envelope.envelopeId)
                    && OskelMessageRequests::eligible(localAddress, mailboxId, read.envelope))
                    held = read;
            }
        } catch (const std::exception &) {
        }
        if (held) {
            out.append(*held);
            continue;
        }
        // Kept verbatim beside its key; the other envelopes go on.
        const QString side = co_await SetAside::secure(m_secure, it.key(), it.value());
        if (!m_loggedSetAside.contains(side)) {
            m_loggedSetAside.insert(side);
            OskelLog::debug(OskelLog::Area::State, kTag, QStringLiteral("held envelope set aside"),
                            QStringLiteral("damaged"));
        }
    }
    // The map is ordered by key, and so by hash; the sequence brings back the order of arrival.
    std::stable_sort(out.begin(), out.end(), [](const Held &a, const Held &b) { return a.sequence < b.sequence; });
    co_return out;
}

QCoro::Task<void> OskelHeldEnvelopes::remove(OskelAddress localAddress, QString mailboxId, QStringList envelopeIds)
{
    co_await m_skeleton.run<void>([this, localAddress, mailboxId, envelopeIds]() -> QCoro::Task<void> {
        const QString owner = OskelMessageRequests::ownerKey(localAddress, mailboxId);
        for (const QString &id : envelopeIds)
            co_await m_secure.deleteKey(entryKey(owner, id));
        // Records set aside do not count here. As hold() shares the queue, it cannot add an entry
        // between this check and the marker's deletion.
        if ((co_await read(localAddress, mailboxId)).isEmpty())
            co_await m_secure.deleteKey(markerKey(owner));
    });
}
