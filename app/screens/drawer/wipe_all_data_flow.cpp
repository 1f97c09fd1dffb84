/*
 * Records that the flow was requested and completes without showing a dialog.
 */
#include "screens/drawer/wipe_all_data_flow.h"

#include "state/stand_ins/stand_in_calls.h"

QCoro::Task<void> showWipeAllDataFlow(QWidget *context, StandInCalls &calls)
{
    Q_UNUSED(context);
    calls.record(QStringLiteral("WipeAllDataFlow.show"));
    co_return;
}
