#pragma once

#include "core/channels/method_channel.h"
#include "device_key_store.h"

// The channel "the_oskel/relay_auth_key": the device key's public half and
// signatures. Registers its handler on construction and removes it on
// destruction.
class RelayAuthKeyChannel
{
public:
    static inline const QString kName = QStringLiteral("the_oskel/relay_auth_key");

    RelayAuthKeyChannel(DeviceKeyStore &store, BinaryMessenger &messenger);
    ~RelayAuthKeyChannel();
    RelayAuthKeyChannel(const RelayAuthKeyChannel &) = delete;
    RelayAuthKeyChannel &operator=(const RelayAuthKeyChannel &) = delete;

    static MethodResult handleMethodCall(DeviceKeyStore &store, const MethodCall &call);

private:
    MethodChannel m_channel;
};
