/*
 * Lets the user mute or unmute one chat, and saves the choice in the push store. Each row of the
 * sheet closes it with a short key, which comes back as the awaited answer. chatMuteEnd turns that
 * key into an end time, while a custom choice asks for a date and then a time. The flow suspends
 * at the sheet and at both pickers, so it checks after each that the view still exists. The
 * closing snack bar reads the store again, so it tells the state after the save rather than the
 * choice.
 */
#include "widgets/chat_mute_options.h"

#include "core/async/async.h"
#include "core/async/clock.h"
#include "core/log.h"
#include "widgets/kit/modal_layer.h"
#include "widgets/kit/view_frame.h"
#include "state/stand_ins/push_store.h"
#include "widgets/date_time_pickers.h"
#include "widgets/settings_sections.h"

#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QVBoxLayout>

namespace {

Timestamp timestampOf(const QDateTime &time)
{
    return Timestamp::fromMillis(time.toMSecsSinceEpoch());
}

// Does nothing for a null view or one without a modal layer, so a caller can pass a view that went
// away during a save.
void showSnack(QWidget *view, const QString &text)
{
    ModalLayer *layer = view ? ViewFrame::nearestModalLayer(view) : nullptr;
    if (!layer)
        return;
    layer->postSnackBar(text, 4000);
}

// Reads the mute state once, while the sheet is built; an open sheet does not follow later
// changes.
QWidget *muteSheet(const PushStore &push, const QString &chatId)
{
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("chat-mute-sheet"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(10);
    auto *title = new QLabel(QStringLiteral("Mute notifications"), content);
    title->setObjectName(QStringLiteral("chat-mute-title"));
    title->setFont(settingsFont(content, 17, 600));
    auto *subtitle = new QLabel(chatMuteDescription(push, chatId), content);
    subtitle->setObjectName(QStringLiteral("chat-mute-description"));
    subtitle->setWordWrap(true);
    subtitle->setFont(settingsFont(content, 13, 400));
    column->addWidget(title);
    column->addWidget(subtitle);

    struct Row
    {
        const char *key;
        const char *icon;
        QString text;
    };
    QList<Row> rows;
    // Offered only for a muted chat. The key "off" has no end time and is saved at last as
    // setMuted(chatId, false).
    if (push.isMuted(chatId))
        rows.append({"off", "bell", QStringLiteral("Turn notifications on")});
    rows.append({"hour", "timer", QStringLiteral("For 1 hour")});
    rows.append({"overnight", "timer", QStringLiteral("Until tomorrow morning (8 AM)")});
    rows.append({"custom", "timer", QStringLiteral("Choose a date and time")});
    rows.append({"forever", "close", QStringLiteral("Until I turn them back on")});
    QList<QWidget *> tiles;
    for (const Row &row : rows) {
        const QString key = QString::fromLatin1(row.key);
        // The key is copied into the callback, because `row` is gone once the loop ends.
        tiles.append(new SettingsTile(QString::fromLatin1(row.icon), row.text, QString(),
                                      [content, key] { ViewFrame::maybePop(content, key); }, nullptr,
                                      QStringLiteral("chat-mute-") + key));
    }
    column->addWidget(new SettingsCard(tiles));
    return content;
}

} // namespace

std::optional<QDateTime> chatMuteEnd(const QString &choice, const QDateTime &now)
{
    // Local time first, so that "tomorrow" means the user's own calendar day.
    const QDateTime local = now.toLocalTime();
    if (choice == QLatin1String("hour"))
        return local.addSecs(3600);
    // Always the next date, also after midnight: Monday 23:30 gives Tuesday 08:00, but Tuesday
    // 01:00 gives Wednesday 08:00, 31 hours later when no clock change falls between.
    if (choice == QLatin1String("overnight"))
        return QDateTime(local.date().addDays(1), QTime(8, 0), Qt::LocalTime);
    // "off", "custom" and "forever" all end here; the caller tells them apart.
    return std::nullopt;
}

QDateTime chatMuteLocalNow()
{
    return QDateTime::fromMSecsSinceEpoch(Clock::instance().now().millis(), Qt::LocalTime);
}

QString chatMuteDescription(const PushStore &push, const QString &chatId)
{
    if (!push.isMuted(chatId))
        return QStringLiteral("Notifications are on");
    // A muted chat without an end time stays muted until the user turns it back on.
    const std::optional<Timestamp> until = push.mutedUntil(chatId);
    if (!until)
        return QStringLiteral("Muted until you turn notifications back on");
    const QDateTime end = QDateTime::fromMSecsSinceEpoch(until->millis(), Qt::LocalTime);
    // A fixed locale keeps day and month names in English like the text around them, as in "Muted
    // until Tue, Mar 4, 8:00 AM".
    const QLocale locale(QLocale::English, QLocale::UnitedStates);
    return QStringLiteral("Muted until ") + locale.toString(end, QStringLiteral("ddd, MMM d")) + QStringLiteral(", ")
        + locale.toString(end, QStringLiteral("h:mm AP"));
}

// `push` is held by reference across every suspension, so the store must outlive the flow;
// `chatId` is a copy for the same reason.
QCoro::Task<void> showChatMuteOptions(QWidget *context, PushStore &push, QString chatId)
{
    QPointer<QWidget> view(context);
    ModalLayer *layer = context ? ViewFrame::nearestModalLayer(context) : nullptr;
    if (!layer)
        co_return;
    const QVariant answer = co_await layer->showSheet(muteSheet(push, chatId), true, 0.9);
    // An invalid answer means the sheet closed without a choice, so nothing is saved.
    if (!answer.isValid() || !view)
        co_return;
    const QString choice = answer.toString();
    const QDateTime now = chatMuteLocalNow();
    std::optional<QDateTime> end = chatMuteEnd(choice, now);
    if (choice == QLatin1String("custom")) {
        const QDate today = now.date();
        const std::optional<QDate> day = co_await DateTimePickers::pickDate(view, today, today.addYears(5), today);
        if (!day || !view)
            co_return;
        // Suggests one hour from now with the seconds dropped: 14:20:45 offers 15:20.
        const QTime start = now.addSecs(3600).time();
        const std::optional<QTime> time = co_await DateTimePickers::pickTime(view, QTime(start.hour(), start.minute()));
        if (!time || !view)
            co_return;
        end = QDateTime(*day, QTime(time->hour(), time->minute()), Qt::LocalTime);
        // Today can be picked with a time already past. The clock is read again because the
        // pickers may have stayed open for a while; an end equal to now is refused too.
        if (*end <= chatMuteLocalNow()) {
            showSnack(view, QStringLiteral("Choose a time in the future."));
            co_return;
        }
    }
    try {
        // A custom choice has its end by now, so without an end only "forever" (true) and "off"
        // (false) are left.
        if (end)
            co_await push.setMutedUntil(chatId, timestampOf(*end));
        else
            co_await push.setMuted(chatId, choice == QLatin1String("forever"));
    } catch (const std::exception &) {
        OskelLog::debug(OskelLog::Area::Main, QStringLiteral("ChatMute"), QStringLiteral("save failed"), QStringLiteral("state"));
        showSnack(view, QStringLiteral("Could not save the notification setting. Try again."));
        co_return;
    }
    showSnack(view, chatMuteDescription(push, chatId));
}
