/*
 * Shows a row with the number of pending message requests and opens their list when it is clicked
 * or activated from the keyboard. A listener on the request notifier leads to redraw(), which sets
 * the title and hides the row at zero. The row is a plain widget, so its mouse and key events
 * reach open() through this tile's event filter.
 */
#include "widgets/message_requests_tile.h"

#include "core/async/async.h"
#include "core/navigation/navigator.h"
#include "widgets/kit/view_frame.h"
#include "widgets/oskel_icon_view.h"
#include "widgets/request_list.h"
#include "widgets/settings_sections.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

MessageRequestsTile::MessageRequestsTile(MessageRequestServices services, QWidget *parent)
    : QWidget(parent), m_services(std::move(services))
{
    const OskelThemeColors theme = settingsTheme(this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_row = new QWidget(this);
    m_row->setObjectName(QStringLiteral("message-requests-tile"));
    m_row->setAttribute(Qt::WA_StyledBackground);
    m_row->setCursor(Qt::PointingHandCursor);
    m_row->setFocusPolicy(Qt::StrongFocus);
    // The selector names the row's object, so the border is not applied to the labels inside;
    // renaming the object alone loses the style.
    m_row->setStyleSheet(QStringLiteral("#message-requests-tile { background: %1; border: 1px solid %2; border-radius: 14px; }")
                             .arg(theme.surface.name(), theme.border.name()));
    auto *row = new QHBoxLayout(m_row);
    row->setContentsMargins(14, 10, 12, 10);
    row->setSpacing(12);
    row->addWidget(new OskelIconView(QStringLiteral("mail_unread"), theme.accent, 22, m_row));
    m_title = new QLabel(m_row);
    m_title->setFont(settingsFont(this, 14, 600));
    m_title->setStyleSheet(QStringLiteral("color: %1;").arg(theme.text.name()));
    row->addWidget(m_title, 1);
    row->addWidget(new OskelIconView(QStringLiteral("chevron_right"), theme.textSoft, 18, m_row));
    m_row->installEventFilter(this);
    outer->addWidget(m_row);
    if (m_services.requests)
        m_listener = m_services.requests->addListener(this, [this] { redraw(); });
    // Gives the first title and visibility; with no notifier the count is 0 and the row stays
    // hidden.
    redraw();
}

MessageRequestsTile::~MessageRequestsTile()
{
    // The notifier must still exist here, as it is called through a raw pointer.
    if (m_services.requests)
        m_services.requests->removeListener(m_listener);
}

bool MessageRequestsTile::isShowingTile() const
{
    // isHidden() tells whether the row itself was hidden, so the answer holds even while the
    // window is not on screen.
    return !m_row->isHidden();
}

QString MessageRequestsTile::titleText() const
{
    return m_title->text();
}

void MessageRequestsTile::redraw()
{
    const qsizetype count = m_services.requests ? m_services.requests->value().size() : 0;
    m_title->setText(QStringLiteral("Message requests (%1)").arg(count));
    m_row->setAccessibleName(m_title->text());
    m_row->setProperty("oskelText", m_title->text());
    m_row->setVisible(count > 0);
}

void MessageRequestsTile::open()
{
    Navigator *navigator = ViewFrame::nearestNavigator(this);
    if (!navigator)
        return;
    // The route gets its own copy, so building the list does not depend on this tile.
    MessageRequestServices services = m_services;
    // The task is passed as a parameter so that the coroutine frame owns it; a capture would end
    // with the temporary lambda.
    m_scope.start([](QCoro::Task<QVariant> pushed) -> QCoro::Task<void> { co_await std::move(pushed); }(
                      navigator->push(Route{std::nullopt, [services] { return new RequestList(services); }})),
                  QStringLiteral("open list"));
}

bool MessageRequestsTile::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_row) {
        if (event->type() == QEvent::MouseButtonRelease) {
            auto *mouse = static_cast<QMouseEvent *>(event);
            // Dragging off the row before letting go cancels the click.
            if (mouse->button() == Qt::LeftButton && m_row->rect().contains(mouse->position().toPoint())) {
                open();
                return true;
            }
        } else if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent *>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
                open();
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}
