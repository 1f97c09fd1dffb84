#pragma once

#include "core/async/task_scope.h"
#include "widgets/message_request_services.h"

#include <QWidget>

class QLabel;

// The row in the chat list while requests are pending ("Message requests
// (N)", key "message-requests-tile"); empty and zero-sized without any. A tap
// pushes the request list as a full page.
class MessageRequestsTile : public QWidget
{
    Q_OBJECT

public:
    explicit MessageRequestsTile(MessageRequestServices services, QWidget *parent = nullptr);
    ~MessageRequestsTile() override;

    bool isShowingTile() const;
    QString titleText() const;
    // What a tap does: the request list on the nearest navigator.
    void open();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void redraw();

    MessageRequestServices m_services;
    QWidget *m_row;
    QLabel *m_title;
    int m_listener = 0;
    TaskScope m_scope{QStringLiteral("MessageRequests")};
};
