/*
 * Stores a single relay session as JSON text in secure storage. The public methods each hand a
 * matching coroutine to the shared skeleton, which runs it against the state. Queued work holds
 * its own pointer to that state, so the state outlives the store object if need be; the secure
 * storage is held only by reference and must outlive both.
 */
#include "core/relay/secure_relay_auth_credential_store.h"

#include "core/errors.h"
#include "core/security/secure_storage_service.h"
#include "core/store/set_aside.h"
#include "core/store/store_skeleton.h"

struct SecureRelayAuthCredentialStore::State
{
    explicit State(SecureStorageService &secure) : secure(secure) { }

    SecureStorageService &secure;
    StoreSkeleton skeleton{QStringLiteral("relay session")};
};

namespace {

using State = SecureRelayAuthCredentialStore::State;

QString sessionKey()
{
    return QString::fromLatin1(SecureRelayAuthCredentialStore::kSessionKey);
}

// The session a stored text holds, or none.
std::optional<RelayAuthSession> sessionOf(const QString &text)
{
    // Text that does not parse and JSON that is not an object both end as none, so the caller has
    // one failure case to handle.
    Json json;
    try {
        json = JsonCodec::decode(text);
    } catch (const FormatError &) {
        return std::nullopt;
    }
    if (!json.is_object())
        return std::nullopt;
    return RelayAuthSession::fromJson(json);
}

QCoro::Task<std::optional<RelayAuthSession>> readNow(std::shared_ptr<State> s)
{
    const std::optional<QString> text = co_await s->secure.read(sessionKey());
    // A blank value reads as none and is not set aside, as it holds nothing to keep.
    if (!text || text->trimmed().isEmpty())
        co_return std::nullopt;
    std::optional<RelayAuthSession> session = sessionOf(*text);
    // The text goes along exactly as read, so that what is set aside is the value that failed to
    // decode.
    if (!session)
        co_await SetAside::secure(s->secure, sessionKey(), *text);
    co_return session;
}

QCoro::Task<void> writeNow(std::shared_ptr<State> s, RelayAuthSession session)
{
    co_await s->secure.write(sessionKey(), JsonCodec::encodeToString(session.toJson()));
}

QCoro::Task<void> clearNow(std::shared_ptr<State> s)
{
    // The session goes first: if a later deletion throws, the next read already finds no session.
    co_await s->secure.deleteKey(sessionKey());
    co_await s->secure.deleteMatchingPrefix(QString::fromLatin1(SecureRelayAuthCredentialStore::kPendingPrefix));
    co_await s->secure.deleteMatchingPrefix(QString::fromLatin1(SecureRelayAuthCredentialStore::kActivePrefix));
}

} // namespace

SecureRelayAuthCredentialStore::SecureRelayAuthCredentialStore(SecureStorageService &secureStorage)
    : d(std::make_shared<State>(secureStorage))
{
}

SecureRelayAuthCredentialStore::~SecureRelayAuthCredentialStore() = default;

QCoro::Task<std::optional<RelayAuthSession>> SecureRelayAuthCredentialStore::read()
{
    const std::shared_ptr<State> s = d;
    // The lambda and the coroutine's parameter both copy the pointer, so nothing here depends on
    // the store object once the work is queued.
    co_return co_await s->skeleton.run<std::optional<RelayAuthSession>>([s]() { return readNow(s); });
}

QCoro::Task<void> SecureRelayAuthCredentialStore::write(RelayAuthSession session)
{
    const std::shared_ptr<State> s = d;
    co_await s->skeleton.run<void>([s, session]() { return writeNow(s, session); });
}

QCoro::Task<void> SecureRelayAuthCredentialStore::clear()
{
    const std::shared_ptr<State> s = d;
    co_await s->skeleton.run<void>([s]() { return clearNow(s); });
}
