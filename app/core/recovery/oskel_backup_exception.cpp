/*
 * Hands the code to CodedError both bare and inside the message.
 */
#include "core/recovery/oskel_backup_exception.h"

OskelBackupException::OskelBackupException(const QString &code)
    : CodedError(code, QStringLiteral("Oskel backup rejected (") + code + QStringLiteral(")."))
{
}
