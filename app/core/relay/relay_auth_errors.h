#pragma once

#include "core/errors.h"

// The failures of relay authentication. They carry no message text of
// their own: callers tell them apart by type.

// No session can be obtained now; retry later.
class RelayAuthenticationUnavailable : public OskelError
{
public:
    RelayAuthenticationUnavailable() : OskelError(QStringLiteral("RelayAuthenticationUnavailable")) { }
    QString typeName() const override { return QStringLiteral("RelayAuthenticationUnavailable"); }
};

// The relay refused this device's enrolment.
class RelayEnrollmentRejected : public OskelError
{
public:
    RelayEnrollmentRejected() : OskelError(QStringLiteral("RelayEnrollmentRejected")) { }
    QString typeName() const override { return QStringLiteral("RelayEnrollmentRejected"); }
};

// There is no usable local user or device identity to enrol.
class RelayEnrollmentRequired : public OskelError
{
public:
    RelayEnrollmentRequired() : OskelError(QStringLiteral("RelayEnrollmentRequired")) { }
    QString typeName() const override { return QStringLiteral("RelayEnrollmentRequired"); }
};

// Outcomes of one authentication request.
class RelayAuthApiUnavailable : public OskelError
{
public:
    RelayAuthApiUnavailable() : OskelError(QStringLiteral("RelayAuthApiUnavailable")) { }
    QString typeName() const override { return QStringLiteral("RelayAuthApiUnavailable"); }
};

class RelayAuthApiRejected : public OskelError
{
public:
    RelayAuthApiRejected() : OskelError(QStringLiteral("RelayAuthApiRejected")) { }
    QString typeName() const override { return QStringLiteral("RelayAuthApiRejected"); }
};

class RelayAuthApiRateLimited : public OskelError
{
public:
    RelayAuthApiRateLimited() : OskelError(QStringLiteral("RelayAuthApiRateLimited")) { }
    QString typeName() const override { return QStringLiteral("RelayAuthApiRateLimited"); }
};
