#pragma once

#include "main/screen_factory.h"

#include <QCoro/QCoroTask>

class QWidget;

// The "Add contact" dialog: a name and an Oskel link, contact seal or ID
// (typed, pasted or scanned), resolved and added to the contacts; a seal's
// device is approved against its key commitment. Completes when the dialog
// closes; the contact list redraws from the store by itself.
QCoro::Task<void> showAddContactDialog(QWidget *context, ScreenFactory screens);
