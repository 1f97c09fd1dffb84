#pragma once

#include "devtool_storage.h"
#include "core/errors.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "main/bootstrap_sequence.h"
#include "state/message_store.h"

namespace Devtool {

// The application's start-up store initialisation over the run's context,
// in its order (a lock that is on comes up locked, as at a cold start).
inline QCoro::Task<void> initializeStores()
{
    co_await openStorage();
    co_await BootstrapSequence::bootstrapApp(BootstrapSequence::standardSteps(context()));
}

// After the start-up's store initialisation, adds an own text message to the
// chat as the conversation does (the local user as sender).
inline QCoro::Task<ChatMessagePtr> addOwnTextMessage(QString chatId, QString text)
{
    co_await initializeStores();
    AppContext &app = context();
    const ChatMessagePtr added = co_await app.messageStore().addMessage(chatId, app.identityStore().identity().userId, text);
    if (!added)
        throw ArgumentError(QStringLiteral("The message was refused."));
    co_return added;
}

} // namespace Devtool
