#pragma once

#include "core/errors.h"

// The refusal of a backup or restore step, told apart by its snake_case
// code. Its text form is "Oskel backup rejected (<code>).".
class OskelBackupException : public CodedError
{
public:
    explicit OskelBackupException(const QString &code);
    QString typeName() const override { return QStringLiteral("OskelBackupException"); }
};
