#include "screens/contacts/add_contact_dialog.h"

QCoro::Task<void> showAddContactDialog(QWidget *, ScreenFactory)
{
    co_return;
}
