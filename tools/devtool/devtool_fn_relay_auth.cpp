/*
 * Exposes the relay authentication protocol and the transport policy as named functions on JSON
 * arguments. Each registration reads its arguments by key, passes them to one library call and
 * wraps the answer as JSON. Small readers at the top do the shared conversion, and a missing or
 * mistyped argument throws before the library is called.
 */
#include "devtool_fn_registry.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/relay/oskel_transport_policy.h"
#include "core/relay/relay_auth_protocol.h"

#include <QUrl>

// Relay authentication transcripts, digests and the transport policy, with
// their arguments named as the library names them.
namespace {

// Accepts whole numbers only: a missing key, a text such as "5" and a fraction such as 5.0 all
// throw the same error.
qint64 integer(const Json &args, const char *key)
{
    const auto it = args.find(key);
    if (it == args.end() || !it->is_number_integer())
        throw ArgumentError(QStringLiteral("Missing integer argument \"%1\".").arg(QString::fromLatin1(key)));
    return it->get<std::int64_t>();
}

QString text(const Json &args, const char *key)
{
    return DevtoolFn::requireText(args, key);
}

QUrl uri(const Json &args)
{
    // StrictMode keeps QUrl from repairing a malformed address, so the library functions judge the
    // text as it was given and not a corrected form of it.
    return QUrl(text(args, "uri"), QUrl::StrictMode);
}

Json transcriptText(const QByteArray &bytes)
{
    // JSON has no byte type, so the transcript bytes travel as a text. This shows them exactly
    // only while they are valid UTF-8, since fromUtf8 substitutes invalid sequences.
    return JsonCodec::str(QString::fromUtf8(bytes));
}

const DevtoolFn::Registration normalizedTarget("normalizedTarget", [](const Json &a) -> Json {
    return JsonCodec::str(RelayAuthProtocol::normalizedTarget(uri(a)));
});

const DevtoolFn::Registration requestTranscript("requestTranscript", [](const Json &a) -> Json {
    return transcriptText(RelayAuthProtocol::requestTranscript(text(a, "accessCredential"), text(a, "method"),
                                                               text(a, "proofId"), integer(a, "timestampMs"), uri(a)));
});

const DevtoolFn::Registration sessionTranscript("sessionTranscript", [](const Json &a) -> Json {
    // Six of these arguments are texts passed by position, so the compiler cannot notice two of
    // them swapped. Keep the order in step with the library's parameter list.
    return transcriptText(RelayAuthProtocol::sessionTranscript(
        text(a, "canonicalOrigin"), text(a, "challengeId"), text(a, "clientNonceB64"), integer(a, "deviceId"),
        integer(a, "expiresAtMs"), text(a, "keyThumbprint"), text(a, "serverNonceB64"), text(a, "userId")));
});

const DevtoolFn::Registration refreshTranscript("refreshTranscript", [](const Json &a) -> Json {
    return transcriptText(
        RelayAuthProtocol::refreshTranscript(text(a, "proofId"), text(a, "refreshCredential"), integer(a, "timestampMs")));
});

const DevtoolFn::Registration identityBootstrapTranscript("identityBootstrapTranscript", [](const Json &a) -> Json {
    return transcriptText(RelayAuthProtocol::identityBootstrapTranscript(
        text(a, "authKeyThumbprint"), text(a, "authPublicKeySpkiB64"), text(a, "canonicalOrigin"), text(a, "challengeId"),
        text(a, "clientNonceB64"), integer(a, "deviceId"), integer(a, "expiresAtMs"), text(a, "identityKeyThumbprint"),
        text(a, "identityPublicKeyB64"), text(a, "serverNonceB64"), text(a, "serverPublicKeyB64"), text(a, "userId")));
});

const DevtoolFn::Registration tokenHash("tokenHash", [](const Json &a) -> Json {
    return JsonCodec::str(RelayAuthProtocol::tokenHash(text(a, "credential")));
});

const DevtoolFn::Registration keyThumbprint("keyThumbprint", [](const Json &a) -> Json {
    // The thumbprint is taken over the decoded key bytes, not over the base64 text.
    return JsonCodec::str(RelayAuthProtocol::keyThumbprint(Bytes::fromBase64NonSecret(text(a, "keyB64"))));
});

const DevtoolFn::Registration validateRelayHttp("validateRelayHttp", [](const Json &a) -> Json {
    // The check's answer is whether it throws: a null result means the address passed, and a
    // refusal leaves as an exception.
    OskelTransportPolicy::validateRelayHttp(uri(a));
    return Json(nullptr);
});

const DevtoolFn::Registration validateExternalHttps("validateExternalHttps", [](const Json &a) -> Json {
    OskelTransportPolicy::validateExternalHttps(uri(a));
    return Json(nullptr);
});

} // namespace
