#pragma once

#include "core/async/task_scope.h"

#include <QCoro/QCoroTask>
#include <QWidget>

class OskelSwitch;
class UndoSendStore;

// The "Undo Send" switch of the privacy settings, bound to the undo-send
// setting: it shows the saved value only, so while a save runs the switch
// keeps the old one; a failed save says so in a snack bar.
class UndoSendTile : public QWidget
{
    Q_OBJECT

public:
    explicit UndoSendTile(UndoSendStore &store, QWidget *parent = nullptr);

    OskelSwitch *toggle() const { return m_toggle; }
    // Asks the store for `enabled`; what it shows follows the store.
    QCoro::Task<void> save(bool enabled);

private:
    void sync();

    UndoSendStore &m_store;
    OskelSwitch *m_toggle;
    TaskScope m_scope{QStringLiteral("UndoSend")};
};
