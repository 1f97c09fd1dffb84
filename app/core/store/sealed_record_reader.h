#pragma once

#include "core/json/json_codec.h"

#include <QCoro/QCoroTask>
#include <QString>

class IntegrityProtectedJsonStore;
class LocalDataProtection;
class LocalSecurityMaterial;

// Opens a record kept by IntegrityProtectedJsonStore for a store, telling a
// damaged value from one that cannot be opened right now.
class SealedRecordReader
{
public:
    SealedRecordReader(LocalDataProtection &protection, IntegrityProtectedJsonStore &records,
                       LocalSecurityMaterial &material);
    SealedRecordReader(const SealedRecordReader &) = delete;
    SealedRecordReader &operator=(const SealedRecordReader &) = delete;

    struct Result
    {
        enum Outcome {
            Opened,    // `record` holds the opened JSON object
            NotSealed, // neither a current nor an old envelope: the caller
                       // decides whether an old plain form is allowed
            Damaged,   // an envelope that does not open: it fails
                       // authentication, does not decode, is sealed under
                       // another context or under a key this device does
                       // not hold, or is an old envelope put back after the
                       // context was sealed (or whose old key is gone)
        } outcome = NotSealed;
        Json record;
        // Opened from an envelope of the current form (not an earlier one
        // that is to be sealed again).
        bool currentEnvelope = false;
    };

    // Fails (and nothing is decided) when the sealing key or the secure
    // store does not answer, and with LocalKeyLostError when the sealing
    // key is present but malformed.
    QCoro::Task<Result> open(QString text, QString context);

private:
    LocalDataProtection &m_protection;
    IntegrityProtectedJsonStore &m_records;
    LocalSecurityMaterial &m_material;
};
