/*
 * Stacks the parts of a conversation pane in one column: connection banner, transport notice, an
 * optional contact-request banner, then a centred block with the history, typing line, undo bar
 * and composer area. The wallpaper lies outside that layout and is sized by hand on each resize.
 * State is pushed in through the setters, while undone messages and requests for the latest
 * messages leave as signals. The arrow button has no icon or style until setColors runs.
 */
#include "screens/conversation/thread_body.h"

#include "core/ui/oskel_theme_palette.h"
#include "screens/conversation/message_history_view.h"
#include "screens/conversation/thread_typing_line.h"
#include "screens/conversation/transport_notice_banner.h"
#include "state/contacts_store.h"
#include "widgets/contact_request_banner.h"
#include "widgets/conversation_connection_banner.h"
#include "widgets/oskel_icons.h"
#include "widgets/undo_send_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

namespace {

// HexArgb writes #AARRGGBB, so a translucent theme colour keeps its alpha in the style sheet.
QString css(const QColor &c)
{
    return c.name(QColor::HexArgb);
}

// Moving the origin to the centre first makes the icon turn in place: -90 degrees is
// counter-clockwise in Qt, so a left arrow points down. The 36-pixel square leaves a 6-pixel
// margin in the 48-pixel pixmap.
QIcon downArrow(const QColor &color)
{
    QPixmap pixmap(48, 48);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(24, 24);
    painter.rotate(-90);
    OskelIcons::paint(painter, QStringLiteral("arrow_back"), QRectF(-18, -18, 36, 36), color);
    return QIcon(pixmap);
}

} // namespace

// The cap needs both an embedded pane and a width of at least kWideFrom; otherwise the content
// fills whatever is available.
int ThreadBody::contentWidth(int available, bool embedded)
{
    if (embedded && available >= kWideFrom)
        return std::min(available, kMaxContentWidth);
    return available;
}

// The history view must not be null: it is reparented into the content block, which then owns it
// and destroys it along with this body.
ThreadBody::ThreadBody(ThreadScreenServices services, const QString &chatId, bool embedded, MessageHistoryView *history,
                       QWidget *parent)
    : QWidget(parent), m_services(services), m_embedded(embedded)
{
    setObjectName(QStringLiteral("thread-body"));
    m_backdrop = new WallpaperBackdrop(this);
    m_backdrop->setObjectName(QStringLiteral("thread-wallpaper"));

    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);

    m_connection = new ConversationConnectionBanner(services.conversationConnectionState(), services.oskelMailboxSyncService(), this);
    m_column->addWidget(m_connection);
    // The callback holds its own copy of the services, so it does not depend on the constructor's
    // parameter staying alive.
    m_notice = new TransportNoticeBanner([services = m_services] { return services.isHelperConfigured(); }, this);
    m_column->addWidget(m_notice);
    // The contact-request banner goes in at index 2 once the chat is direct.

    // The history and what lies under it, centred at most 920 wide in a wide
    // workspace pane.
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_content = new QWidget(this);
    m_content->setObjectName(QStringLiteral("thread-content"));
    m_content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    row->addStretch(1);
    // The huge stretch gives the content practically all the width until it reaches its maximum;
    // the two side stretches then share the rest equally, which centres it.
    row->addWidget(m_content, 1000000);
    row->addStretch(1);
    m_column->addLayout(row, 1);

    auto *content = new QVBoxLayout(m_content);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(0);
    // The wallpaper shows through the history.
    history->setParent(m_content);
    history->setFrameShape(QFrame::NoFrame);
    history->setAutoFillBackground(false);
    // The viewport is a separate widget with its own background, so clearing the fill on the view
    // alone would not be enough.
    history->viewport()->setAutoFillBackground(false);
    content->addWidget(history, 1);
    m_typing = new ThreadTypingLine(m_content);
    content->addWidget(m_typing);
    m_undo = new UndoSendBar(services.outboxService(), chatId,
                             [this](QList<ChatMessagePtr> messages) { Q_EMIT undoneMessagesRestored(messages); }, m_content);
    content->addWidget(m_undo);

    auto *composer = new QWidget(m_content);
    composer->setObjectName(QStringLiteral("thread-composer-area"));
    m_composerArea = new QVBoxLayout(composer);
    m_composerArea->setContentsMargins(12, 6, 12, 10);
    m_composerArea->setSpacing(6);
    m_latest = new QPushButton(QStringLiteral("Latest messages"), composer);
    m_latest->setObjectName(QStringLiteral("thread-latest-messages"));
    m_latest->setCursor(Qt::PointingHandCursor);
    m_latest->setIconSize(QSize(18, 18));
    m_latest->hide();
    connect(m_latest, &QPushButton::clicked, this, &ThreadBody::latestMessagesRequested);
    m_composerArea->addWidget(m_latest, 0, Qt::AlignHCenter);
    content->addWidget(composer);

    m_backdrop->lower();
}

ThreadBody::~ThreadBody() = default;

void ThreadBody::setChatId(const QString &chatId)
{
    // Only the undo bar is given the chat id here; the contact banner changes separately, through
    // setContact.
    m_undo->setChatId(chatId);
}

void ThreadBody::setContact(const QString &contactId, const QString &displayTitle)
{
    // An unchanged contact keeps its existing banner, along with any state that banner holds.
    if (m_contactBanner && contactId == m_contactId && displayTitle == m_contactName)
        return;
    if (!m_contactBanner && contactId.isEmpty())
        return;
    // Deleting the widget also takes it out of the column, so the insert position below stays
    // valid for a replacement.
    delete m_contactBanner;
    m_contactBanner = nullptr;
    m_contactId = contactId;
    m_contactName = displayTitle;
    if (contactId.isEmpty())
        return;
    m_contactBanner = new ContactRequestBanner(m_services.contactsStore(), contactId, displayTitle, {}, this);
    m_contactBanner->setContactLinkBuilder([screens = m_services.screens](QString link) { return screens.contactLinkScreen(link); });
    // Index 2 follows the connection banner (0) and the notice (1); adding another widget above
    // them would shift it.
    m_column->insertWidget(2, m_contactBanner);
}

void ThreadBody::refreshTransportNotice(bool direct)
{
    if (m_notice->isDirect() != direct)
        m_notice->setDirect(direct);
    else
        m_notice->refresh();
}

void ThreadBody::setLook(const WallpaperBackdrop::Look &look)
{
    m_backdrop->setLook(look);
}

void ThreadBody::setColors(const OskelThemeColors &colors)
{
    m_backdrop->setColors(colors.background, colors.surface);
    m_notice->setColors(colors.surfaceAlt, colors.text);
    m_typing->setColor(colors.textSoft);
    // The arrow is painted into a pixmap in a fixed colour that the style sheet cannot change, so
    // it is redrawn for every new palette.
    m_latest->setIcon(downArrow(colors.buttonText));
    m_latest->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 16px; "
                                           "padding: 6px 14px; font-size: 13px; }")
                                .arg(css(colors.accent), css(colors.buttonText)));
}

void ThreadBody::setLatestMessagesShown(bool shown)
{
    m_latest->setVisible(shown);
}

void ThreadBody::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeContent();
}

void ThreadBody::placeContent()
{
    m_backdrop->setGeometry(rect());
    m_backdrop->lower();
    const int width = contentWidth(this->width(), m_embedded);
    // QWIDGETSIZE_MAX lifts an earlier cap when the full width is allowed again. If contentWidth
    // returns 920 for a 1400-wide pane, the remaining 480 becomes 240 on each side.
    m_content->setMaximumWidth(width == this->width() ? QWIDGETSIZE_MAX : width);
}
