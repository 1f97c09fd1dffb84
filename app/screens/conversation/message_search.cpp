#include "screens/conversation/message_search.h"

#include "screens/conversation/thread_screen.h"

struct MessageSearch::Private
{
    Private(ThreadScreenServices s, ThreadScreen &sc) : services(std::move(s)), screen(sc) { }

    ThreadScreenServices services;
    ThreadScreen &screen;
};

MessageSearch::MessageSearch(ThreadScreenServices services, ThreadScreen &screen)
    : QObject(&screen), d(std::make_unique<Private>(std::move(services), screen))
{
}

MessageSearch::~MessageSearch() = default;

QCoro::Task<void> MessageSearch::showMessageSearch(QString, std::optional<QString>, std::optional<ChatListFilterState::DateRange>)
{
    co_return;
}

void MessageSearch::showInitialMessageSearch() { }
void MessageSearch::showMessageCollection(const QString &) { }
