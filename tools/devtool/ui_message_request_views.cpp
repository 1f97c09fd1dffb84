// The message request views for `oskel-devtool ui`: the chat list's tile
// (a tap pushes the request list) over fake requests and operations, or
// over the profile's own (`live`), and the contact request banner over the
// contact store.
#include "core/async/async.h"
#include "core/errors.h"
#include "core/oskel/oskel_mailbox_sync_service.h"
#include "core/oskel/oskel_message_requests.h"
#include "main/app_context.h"
#include "main/screen_factory.h"
#include "state/contacts_store.h"
#include "state/security_store.h"
#include "ui_run.h"
#include "ui_views.h"
#include "widgets/contact_request_banner.h"
#include "widgets/message_requests_tile.h"

#include <QVBoxLayout>

using DevtoolUi::UiRun;

namespace {

// The tile's page: the given requests are put in the context's list (which
// outlives every view of the run); the operations are recorded and answer
// at once, "fail" failing every one of them.
class RequestsPage : public QWidget
{
public:
    RequestsPage(UiRun &run, const Json &input)
    {
        if (input.contains("live")) {
            if (!input.at("live").is_boolean())
                throw FormatError(QStringLiteral("input member live is not a bool."));
            if (input.at("live").get<bool>()) {
                buildLive(run, input);
                return;
            }
        }
        QList<OskelMessageRequest> requests;
        if (input.contains("requests")) {
            if (!input.at("requests").is_array())
                throw FormatError(QStringLiteral("input member requests is not a list."));
            for (const Json &entry : input.at("requests")) {
                if (!entry.is_object())
                    throw FormatError(QStringLiteral("a request is not an object."));
                requests.append({{DevtoolUi::inputText(entry, "userId", QStringLiteral("peer")), DevtoolUi::inputInt(entry, "deviceId", 1)},
                                 int(DevtoolUi::inputInt(entry, "envelopeCount", 1))});
            }
        }
        ValueNotifier<QList<OskelMessageRequest>> *list = &run.context().oskelMessageRequests().requestsNotifier();
        list->setValue(requests);
        // The application as unlocked unless told otherwise (a fresh
        // profile starts locked until its PIN is set).
        run.context().securityStore().lockedNotifier().setValue(DevtoolUi::inputText(input, "locked", QStringLiteral("no")) == QLatin1String("yes"));
        const bool failing = DevtoolUi::inputText(input, "answer", QStringLiteral("ok")) == QLatin1String("fail");
        const QString mailbox = DevtoolUi::inputText(input, "mailboxId", QStringLiteral("mailbox-1"));
        UiRun *r = &run;
        auto removeSender = [list](const OskelAddress &sender) {
            QList<OskelMessageRequest> left = list->value();
            left.removeIf([&sender](const OskelMessageRequest &request) {
                return request.sender.userId == sender.userId && request.sender.deviceId == sender.deviceId;
            });
            list->setValue(left);
        };
        MessageRequestServices services;
        services.requests = list;
        services.security = &run.context().securityStore();
        services.contacts = &run.context().contactsStore();
        services.localAddress = []() -> std::optional<OskelAddress> { return OskelAddress{QStringLiteral("local-user"), 1}; };
        services.deviceMailboxId = [mailbox] { return mailbox; };
        services.lookup = [r, failing](OskelAddress sender) -> QCoro::Task<OskelDeviceIdentity> {
            r->recordCallback(QStringLiteral("lookup"), Json::array({sender.userId.toStdString(), sender.deviceId}));
            if (failing)
                throw StateError(QStringLiteral("The contact directory is unavailable."));
            co_return OskelDeviceIdentity{sender, 1, QString()};
        };
        services.approve = [r, removeSender](OskelDeviceIdentity identity, OskelAddress) -> QCoro::Task<void> {
            r->recordCallback(QStringLiteral("approve"), Json::array({identity.address.userId.toStdString(), identity.address.deviceId}));
            removeSender(identity.address);
            co_return;
        };
        services.decline = [r, failing, removeSender](OskelAddress, QString, OskelAddress sender) -> QCoro::Task<void> {
            r->recordCallback(QStringLiteral("decline"), Json::array({sender.userId.toStdString(), sender.deviceId}));
            if (failing)
                throw StateError(QStringLiteral("Request could not be saved."));
            removeSender(sender);
            co_return;
        };
        services.refreshForUser = [r]() -> QCoro::Task<void> {
            r->recordCallback(QStringLiteral("refreshForUser"));
            co_return;
        };
        addTile(std::move(services));
    }
    ~RequestsPage() override
    {
        // A live page's mailbox sync stops polling with the page.
        if (m_sync)
            m_sync->pause();
    }

private:
    // The profile's own requests and operations, as the chat list has them:
    // the relay directory, the trust store, the mailbox sync, the lock as
    // the profile keeps it. The mailbox sync starts as the root application
    // starts it; its first pass publishes the pending requests.
    void buildLive(UiRun &run, const Json &input)
    {
        for (const char *member : {"requests", "answer", "mailboxId", "locked"}) {
            if (input.contains(member))
                throw ArgumentError(QStringLiteral("input member %1 does not go with live.").arg(QString::fromLatin1(member)));
        }
        m_sync = &run.context().oskelMailboxSyncService();
        Async::startLogged(m_sync->init(), QStringLiteral("Devtool"), QStringLiteral("mailbox_start"));
        addTile(MessageRequestServices::fromContext(run.context()));
    }
    void addTile(MessageRequestServices services)
    {
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(16, 16, 16, 16);
        column->addWidget(new MessageRequestsTile(std::move(services), this));
        column->addStretch(1);
    }

    OskelMailboxSyncService *m_sync = nullptr;
};

const DevtoolUi::ViewRegistration messageRequestsTile({
    .name = QStringLiteral("MessageRequestsTile"),
    .inputs = {QStringLiteral("requests"), QStringLiteral("answer"), QStringLiteral("mailboxId"), QStringLiteral("locked"),
               QStringLiteral("live")},
    .page = [](UiRun &run, const Json &input) -> QWidget * { return new RequestsPage(run, input); },
    .open = {},
    .root = {},
});

const DevtoolUi::ViewRegistration contactRequestBanner({
    .name = QStringLiteral("ContactRequestBanner"),
    .inputs = {QStringLiteral("contactId"), QStringLiteral("name")},
    .page = [](UiRun &run, const Json &input) -> QWidget * {
        auto *page = new QWidget;
        auto *column = new QVBoxLayout(page);
        column->setContentsMargins(16, 16, 16, 16);
        auto *banner = new ContactRequestBanner(run.context().contactsStore(), DevtoolUi::inputText(input, "contactId", QString()),
                                                DevtoolUi::inputText(input, "name", QString()), {}, page);
        banner->setContactLinkBuilder([screens = ScreenFactory(run.context())](QString link) { return screens.contactLinkScreen(link); });
        column->addWidget(banner);
        column->addStretch(1);
        return page;
    },
    .open = {},
    .root = {},
});

} // namespace
