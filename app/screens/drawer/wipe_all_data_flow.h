#pragma once

#include <QCoro/QCoroTask>

class StandInCalls;
class QWidget;

// The confirmations and the wipe of all local data. A stand-in until the
// wipe is built: it only announces "WipeAllDataFlow.show".
QCoro::Task<void> showWipeAllDataFlow(QWidget *context, StandInCalls &calls);
