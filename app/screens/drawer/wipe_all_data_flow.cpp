#include "screens/drawer/wipe_all_data_flow.h"

#include "main/app_context.h"
#include "state/stand_ins/stand_in_calls.h"

QCoro::Task<void> showWipeAllDataFlow(QWidget *context, AppContext &app)
{
    Q_UNUSED(context);
    app.standInCalls().record(QStringLiteral("WipeAllDataFlow.show"));
    co_return;
}
