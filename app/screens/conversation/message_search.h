#pragma once

#include "screens/conversation/thread_screen_params.h"
#include "screens/conversation/thread_screen_services.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <memory>
#include <optional>

class ThreadScreen;

// The conversation's in-chat search sheet (text, sender and date filters;
// newest results first; a chosen one is jumped to) and the "In this
// conversation" collection of starred messages and shared media.
class MessageSearch : public QObject
{
    Q_OBJECT

public:
    MessageSearch(ThreadScreenServices services, ThreadScreen &screen);
    ~MessageSearch() override;

    QCoro::Task<void> showMessageSearch(QString initialQuery = QString(), std::optional<QString> initialSenderId = std::nullopt,
                                        std::optional<ChatListFilterState::DateRange> initialDateRange = std::nullopt);
    // The search with the screen's own initial filters, if it has any.
    void showInitialMessageSearch();
    // `tab`: "saved" or "media".
    void showMessageCollection(const QString &tab);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
