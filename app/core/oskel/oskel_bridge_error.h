#pragma once

#include "core/errors.h"
#include "core/json/json_codec.h"

#include <optional>

// Every failure of the Signal engine: a text code, an optional message and
// optional details. "UNIMPLEMENTED": no engine on this device;
// "oskel_bridge_error": transport failure, time-out, restart or exit of the
// helper; "oskel_storage_unavailable": the helper's storage handshake failed;
// other codes come from the helper.
class OskelBridgeError : public CodedError
{
public:
    OskelBridgeError(QString code, std::optional<QString> message = std::nullopt, std::optional<Json> details = std::nullopt);

    QString bridgeCode() const { return *code(); }
    const std::optional<QString> &bridgeMessage() const { return m_message; }
    const std::optional<Json> &details() const { return m_details; }
    QString typeName() const override { return QStringLiteral("OskelBridgeError"); }

private:
    std::optional<QString> m_message;
    std::optional<Json> m_details;
};
