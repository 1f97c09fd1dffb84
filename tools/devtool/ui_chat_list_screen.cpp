// The chat list screen, the drawer and the update notice for `oskel-devtool ui`.
#include "core/errors.h"
#include "main/screen_factory.h"
#include "screens/chat_list/chat_list_services.h"
#include "main/app_context.h"
#include "platform/app_lifecycle.h"
#include "screens/chat_list/my_chats_screen.h"
#include "screens/drawer/oskel_drawer.h"
#include "state/stand_ins/app_update_service.h"
#include "ui_run.h"
#include "ui_views.h"
#include "widgets/windows_update_notice.h"

#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>

using DevtoolUi::UiRun;

namespace {

// The lookup keeps "not found" apart and throws. Calling value() on the table would return a
// default state and hide a misspelled name.
AppUpdateCheckState stateNamed(const QString &name)
{
    static const QHash<QString, AppUpdateCheckState> states{
        {QStringLiteral("storeManaged"), AppUpdateCheckState::StoreManaged},
        {QStringLiteral("updateAvailable"), AppUpdateCheckState::UpdateAvailable},
        {QStringLiteral("devNewer"), AppUpdateCheckState::DevNewer},
        {QStringLiteral("current"), AppUpdateCheckState::Current},
        {QStringLiteral("metadataInvalid"), AppUpdateCheckState::MetadataInvalid},
        {QStringLiteral("checkFailed"), AppUpdateCheckState::CheckFailed},
    };
    const auto found = states.constFind(name);
    if (found == states.constEnd())
        throw FormatError(QStringLiteral("unknown update state."));
    return *found;
}

// A status in the form the view's input takes it.
Json statusJson(const AppUpdateStatus &status)
{
    // The reverse of the table in stateNamed(). A new state has to go into both, or it would be
    // accepted as input and then recorded with an empty name.
    static const QHash<AppUpdateCheckState, QString> names{
        {AppUpdateCheckState::StoreManaged, QStringLiteral("storeManaged")},
        {AppUpdateCheckState::UpdateAvailable, QStringLiteral("updateAvailable")},
        {AppUpdateCheckState::DevNewer, QStringLiteral("devNewer")},
        {AppUpdateCheckState::Current, QStringLiteral("current")},
        {AppUpdateCheckState::MetadataInvalid, QStringLiteral("metadataInvalid")},
        {AppUpdateCheckState::CheckFailed, QStringLiteral("checkFailed")},
    };
    Json out = Json::object();
    out["state"] = JsonCodec::str(names.value(status.state));
    out["latestVersionLabel"] = JsonCodec::str(status.latestVersionLabel);
    return out;
}

// Answers the given statuses in turn, the last one repeating.
class ScriptedUpdates : public AppUpdateService
{
public:
    explicit ScriptedUpdates(QList<AppUpdateStatus> answers) : m_answers(std::move(answers)) { }
    QCoro::Task<AppUpdateStatus> checkForUpdates() override
    {
        // An empty script still gives an answer, a default-constructed status, because first()
        // must not be called on an empty list.
        if (m_answers.isEmpty())
            co_return AppUpdateStatus{};
        // Each call takes the front answer while more than one is left. Given updateAvailable and
        // current, the first check returns updateAvailable and all later ones return current.
        co_return m_answers.size() > 1 ? m_answers.takeFirst() : m_answers.first();
    }

private:
    QList<AppUpdateStatus> m_answers;
};

// A page that owns the fake service its notice asks.
class NoticePage : public QWidget
{
public:
    // The answers move into m_updates in the initializer list, so the service is filled before the
    // body hands it to the notice.
    explicit NoticePage(UiRun &run, QList<AppUpdateStatus> answers) : m_updates(std::move(answers))
    {
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        auto *sample = new QLabel(QStringLiteral("Sample page"));
        sample->setAlignment(Qt::AlignCenter);
        UiRun *runPtr = &run;
        // Opening an update is only recorded. The status is written with the same member names as
        // an entry of the statuses input, so a recorded one can be compared with what was given.
        column->addWidget(new WindowsUpdateNotice(
            sample, [runPtr](const AppUpdateStatus &status) {
                runPtr->recordCallback(QStringLiteral("onOpenUpdate"), Json::array({statusJson(status)}));
            }, m_updates,
            run.context().appLifecycle(), Clock::instance()));
    }

private:
    ScriptedUpdates m_updates;
};

const DevtoolUi::ViewRegistration myChatsScreen({
    .name = QStringLiteral("MyChatsScreen"),
    .inputs = {QStringLiteral("archived")},
    .page = [](UiRun &run, const Json &input) -> QWidget * {
        // Only the JSON value true switches the view. False, null or the text "true" leave the
        // screen as it was built, without an error.
        auto *screen = new MyChatsScreen(ScreenFactory(run.context()).chatListServices());
        // {archived: true} opens the archived view (its switch is a popup menu).
        if (input.contains("archived") && input.at("archived") == Json(true))
            screen->toggleArchived();
        return screen;
    },
    .open = {},
    .root = {},
});

// The drawer opens over a page, so the builder returns an empty widget for it to open on.
const DevtoolUi::ViewRegistration oskelDrawer({
    .name = QStringLiteral("OskelDrawer"),
    .inputs = {},
    .page = [](UiRun &run, const Json &) -> QWidget * {
        auto *page = new QWidget;
        AppContext *context = &run.context();
        // A delay of 0 runs this from the event loop, after the builder has returned the page to
        // its caller. The page is also the timer's context object, so nothing runs if it is
        // deleted first. The captured context must still be valid at that moment.
        QTimer::singleShot(0, page, [page, context] { OskelDrawer::open(ScreenFactory(*context).drawerServices(), page, QStringLiteral("/")); });
        return page;
    },
    .open = {},
    .root = {},
});

const DevtoolUi::ViewRegistration windowsUpdateNotice({
    .name = QStringLiteral("WindowsUpdateNotice"),
    .inputs = {QStringLiteral("statuses")},
    .page = [](UiRun &run, const Json &input) -> QWidget * {
        // Stays empty without the statuses member, and ScriptedUpdates then answers with its
        // default status.
        QList<AppUpdateStatus> answers;
        if (input.contains("statuses")) {
            if (!input.at("statuses").is_array())
                throw FormatError(QStringLiteral("input member statuses is not a list."));
            for (const Json &entry : input.at("statuses")) {
                if (!entry.is_object())
                    throw FormatError(QStringLiteral("a status is not an object."));
                // The order is kept because it is the order in which the checks are answered. An
                // entry without a state counts as current, and an unknown state throws before any
                // widget is made.
                answers.append({stateNamed(DevtoolUi::inputText(entry, "state", QStringLiteral("current"))),
                                DevtoolUi::inputText(entry, "latestVersionLabel", QString())});
            }
        }
        return new NoticePage(run, std::move(answers));
    },
    .open = {},
    .root = {},
});

} // namespace
