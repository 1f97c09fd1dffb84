#include "relay_auth_key_channel.h"

#include "core/bytes.h"

#include <QCborMap>

namespace {

MethodResult failure()
{
    return MethodResult::error(QStringLiteral("oskel_relay_auth_key_failed"),
                               QStringLiteral("The device relay-authentication key operation failed."));
}

// 1 to 8192 bytes in strict standard base64 (10924 characters at most).
bool isTranscript(const QString &text)
{
    if (text.isEmpty() || text.size() > 10924)
        return false;
    try {
        QByteArray bytes = Bytes::fromBase64(text);
        const bool fits = !bytes.isEmpty() && bytes.size() <= 8192;
        Bytes::wipe(bytes);
        return fits;
    } catch (const FormatError &) {
        return false;
    }
}

} // namespace

RelayAuthKeyChannel::RelayAuthKeyChannel(std::shared_ptr<DeviceKeyStore> store, BinaryMessenger &messenger)
    : m_channel(kName, messenger)
{
    m_channel.setAsyncMethodCallHandler([store](MethodCall call) { return handleMethodCall(store, std::move(call)); });
}

RelayAuthKeyChannel::~RelayAuthKeyChannel()
{
    m_channel.setMethodCallHandler({});
}

QCoro::Task<MethodResult> RelayAuthKeyChannel::handleMethodCall(std::shared_ptr<DeviceKeyStore> store, MethodCall call)
{
    if (call.method == QLatin1String("getOrCreateKey")) {
        if (!co_await store->ensureKey())
            co_return failure();
        QString spki;
        QString thumbprint;
        if (!store->exportPublicKey(spki, thumbprint))
            co_return failure();
        QCborMap result;
        result.insert(QStringLiteral("algorithm"), QStringLiteral("P-256"));
        result.insert(QStringLiteral("publicKeySpkiB64"), spki);
        result.insert(QStringLiteral("thumbprint"), thumbprint);
        co_return MethodResult::success(result);
    }
    if (call.method == QLatin1String("sign")) {
        if (!call.arguments.isMap())
            co_return failure();
        const QCborValue transcript = call.arguments.toMap().value(QStringLiteral("transcriptB64"));
        // A wrong argument never reaches the key, nor creates one.
        if (!transcript.isString() || !isTranscript(transcript.toString()))
            co_return failure();
        if (!co_await store->ensureKey())
            co_return failure();
        QString signature;
        if (!store->sign(transcript.toString(), signature))
            co_return failure();
        co_return MethodResult::success(signature);
    }
    co_return MethodResult::notImplemented();
}
