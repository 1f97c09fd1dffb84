#pragma once

#include "core/channels/binary_messenger.h"
#include "linux/device_key_vault.h"
#include "linux/host_state_directory.h"
#include "linux/linux_host_shell.h"
#include "linux/relay_auth_key_store.h"
#include "relay_auth_key_channel.h"
#include "shell_channel.h"

namespace Devtool {

// The host's side of both channels for the life of one subcommand, on the
// in-process messenger, exactly as the host program registers them.
struct HostChannels
{
    // On a messenger of its own, or on the given one (the run's context's,
    // for subcommands that go through the application's own objects).
    explicit HostChannels(BinaryMessenger *target = nullptr)
        : messenger(target ? *target : ownMessenger), keyStore(std::make_shared<RelayAuthKeyStore>([] {
              const auto directory = HostStateDirectory::ensure();
              return directory ? DeviceKeyVault::choose(*directory) : nullptr;
          }())),
          keyChannel(keyStore, messenger), shellChannel(shell, messenger)
    {
    }
    BinaryMessenger ownMessenger;
    BinaryMessenger &messenger;
    std::shared_ptr<RelayAuthKeyStore> keyStore;
    LinuxHostShell shell;
    RelayAuthKeyChannel keyChannel;
    ShellChannel shellChannel;
};

} // namespace Devtool
