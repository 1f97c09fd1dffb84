#include "relay_auth_key_channel.h"

#include <QCborMap>

namespace {
MethodResult failure()
{
    return MethodResult::error(QStringLiteral("oskel_relay_auth_key_failed"),
                               QStringLiteral("The device relay-authentication key operation failed."));
}
} // namespace

RelayAuthKeyChannel::RelayAuthKeyChannel(DeviceKeyStore &store, BinaryMessenger &messenger) : m_channel(kName, messenger)
{
    m_channel.setMethodCallHandler([&store](const MethodCall &call) { return handleMethodCall(store, call); });
}

RelayAuthKeyChannel::~RelayAuthKeyChannel()
{
    m_channel.setMethodCallHandler({});
}

MethodResult RelayAuthKeyChannel::handleMethodCall(DeviceKeyStore &store, const MethodCall &call)
{
    if (call.method == QLatin1String("getOrCreateKey")) {
        QString spki;
        QString thumbprint;
        if (!store.exportPublicKey(spki, thumbprint))
            return failure();
        QCborMap result;
        result.insert(QStringLiteral("algorithm"), QStringLiteral("P-256"));
        result.insert(QStringLiteral("publicKeySpkiB64"), spki);
        result.insert(QStringLiteral("thumbprint"), thumbprint);
        return MethodResult::success(result);
    }
    if (call.method == QLatin1String("sign")) {
        if (!call.arguments.isMap())
            return failure();
        const QCborValue transcript = call.arguments.toMap().value(QStringLiteral("transcriptB64"));
        if (!transcript.isString())
            return failure();
        QString signature;
        if (!store.sign(transcript.toString(), signature))
            return failure();
        return MethodResult::success(signature);
    }
    return MethodResult::notImplemented();
}
