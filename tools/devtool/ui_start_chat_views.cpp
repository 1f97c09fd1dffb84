#include "ui_run.h"

#include "main/app_context.h"
#include "screens/start_chat/start_chat_screen.h"

// The start chat screen as the root route "/start" builds it.
namespace {

QWidget *startChat(DevtoolUi::UiRun &run, const Json &)
{
    return new StartChatScreen(run.context());
}

const DevtoolUi::ViewRegistration startChatView(DevtoolUi::ViewSpec{QStringLiteral("StartChatScreen"), {}, startChat, {}, {}});

} // namespace
