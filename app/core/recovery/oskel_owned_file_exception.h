#pragma once

#include "core/errors.h"

// The refusal of an owned-file operation (safe deletion, the lifecycle
// control directory, restoring owned files, writing a backup file). Its text
// form is "Oskel file operation failed (<code>).".
class OskelOwnedFileException : public CodedError
{
public:
    explicit OskelOwnedFileException(const QString &code);
    QString typeName() const override { return QStringLiteral("OskelOwnedFileException"); }
};
