#pragma once

#include "screens/conversation/thread_screen_params.h"
#include "screens/conversation/thread_screen_services.h"

#include <QWidget>
#include <memory>

class HistoryController;
class MessageHistoryModel;
class MessageHistoryView;
class ThreadHeader;

// The conversation screen ("ThreadScreen"): header, wallpaper, banners,
// history, typing line and composer area of one chat, as a page, a card or
// embedded in the workspace pane. Pointed at another chat it keeps its
// widgets and starts the new chat afresh.
class ThreadScreen : public QWidget
{
    Q_OBJECT

public:
    ThreadScreen(ThreadScreenServices services, ThreadScreenParams params, QWidget *parent = nullptr);
    ~ThreadScreen() override;

    const ThreadScreenParams &params() const;
    // New inputs; another chat id re-points the screen, the same one only
    // takes the rest.
    void setParams(ThreadScreenParams params);

    MessageHistoryModel &historyModel() const;
    MessageHistoryView &historyView() const;
    HistoryController &historyController() const;
    ThreadHeader &header() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
