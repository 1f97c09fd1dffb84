/*
 * Falls back to the code as the error text when no message came.
 */
#include "core/oskel/oskel_bridge_error.h"

OskelBridgeError::OskelBridgeError(QString code, std::optional<QString> message, std::optional<Json> details)
    : CodedError(code, message.value_or(code)), m_message(std::move(message)), m_details(std::move(details))
{
}
