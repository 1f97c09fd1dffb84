#include "widgets/undo_send_tile.h"

#include "state/undo_send_store.h"
#include "widgets/conversation_snack.h"
#include "widgets/oskel_switch.h"
#include "widgets/settings_sections.h"

#include <QPointer>
#include <QVBoxLayout>

UndoSendTile::UndoSendTile(UndoSendStore &store, QWidget *parent) : QWidget(parent), m_store(store), m_toggle(new OskelSwitch)
{
    m_toggle->setObjectName(QStringLiteral("undo-send-toggle"));
    m_toggle->setAccessibleName(QStringLiteral("Undo Send"));
    auto *tile = new SettingsTile(
        QStringLiteral("undo"), QStringLiteral("Undo Send"),
        QStringLiteral("Wait five seconds before sending new messages from a chat. Tap Undo during that time to cancel. "
                       "Notification replies and edits send immediately. Messages already waiting keep their five seconds."),
        [this] { m_scope.start(save(!m_toggle->isChecked()), QStringLiteral("save")); },
        m_toggle, QStringLiteral("undo-send-tile"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(tile);
    connect(m_toggle, &QAbstractButton::clicked, this, [this](bool checked) {
        // The switch shows what is saved, not what was asked for.
        sync();
        m_scope.start(save(checked), QStringLiteral("save"));
    });
    m_store.enabledNotifier().addListener(this, [this] { sync(); });
    sync();
}

void UndoSendTile::sync()
{
    const QSignalBlocker blocker(m_toggle);
    m_toggle->setChecked(m_store.enabled());
}

QCoro::Task<void> UndoSendTile::save(bool enabled)
{
    QPointer<UndoSendTile> self(this);
    try {
        co_await m_store.setEnabled(enabled);
    } catch (const std::exception &) {
        if (self)
            showConversationSnack(self, QStringLiteral("Could not save Undo Send. Try again."), 4000);
    }
    if (self)
        self->sync();
}
