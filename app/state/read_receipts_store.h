#pragma once

#include "core/value_notifier.h"

#include <QCoro/QCoroTask>
#include <QString>

// Whether the user sends read receipts; off until set. Kept under
// "am_send_read_receipts_v1" in the preferences; loads and writes run one at
// a time, and the value changes only once it is saved and read back.
class ReadReceiptsStore
{
public:
    ReadReceiptsStore() = delete;

    static QString preferenceKey() { return QStringLiteral("am_send_read_receipts_v1"); }

    static ValueNotifier<bool> &sendReadReceiptsNotifier();
    static bool sendReadReceipts();

    static QCoro::Task<void> init();
    // Writes the value and publishes it once it is saved; a write that is not
    // saved fails with StateError("Could not save read receipts preference.")
    // and keeps the old value.
    static QCoro::Task<void> setSendReadReceipts(bool enabled);

    static void resetForTests();
};
