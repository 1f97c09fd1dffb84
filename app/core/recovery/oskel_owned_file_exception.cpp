/*
 * Hands the code to the base error unchanged and also puts it, in parentheses, into the message.
 */
#include "core/recovery/oskel_owned_file_exception.h"

OskelOwnedFileException::OskelOwnedFileException(const QString &code)
    : CodedError(code, QStringLiteral("Oskel file operation failed (") + code + QStringLiteral(")."))
{
}
