#pragma once

#include "core/bytes.h"
#include "core/errors.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

// A key source would not take a new key (the keyring's prompt refused or
// left unanswered, no keyring): a new store then takes the next source.
class KeySourceDeclined : public StateError
{
public:
    using StateError::StateError;
};

// Where the master key of the sealed secure-store file is kept on Linux.
// The store's file names its key source, so a store sealed under one source
// is never reopened (or replaced) under another. Its calls never block the
// event loop.
class SecureStoreKeySource
{
public:
    enum class Kind : quint8 { SecretService = 1, KeyFile = 2 };

    static constexpr qsizetype keyLength = 32;

    virtual ~SecureStoreKeySource() = default;
    virtual Kind kind() const = 0;
    // A word for the log line that records the choice.
    virtual QString logName() const = 0;
    // Whether the source can hold a key in this session.
    virtual QCoro::Task<bool> isAvailable() = 0;
    // The stored key, or none when the source holds none. Throws StateError
    // when the source fails or what it holds is unsafe or malformed.
    virtual QCoro::Task<std::optional<SecretBuffer>> load() = 0;
    // Stores a new random key and returns the key the source now holds (the
    // other one when a concurrent creator got there first). Throws
    // KeySourceDeclined when the source would not take it.
    virtual QCoro::Task<SecretBuffer> create() = 0;
};
