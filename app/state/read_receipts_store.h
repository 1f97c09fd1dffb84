#pragma once

#include "core/value_notifier.h"

#include <QCoro/QCoroTask>
#include <QString>

// Whether the user sends read receipts; off until set. Kept under
// "am_send_read_receipts_v1" in the preferences and written straight to them.
class ReadReceiptsStore
{
public:
    ReadReceiptsStore() = delete;

    static QString preferenceKey() { return QStringLiteral("am_send_read_receipts_v1"); }

    static ValueNotifier<bool> &sendReadReceiptsNotifier();
    static bool sendReadReceipts();

    static QCoro::Task<void> init();
    // Publishes the value at once, then writes it.
    static QCoro::Task<void> setSendReadReceipts(bool enabled);

    static void resetForTests();
};
