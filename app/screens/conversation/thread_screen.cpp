#include "screens/conversation/thread_screen.h"

#include "screens/conversation/history_controller.h"
#include "screens/conversation/message_history_model.h"
#include "screens/conversation/message_history_view.h"
#include "screens/conversation/thread_header.h"

#include <QVBoxLayout>

struct ThreadScreen::Private
{
    Private(ThreadScreenServices s, ThreadScreenParams p) : services(s), params(std::move(p)) { }
    ThreadScreenServices services;
    ThreadScreenParams params;
    ThreadHeader *header = nullptr;
    MessageHistoryModel *model = nullptr;
    MessageHistoryView *view = nullptr;
    HistoryController *controller = nullptr;
};

ThreadScreen::ThreadScreen(ThreadScreenServices services, ThreadScreenParams params, QWidget *parent)
    : QWidget(parent), d(std::make_unique<Private>(services, std::move(params)))
{
    setObjectName(QStringLiteral("ThreadScreen"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    d->header = new ThreadHeader(services, d->params.embedded, this);
    d->model = new MessageHistoryModel(services, this);
    d->view = new MessageHistoryView(*d->model, this);
    d->controller = new HistoryController(*d->model, *d->view, services.chatUnreadStore(), services.identityStore(),
                                          [] { return false; }, this);
    column->addWidget(d->header);
    column->addWidget(d->view, 1);
    d->model->setChat(d->params.chatId);
}

ThreadScreen::~ThreadScreen() = default;

const ThreadScreenParams &ThreadScreen::params() const
{
    return d->params;
}

void ThreadScreen::setParams(ThreadScreenParams params)
{
    d->params = std::move(params);
}

MessageHistoryModel &ThreadScreen::historyModel() const
{
    return *d->model;
}

MessageHistoryView &ThreadScreen::historyView() const
{
    return *d->view;
}

HistoryController &ThreadScreen::historyController() const
{
    return *d->controller;
}

ThreadHeader &ThreadScreen::header() const
{
    return *d->header;
}
