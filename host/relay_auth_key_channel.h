#pragma once

#include "core/channels/method_channel.h"
#include "device_key_store.h"

#include <memory>

// The channel "the_oskel/relay_auth_key": the device key's public half and
// signatures. Registers its handler on construction and removes it on
// destruction. A call answers once the key is loaded, which never blocks the
// event loop; a call still waiting keeps the store alive until it answers.
class RelayAuthKeyChannel
{
public:
    static inline const QString kName = QStringLiteral("the_oskel/relay_auth_key");

    RelayAuthKeyChannel(std::shared_ptr<DeviceKeyStore> store, BinaryMessenger &messenger);
    ~RelayAuthKeyChannel();
    RelayAuthKeyChannel(const RelayAuthKeyChannel &) = delete;
    RelayAuthKeyChannel &operator=(const RelayAuthKeyChannel &) = delete;

    static QCoro::Task<MethodResult> handleMethodCall(std::shared_ptr<DeviceKeyStore> store, MethodCall call);

private:
    MethodChannel m_channel;
};
