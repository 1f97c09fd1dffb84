#include "ui_run.h"
#include "main/screen_factory.h"

#include "main/app_context.h"
#include "screens/start_chat/start_chat_screen.h"

// The start chat screen as the root route "/start" builds it.
namespace {

QWidget *startChat(DevtoolUi::UiRun &run, const Json &)
{
    return new StartChatScreen(ScreenFactory(run.context()).startChatServices());
}

const DevtoolUi::ViewRegistration startChatView(DevtoolUi::ViewDescriptor{QStringLiteral("StartChatScreen"), {}, startChat, {}, {}});

} // namespace
