/*
 * Turns a pasted, scanned or preset invite into a stored chat and opens its conversation. Every
 * source ends as text in the one field, which join() reads and parses. joinAndStore() then asks
 * the relay first and writes the chat second, and hands back either the chat or a message. The
 * waits run in the screen's task scope, while joinAndStore() works on its own copies so that it
 * can outlast the screen. Without a named identity the form is not built and the screen sends the
 * user to the root route.
 */
#include "screens/join_chat/join_chat_screen.h"

#include "core/log.h"
#include "core/navigation/navigator.h"
#include "core/oskel/oskel_relay_client.h"
#include "widgets/kit/desktop_overlay_card.h"
#include "widgets/kit/modal_layer.h"
#include "widgets/kit/view_frame.h"
#include "features/identity/identity_store.h"
#include "features/invites/oskel_chat_invite.h"
#include "screens/join_chat/chat_invite_scan_screen.h"
#include "state/chat_store.h"
#include "widgets/conversation_snack.h"
#include "widgets/oskel_icons.h"
#include "widgets/settings_sections.h"

#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

const QString kTag = QStringLiteral("JoinChat");

QLabel *textLabel(const QString &content, QWidget *view, double pixels, int weight, const QColor &color)
{
    auto *label = new QLabel(content);
    label->setWordWrap(true);
    label->setFont(settingsFont(view, pixels, weight));
    label->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
    return label;
}

QCoro::Task<void> ignoreResult(QCoro::Task<QVariant> task)
{
    co_await std::move(task);
}

// Waits in `scope` for a page or card this screen opened: the wait ends
// with the screen, the page stays where it was opened.
void followOpened(TaskScope &scope, QCoro::Task<QVariant> opened, QString event)
{
    scope.start(ignoreResult(scope.interruptible(std::move(opened))), std::move(event));
}

// What a join came to: the stored chat, or the text to show.
struct JoinOutcome
{
    // A null chat is what marks a failure; join() looks at the failure text only in that case.
    ChatThreadPtr chat;
    QString failure;
};

// The relay's join and the chat's write. Touches nothing of the screen: once
// the relay has taken the user in, the chat is stored also when the screen
// has gone meanwhile.
QCoro::Task<JoinOutcome> joinAndStore(JoinChatServices services, JoinChatScreen::GroupJoin joinGroup, OskelChatInvite invite,
                                      QString userId)
{
    // The arguments are taken by value, so they live in this coroutine's frame and stay valid
    // without the screen. The group stays empty both when the relay returns none and when the call
    // throws, and the two end in the same message.
    std::optional<OskelGroupResponse> group;
    try {
        group = co_await joinGroup(invite.chatId, invite.token, invite.title, userId);
    } catch (const OskelFreshGroupInviteRequired &) {
        // This case has a message of its own and returns straight away. Other exceptions are
        // logged and fall through to the test for an empty group.
        co_return JoinOutcome{nullptr, JoinChatScreen::freshInviteMessage()};
    } catch (const std::exception &) {
        OskelLog::debug(OskelLog::Area::Main, kTag, QStringLiteral("join failed"), QStringLiteral("network"));
    }
    if (!group)
        co_return JoinOutcome{nullptr, JoinChatScreen::failedMessage()};
    // The relay's title wins unless it is blank: " Team " from the relay gives "Team", while "  "
    // falls back to the invite's title, which may itself be absent.
    const QString relayTitle = group->title.trimmed();
    const std::optional<QString> title = relayTitle.isEmpty() ? invite.title : std::optional<QString>(relayTitle);
    ChatThreadPtr chat;
    try {
        // The shared secret goes only into the stored chat. The relay call above was given the id,
        // token, title and user id, but not the secret.
        chat = co_await services.chats.upsertChatFromInvite(NormalizedId(invite.chatId), title, invite.sharedSecret);
    } catch (const std::exception &) {
        OskelLog::debug(OskelLog::Area::Main, kTag, QStringLiteral("store failed"), QStringLiteral("state"));
    }
    // Without the chat the relay took the user in, but it could not be stored here.
    co_return JoinOutcome{chat, chat ? QString() : JoinChatScreen::failedMessage()};
}

} // namespace

// The transport is captured as a pointer and not owned, so it has to outlive the returned
// function. The captures live in the function object and not in the coroutine's frame;
// joinAndStore() therefore keeps its own copy of the function while it waits.
JoinChatScreen::GroupJoin JoinChatScreen::relayJoin(OskelHttpTransport &transport)
{
    OskelHttpTransport *relayTransport = &transport;
    return [relayTransport](QString groupId, std::optional<QString> token, std::optional<QString> title,
                 QString userId) -> QCoro::Task<std::optional<OskelGroupResponse>> {
        // A client is made for each call and lives in the coroutine's frame until the reply is in.
        OskelRelayClient client(*relayTransport);
        co_return (co_await client.joinGroup(std::move(groupId), std::move(token), std::move(title), std::move(userId)))
            .toOptional();
    };
}

// An empty `join` falls back to the relay; passing one replaces the network call and leaves the
// rest of the flow as it is.
JoinChatScreen::JoinChatScreen(JoinChatServices services, std::optional<QString> initialInvite, GroupJoin join, QWidget *parent)
    : QWidget(parent), m_services(services), m_join(join ? std::move(join) : relayJoin(services.relayTransport))
{
    setObjectName(QStringLiteral("JoinChatScreen"));
    const IdentityStore &identity = m_services.identity;
    if (!identity.isLoaded() || !identity.usernameCustom()) {
        // No named local identity: nothing here; back to the root.
        QTimer::singleShot(0, this, [this] {
            if (Navigator *navigator = ViewFrame::nearestNavigator(this))
                followOpened(m_scope, navigator->pushNamedAndRemoveAll(QStringLiteral("/")), QStringLiteral("identity gate"));
        });
        return;
    }
    build();
    const QString invite = initialInvite.value_or(QString()).trimmed();
    if (!invite.isEmpty()) {
        m_field->setPlainText(invite);
        // The field is filled at once, but the join starts a turn later, when the screen can have
        // reached the frame in which the conversation will open.
        QTimer::singleShot(0, this, [this] {
            // The constructor's parameter hides the method of the same name, hence `this->`.
            if (!m_joining)
                m_scope.start(this->join(), QStringLiteral("join"));
        });
    }
}

void JoinChatScreen::build()
{
    const OskelThemeColors theme = settingsTheme(this);
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(18, 16, 18, 16);
    column->setSpacing(10);
    column->addWidget(textLabel(QStringLiteral("Join a group"), this, 20, 700, theme.text));
    column->addWidget(textLabel(QStringLiteral("Scan a QR code or paste a group invite."), this, 14, 400, theme.textSoft));

    auto *scanButton = new QPushButton(OskelIcons::icon(QStringLiteral("qr_scanner"), theme.accent), QStringLiteral("Scan QR code"));
    scanButton->setObjectName(QStringLiteral("join-scan"));
    scanButton->setCursor(Qt::PointingHandCursor);
    scanButton->setIconSize(QSize(20, 20));
    scanButton->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2; "
                                             "border-radius: 18px; padding: 9px 18px; }")
                                  .arg(theme.accent.name(), theme.border.name()));
    connect(scanButton, &QPushButton::clicked, this, [this] { m_scope.start(scan(), QStringLiteral("scan")); });
    column->addWidget(scanButton);

    auto *fieldLabel = textLabel(QStringLiteral("Paste invite"), this, 13, 600, theme.textSoft);
    column->addWidget(fieldLabel);
    m_field = new QPlainTextEdit;
    m_field->setObjectName(QStringLiteral("join-invite-field"));
    m_field->setPlaceholderText(QStringLiteral("Paste invite"));
    m_field->setAccessibleName(QStringLiteral("Paste invite"));
    // Tab moves on to the Join button instead of typing a tab into the invite.
    m_field->setTabChangesFocus(true);
    m_field->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 14px; "
                                          "padding: 6px 8px; }")
                               .arg(theme.surfaceAlt.name(), theme.text.name(), theme.border.name()));
    // Keeps the field between two and four text lines high. With a line spacing of 16 that is 2 *
    // 16 + 28 = 60 to 4 * 16 + 28 = 92 pixels; longer text scrolls inside.
    const int line = m_field->fontMetrics().lineSpacing();
    m_field->setMinimumHeight(2 * line + 28);
    m_field->setMaximumHeight(4 * line + 28);
    fieldLabel->setBuddy(m_field);
    column->addWidget(m_field);

    m_joinButton = new QPushButton(OskelIcons::icon(QStringLiteral("lock_open"), theme.buttonText), QStringLiteral("Join"));
    m_joinButton->setObjectName(QStringLiteral("join-submit"));
    m_joinButton->setCursor(Qt::PointingHandCursor);
    m_joinButton->setIconSize(QSize(20, 20));
    m_joinButton->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 18px; min-height: 20px; "
                                               "padding: 10px 18px; } QPushButton:disabled { background: %3; }")
                                    .arg(theme.accent.name(), theme.buttonText.name(), theme.border.name()));
    connect(m_joinButton, &QPushButton::clicked, this, [this] { m_scope.start(join(), QStringLiteral("join")); });
    column->addWidget(m_joinButton);

    auto *back = new QPushButton(QStringLiteral("Back"));
    back->setObjectName(QStringLiteral("join-back"));
    back->setCursor(Qt::PointingHandCursor);
    back->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none; padding: 8px 12px; }")
                            .arg(theme.accent.name()));
    connect(back, &QPushButton::clicked, this, [this] { ViewFrame::maybePop(this); });
    column->addWidget(back, 0, Qt::AlignHCenter);

    auto *body = new SettingsPageBody({new SettingsCard({content})}, 560);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new SettingsScreenScaffold(QStringLiteral("Join Group"), body, this));
}

// m_joining is what keeps a second join out; the button only shows it.
void JoinChatScreen::setJoining(bool joining)
{
    m_joining = joining;
    if (m_joinButton) {
        m_joinButton->setEnabled(!joining);
        m_joinButton->setText(joining ? QStringLiteral("Joining...") : QStringLiteral("Join"));
    }
}

// All checks come before setJoining(true), so an early return leaves the button usable. A press
// during a running join returns silently, while empty or invalid text gets a message.
QCoro::Task<void> JoinChatScreen::join()
{
    if (m_joining || !m_field)
        co_return;
    const QString text = m_field->toPlainText().trimmed();
    if (text.isEmpty()) {
        showConversationSnack(this, emptyMessage());
        co_return;
    }
    const std::optional<OskelChatInvite> invite = OskelChatInvite::parse(text);
    // An invite can parse and still carry a blank chat id. It is refused here, because the relay
    // call, the stored chat and the route all need the id.
    if (!invite || invite->chatId.trimmed().isEmpty()) {
        showConversationSnack(this, invalidMessage());
        co_return;
    }
    setJoining(true);
    // The join runs to its end; this screen's part of it ends here when the
    // screen has gone meanwhile.
    const JoinOutcome outcome = co_await m_scope.guard(joinAndStore(m_services, m_join, *invite, m_services.identity.publicId()));
    // joinAndStore() turns standard exceptions from the relay and the store into an outcome, so
    // the button comes back after those failures too.
    setJoining(false);
    const ChatThreadPtr chat = outcome.chat;
    if (!chat) {
        showConversationSnack(this, outcome.failure);
        co_return;
    }
    const QString chatId = chat->id();
    const QString chatTitle = chat->title();
    // Captures copies of the opener and two strings, not `this`: the builder may run when this
    // screen has already been replaced.
    auto builder = [openThread = m_services.openThread, chatId, chatTitle]() -> QWidget * {
        ThreadScreenParams params;
        params.chatId = chatId;
        params.title = chatTitle;
        return openThread(params);
    };
    const QString route = QStringLiteral("/thread/") + chatId;
    if (useDesktopOverlayCards(this)) {
        // The conversation's card takes the place of the card on screen.
        followOpened(m_scope, pushOrPresentDesktopCard(this, builder, 760, RouteSettings{route, {}}), QStringLiteral("open chat"));
        co_return;
    }
    // Replaces this page, so going back from the conversation does not return to the join form.
    if (Navigator *navigator = ViewFrame::nearestNavigator(this))
        followOpened(m_scope, navigator->pushReplacement(Route{route, builder}), QStringLiteral("open chat"));
}

// Only fills the field. The user still has to press Join, which leaves a chance to look at the
// scanned text first.
QCoro::Task<void> JoinChatScreen::scan()
{
    QVariant result;
    if (useDesktopOverlayCards(this)) {
        // Over this screen's card, which stays open underneath so the text
        // lands in its field.
        ViewFrame *root = ViewFrame::root(this);
        // Prefers the layer of the root frame and takes the nearest one only where there is no
        // such frame. With neither, scanning does nothing.
        ModalLayer *layer = root ? root->modalLayer() : ViewFrame::nearestModalLayer(this);
        if (!layer)
            co_return;
        // The scan card is already open, so a second click must not stack another camera on it.
        if (layer->cardRouteName() == QStringLiteral("/join/scan"))
            co_return;
        ModalLayer::Options options;
        options.kind = ModalLayer::Kind::Card;
        options.maxWidth = 560;
        options.maxHeightFactor = kDesktopOverlayCardHeightFactor;
        options.routeName = QStringLiteral("/join/scan");
        // An alpha of 0.44 on the scale to 255 gives 112.2, rounded to 112.
        options.barrierColor = QColor(0, 0, 0, qRound(255 * 0.44));
        options.transitionMs = 240;
        options.framed = true;
        options.boxKey = QStringLiteral("desktop-overlay-card");
        options.barrierKey = QStringLiteral("desktop-overlay-barrier");
        // The wait ends with this screen, so the code below does not touch a field that has gone.
        result = co_await m_scope.interruptible(layer->open(new ChatInviteScanScreen, std::move(options)));
    } else {
        Navigator *navigator = ViewFrame::nearestNavigator(this);
        if (!navigator)
            co_return;
        result = co_await m_scope.interruptible(
            navigator->push(Route{QStringLiteral("/join/scan"), [] { return new ChatInviteScanScreen; }}));
    }
    if (!m_field)
        co_return;
    // Leaving the camera page without a code gives an empty string here, and what was already in
    // the field stays. A scanned text replaces it completely.
    const QString text = result.toString().trimmed();
    if (!text.isEmpty())
        m_field->setPlainText(text);
}
