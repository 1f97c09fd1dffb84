#include "screens/conversation/history_controller.h"

struct HistoryController::Private
{
    State state;
};

HistoryController::HistoryController(MessageHistoryModel &model, MessageHistoryView &view, ChatUnreadStore &unread,
                                     IdentityStore &identity, std::function<bool()> mayReportReads, QObject *parent)
    : QObject(parent), d(std::make_unique<Private>())
{
    Q_UNUSED(model);
    Q_UNUSED(view);
    Q_UNUSED(unread);
    Q_UNUSED(identity);
    Q_UNUSED(mayReportReads);
}

HistoryController::~HistoryController() = default;

void HistoryController::captureUnreadAnchor(const QString &chatId)
{
    Q_UNUSED(chatId);
}

void HistoryController::resetForChatChange() { }

bool HistoryController::isNearBottom() const
{
    return true;
}

void HistoryController::scheduleScrollToBottom(bool jump, bool onlyIfNear)
{
    Q_UNUSED(jump);
    Q_UNUSED(onlyIfNear);
}

void HistoryController::scheduleScrollSettlement(bool onlyIfNear)
{
    Q_UNUSED(onlyIfNear);
}

void HistoryController::showLatestMessages() { }

void HistoryController::jumpToMessage(const QString &targetId)
{
    Q_UNUSED(targetId);
}

void HistoryController::markThreadReadIfNearBottom(bool force)
{
    Q_UNUSED(force);
}

const HistoryController::State &HistoryController::state() const
{
    return d->state;
}

bool HistoryController::latestButtonShown() const
{
    return false;
}
