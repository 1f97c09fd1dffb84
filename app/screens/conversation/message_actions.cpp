#include "screens/conversation/message_actions.h"

#include "screens/conversation/thread_screen.h"

struct MessageActions::Private
{
    Private(ThreadScreenServices s, ThreadScreen &sc) : services(std::move(s)), screen(sc) { }

    ThreadScreenServices services;
    ThreadScreen &screen;
};

const QStringList &MessageActions::quickReactions()
{
    static const QStringList reactions{QStringLiteral("\u2764\uFE0F"), QStringLiteral("\U0001F44D"), QStringLiteral("\U0001F602"),
                                       QStringLiteral("\U0001F62E"), QStringLiteral("\U0001F622"), QStringLiteral("\U0001F525")};
    return reactions;
}

MessageActions::MessageActions(ThreadScreenServices services, ThreadScreen &screen)
    : QObject(&screen), d(std::make_unique<Private>(std::move(services), screen))
{
}

MessageActions::~MessageActions() = default;

QCoro::Task<void> MessageActions::showMessageActions(ChatMessagePtr)
{
    co_return;
}

QCoro::Task<void> MessageActions::toggleReaction(ChatMessagePtr, QString)
{
    co_return;
}

void MessageActions::showReactionEmojiPicker(ChatMessagePtr) { }
void MessageActions::showMessageDetails(ChatMessagePtr) { }
void MessageActions::copyMessageText(ChatMessagePtr, QWidget *) { }
bool MessageActions::messageTextCanBeCopied(const ChatMessage &) const { return false; }
bool MessageActions::secureMessageCopyBlocked() const { return false; }

QCoro::Task<void> MessageActions::retryOutgoingMessage(ChatMessagePtr)
{
    co_return;
}

void MessageActions::showComposerEmojiPicker() { }
