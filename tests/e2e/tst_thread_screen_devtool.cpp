/*
 * Drives the conversation view through the devtool's `ui` command and checks the trees, pictures
 * and callbacks it answers with. Tests that need a chat seed it from seedJson(), whose message ids
 * come back inside widget keys such as `message-row-m1`, so seed and expectations have to change
 * together. A script's steps run in order; a `dump` step keeps the tree of that moment under a
 * name, and the tests read those trees afterwards beside `final`. Stored state carries over only
 * between runs on the same home, which the draft test uses by opening the conversation twice.
 */
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

using TestSupport::DevtoolHome;

namespace {

// The history's rows and the screen's frame (header, capture switch) are
// built by the conversation screen's other parts; their checks below run
// once those are in.
constexpr bool kScreenBuilt = true;

// The entries with `key` in a tree, in paint order.
QList<const Json *> entries(const Json &tree, const QString &key)
{
    // The pointers lead into `tree`, so the answer it belongs to must stay alive and unchanged
    // while they are used.
    QList<const Json *> found;
    for (const Json &w : tree.at("widgets")) {
        // A key need not be text, and such a widget is passed over. The member itself must exist,
        // since at() throws without it.
        if (w.at("key").is_string() && JsonCodec::toQString(w.at("key")) == key)
            found.append(&w);
    }
    return found;
}

// When a key occurs more than once this picks the last one painted, which lies on top of the
// others. It is null when the key is absent, and the tests use that to show that something is not
// on the screen.
const Json *entry(const Json &tree, const QString &key)
{
    const QList<const Json *> found = entries(tree, key);
    return found.isEmpty() ? nullptr : found.last();
}

// An absent entry, a text that is not a string and an empty text all give an empty string, so a
// check for empty text does not show that the entry exists.
QString text(const Json *w)
{
    return w && w->at("text").is_string() ? JsonCodec::toQString(w->at("text")) : QString();
}

// Reads left, top, width and height in that order. It follows the pointer without a test, so the
// entry must have been found.
QRect rectOf(const Json *w)
{
    const Json &r = w->at("rect");
    return QRect(r.at(0).get<int>(), r.at(1).get<int>(), r.at(2).get<int>(), r.at(3).get<int>());
}

// Copies a picture to OSKEL_RENDER_DIR when it is set, to be looked at.
void keep(const QString &png, const QString &name)
{
    // An unset variable and an empty one both read as empty, and then nothing is copied.
    const QString dir = qEnvironmentVariable("OSKEL_RENDER_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    const QString target = QDir(dir).filePath(name);
    // QFile::copy() does not overwrite, so a picture left by an earlier run has to go first or the
    // copy below would fail.
    QFile::remove(target);
    QVERIFY(QFile::copy(png, target));
}

// A direct chat with Ana: her question, forty lines of chat, then an own
// reply quoting the question and a last message of one emoji.
QByteArray seedJson()
{
    Json messages = Json::array();
    // Appends a text message and returns a pointer to it so that the caller can add members. The
    // pointer is good only until the next call, because a growing array may move its elements.
    const auto add = [&messages](const QString &id, const QString &sender, const QString &body, int minute) {
        Json message = Json::object();
        message["id"] = JsonCodec::str(id);
        message["chatId"] = "direct:ana";
        message["senderId"] = JsonCodec::str(sender);
        message["body"] = JsonCodec::str(body);
        // Minutes count from 08:00 and carry into the hour: 50 gives 08:50, and 75 would give
        // 09:15.
        message["createdAt"] = JsonCodec::str(QStringLiteral("2026-06-15T%1:%2:00.000Z")
                                                  .arg(8 + minute / 60, 2, 10, QLatin1Char('0'))
                                                  .arg(minute % 60, 2, 10, QLatin1Char('0')));
        messages.push_back(std::move(message));
        return &messages.back();
    };
    add(QStringLiteral("m1"), QStringLiteral("u-ana"), QStringLiteral("Are we still on for tonight?"), 0);
    // Even numbers come from Ana and odd ones from the local user, at minutes 1 to 40, which keeps
    // the times rising up to the reply at 50. The length matters too: these lines push m1 out of
    // view, so that tapping the quote has somewhere to go.
    for (int i = 0; i < 40; ++i)
        add(QStringLiteral("f%1").arg(i), i % 2 ? QStringLiteral("local") : QStringLiteral("u-ana"),
            QStringLiteral("Line %1 of the afternoon's chat").arg(i), 1 + i);
    // The quote carries its own copy of the text of m1, so it can be shown while that message is
    // out of view.
    Json *reply = add(QStringLiteral("reply"), QStringLiteral("local"), QStringLiteral("Yes, at eight."), 50);
    (*reply)["replyTo"] = Json{{"messageId", "m1"}, {"senderId", "u-ana"}, {"type", "text"},
                               {"previewText", "Are we still on for tonight?"}};
    add(QStringLiteral("last"), QStringLiteral("u-ana"), QStringLiteral("😀"), 51);

    Json seed = Json::object();
    // The contact's name differs from the chat's title, `Ana`, so a test can tell which of the two
    // a view displays.
    seed["contacts"] = Json::array({Json{{"id", "ana"}, {"displayName", "Ana Lopez"}}});
    seed["chats"] = Json::array({Json{{"id", "direct:ana"}, {"title", "Ana"}, {"createdAt", "2026-06-14T10:00:00.000Z"},
                                      {"contactId", "ana"}}});
    seed["messages"] = std::move(messages);
    return JsonCodec::encode(seed);
}

// writesPictures() inserts a member right after the opening brace, so this must begin with the
// brace and hold at least one member.
const QString kDirectInput = QStringLiteral(R"({"chatId": "direct:ana", "title": "Ana", "contactId": "ana"})");

} // namespace

// A test makes its own home and does not rely on another having run. A function ending in `_data`
// supplies the rows for the test it is named after, which runs once per row. Scripted tests print
// the whole answer when the exit code is wrong, since that is where a failed step would show.
class TstThreadScreenDevtool : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Passes the seven members together, then a second input where the optional ones are null or
    // left out. Nothing is seeded, so the view must also open on a chat that the store does not
    // hold.
    void registeredWithTheSevenParameters()
    {
        DevtoolHome home;
        auto [listed, list] = home.run({QStringLiteral("ui"), QStringLiteral("--list")});
        QCOMPARE(listed, 0);
        // The quotes are part of the search, so a longer name that merely contains this one does
        // not match.
        QVERIFY(JsonCodec::encode(list.at("views")).contains("\"ThreadScreen\""));

        auto [code, out] = home.run(
            {QStringLiteral("ui"), QStringLiteral("ThreadScreen"), QStringLiteral("--input"),
             QStringLiteral(R"({"chatId": "direct:ana", "title": "Ana", "contactId": "ana", "embedded": false,
                               "initialQuery": "eight", "initialSenderId": "u-ana",
                               "initialDateRange": {"start": "2026-06-01", "end": "2026-06-15"}})")});
        QCOMPARE(code, 0);
        QVERIFY(entry(out.at("final"), QStringLiteral("ThreadScreen")));
        QVERIFY(entry(out.at("final"), QStringLiteral("message-history")));
        // Optional parameters may be null.
        auto [nulls, nullOut] = home.run(
            {QStringLiteral("ui"), QStringLiteral("ThreadScreen"), QStringLiteral("--input"),
             QStringLiteral(R"({"chatId": "group-1", "contactId": null, "initialQuery": null, "initialSenderId": null,
                               "initialDateRange": null})")});
        QCOMPARE(nulls, 0);
    }

    // The rows fall into two kinds. An unknown member or an absent or blank chat id is an
    // ArgumentError, while a value of the wrong type or an unusable date range is a
    // FormatException.
    void refusesMalformedInput_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("type");
        QTest::newRow("unknown member") << R"({"chatId": "c", "chat": "c"})" << "ArgumentError";
        QTest::newRow("no chat id") << R"({"title": "Ana"})" << "ArgumentError";
        // Spaces alone count as no chat id, although the value is text and not empty.
        QTest::newRow("blank chat id") << R"({"chatId": "  "})" << "ArgumentError";
        QTest::newRow("chat id not text") << R"({"chatId": 7})" << "FormatException";
        QTest::newRow("embedded not a flag") << R"({"chatId": "c", "embedded": "yes"})" << "FormatException";
        QTest::newRow("contact id not text") << R"({"chatId": "c", "contactId": 5})" << "FormatException";
        QTest::newRow("range as text") << R"({"chatId": "c", "initialDateRange": "2026-06-01"})" << "FormatException";
        QTest::newRow("range without end") << R"({"chatId": "c", "initialDateRange": {"start": "2026-06-01"}})"
                                           << "FormatException";
        // The start has the form of a date but names a thirteenth month, so checking the pattern
        // alone would let it through.
        QTest::newRow("range with no date")
            << R"({"chatId": "c", "initialDateRange": {"start": "2026-13-01", "end": "2026-06-15"}})" << "FormatException";
        // Both dates are valid by themselves; it is their order that is refused.
        QTest::newRow("range backwards")
            << R"({"chatId": "c", "initialDateRange": {"start": "2026-06-15", "end": "2026-06-01"}})" << "FormatException";
    }
    void refusesMalformedInput()
    {
        QFETCH(QString, input);
        QFETCH(QString, type);
        DevtoolHome home;
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("ThreadScreen"), QStringLiteral("--input"), input});
        QCOMPARE(code, 1);
        // Only the kind of error is compared, so the wording of its message can change without
        // touching these rows.
        QCOMPARE(out.at("type"), Json(type.toStdString()));
    }

    // A page, and embedded on both sides of the width where the content
    // stops growing.
    void writesPictures_data()
    {
        QTest::addColumn<QString>("size");
        QTest::addColumn<bool>("embedded");
        QTest::newRow("page") << "420x800" << false;
        QTest::newRow("embedded 839") << "839x700" << true;
        QTest::newRow("embedded 840") << "840x700" << true;
    }
    void writesPictures()
    {
        QFETCH(QString, size);
        QFETCH(bool, embedded);
        DevtoolHome home;
        QCOMPARE(home.run({QStringLiteral("seed")}, seedJson()).first, 0);
        QTemporaryDir dir;
        const QString png = dir.filePath(QStringLiteral("thread.png"));
        QString input = kDirectInput;
        // For an embedded row the input becomes `{"embedded": true, "chatId": ...`; for the page
        // an empty string is inserted and the input stays as it was.
        input.insert(1, embedded ? QStringLiteral(R"("embedded": true, )") : QString());
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("ThreadScreen"), QStringLiteral("--size"), size,
                                     QStringLiteral("--now"), QStringLiteral("2026-06-15T12:00:00.000Z"),
                                     QStringLiteral("--input"), input, QStringLiteral("--png"), png});
        QCOMPARE(code, 0);
        const QStringList wh = size.split(QLatin1Char('x'));
        // `420x800` splits into 420 and 800, and the picture must have exactly that many pixels. A
        // missing or unreadable file loads as an empty image and fails here as well.
        QCOMPARE(QImage(png).size(), QSize(wh.at(0).toInt(), wh.at(1).toInt()));
        // The row's name becomes part of the file name, with its spaces replaced: `embedded 839`
        // ends in `embedded-839.png`.
        keep(png, QStringLiteral("thread-screen-devtool-%1.png").arg(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-')));
    }

    // Typed into the composer and sent with Enter: the trimmed text becomes
    // a row held for undo and the field empties; undone, the text comes
    // back into the field, and it is the chat's draft when the conversation
    // opens again.
    void composerSendsUndoesAndKeepsTheDraft()
    {
        DevtoolHome home;
        Json seed = JsonCodec::decode(seedJson());
        // The seed switches the undo hold on, as the script waits for the undo button after
        // sending.
        seed["undoSend"] = true;
        QCOMPARE(home.run({QStringLiteral("seed")}, JsonCodec::encode(seed)).first, 0);
        QTemporaryDir dir;
        // After Return the script waits for two things before it dumps: the voice button, which is
        // back once the field is empty, and the undo button, which belongs to the held message.
        // After the undo it waits for the send button, which shows that the field has text again.
        const Json steps = Json::array({
            Json{{"type", Json::array({"composer-field", "  Running late  "})}},
            Json{{"dump", "typed"}},
            Json{{"key", Json::array({"composer-field", "Return"})}},
            Json{{"waitFor", Json::array({"composer-voice", 5000})}},
            Json{{"waitFor", Json::array({"undo-send-button", 5000})}},
            Json{{"dump", "sent"}},
            Json{{"click", "undo-send-button"}},
            Json{{"waitFor", Json::array({"composer-send", 5000})}},
            Json{{"dump", "undone"}},
        });
        // Both runs share these arguments, so the second opens the same chat in the same home,
        // only without a script.
        const QStringList args{QStringLiteral("ui"), QStringLiteral("ThreadScreen"), QStringLiteral("--size"),
                               QStringLiteral("420x800"), QStringLiteral("--now"), QStringLiteral("2026-06-15T12:00:00.000Z"),
                               QStringLiteral("--input"), kDirectInput};
        auto [code, out] = home.run(args + QStringList{QStringLiteral("--script"), TestSupport::writeUiScript(dir, steps)});
        QVERIFY2(code == 0, out.dump().c_str());

        // The rows showing a text, by their keys.
        const auto rowsWith = [](const Json &tree, const QString &body) {
            int rows = 0;
            for (const Json &w : tree.at("widgets")) {
                const QString key = w.at("key").is_string() ? JsonCodec::toQString(w.at("key")) : QString();
                // The key's prefix keeps the composer field out of the count, as it can hold the
                // very same text.
                rows += key.startsWith(QLatin1String("message-body-")) && text(&w) == body ? 1 : 0;
            }
            return rows;
        };
        const Json &typed = out.at("dumps").at("typed");
        // The field still shows the spaces as typed; they are trimmed on sending, and the text
        // that the undo brings back is the trimmed one.
        QCOMPARE(text(entry(typed, QStringLiteral("composer-field"))), QStringLiteral("  Running late  "));
        QCOMPARE(text(entry(typed, QStringLiteral("composer-send"))), QStringLiteral("Send"));
        // Send and voice take turns: while there is text to send, the voice button is not in the
        // tree.
        QVERIFY(!entry(typed, QStringLiteral("composer-voice")));
        const Json &sent = out.at("dumps").at("sent");
        QCOMPARE(text(entry(sent, QStringLiteral("composer-field"))), QString());
        QCOMPARE(rowsWith(sent, QStringLiteral("Running late")), 1);
        const Json &undone = out.at("dumps").at("undone");
        QCOMPARE(text(entry(undone, QStringLiteral("composer-field"))), QStringLiteral("Running late"));
        // Undoing must take the row away as well as restore the text, or the message would be
        // there twice.
        QCOMPARE(rowsWith(undone, QStringLiteral("Running late")), 0);

        auto [again, reopened] = home.run(args);
        QCOMPARE(again, 0);
        // Nothing was typed in this run, so the text can come only from what the first run stored.
        QCOMPARE(text(entry(reopened.at("final"), QStringLiteral("composer-field"))), QStringLiteral("Running late"));
    }

    // Each row in view is an entry keyed by its message, with the texts it
    // shows inside it; a tapped quote brings its message into view and
    // highlights it; a long press and a secondary click ask for the
    // message's actions; the capture switch follows the setting.
    void historyRowsTheirPartsAndGestures()
    {
        if (!kScreenBuilt)
            QSKIP("waits on the history rows and the screen's frame");
        DevtoolHome home;
        QCOMPARE(home.run({QStringLiteral("seed")}, seedJson()).first, 0);
        QTemporaryDir dir;
        const QString png = dir.filePath(QStringLiteral("jumped.png"));
        // The dump and the picture are taken 400 ms after the quote is tapped, and the two
        // gestures follow another 3200 ms later. The gestures aim at m1, which is out of view at
        // the start, so they also depend on the jump having worked.
        const Json steps = Json::array({
            Json{{"dump", "opened"}},
            Json{{"click", "message-quote-text-reply"}},
            Json{{"advanceMs", 400}},
            Json{{"dump", "jumped"}},
            Json{{"png", png.toStdString()}},
            Json{{"advanceMs", 3200}},
            // The jumped-to message is in view.
            Json{{"longPress", "message-row-m1"}},
            Json{{"secondaryClick", "message-row-m1"}},
        });
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("ThreadScreen"), QStringLiteral("--size"),
                                     QStringLiteral("420x800"), QStringLiteral("--now"),
                                     QStringLiteral("2026-06-15T12:00:00.000Z"), QStringLiteral("--input"), kDirectInput,
                                     QStringLiteral("--script"), TestSupport::writeUiScript(dir, steps)});
        QVERIFY2(code == 0, out.dump().c_str());

        // Opened at the end: the newest rows, each with its parts inside it.
        const Json &opened = out.at("dumps").at("opened");
        for (const QString &id : {QStringLiteral("reply"), QStringLiteral("last")}) {
            const Json *row = entry(opened, QStringLiteral("message-row-") + id);
            QVERIFY2(row, qPrintable(id));
            const Json *body = entry(opened, QStringLiteral("message-body-") + id);
            QVERIFY2(body, qPrintable(id));
            // The tree is a flat list without parents, so lying within the row's rectangle is what
            // shows that the text belongs to that row.
            QVERIFY(rectOf(row).contains(rectOf(body)));
        }
        QCOMPARE(text(entry(opened, QStringLiteral("message-body-reply"))), QStringLiteral("Yes, at eight."));
        QCOMPARE(text(entry(opened, QStringLiteral("message-body-last"))), QStringLiteral("😀"));
        QCOMPARE(text(entry(opened, QStringLiteral("message-quote-text-reply"))), QStringLiteral("Are we still on for tonight?"));
        QVERIFY(!text(entry(opened, QStringLiteral("message-time-last"))).isEmpty());
        // Rows out of view are not in the tree. This has to hold before the tap, or finding m1
        // afterwards would prove nothing.
        QVERIFY(!entry(opened, QStringLiteral("message-row-m1")));

        // The quote's message came into view, highlighted.
        const Json &jumped = out.at("dumps").at("jumped");
        QVERIFY(entry(jumped, QStringLiteral("message-row-m1")));
        QCOMPARE(text(entry(jumped, QStringLiteral("message-body-m1"))), QStringLiteral("Are we still on for tonight?"));
        QVERIFY(QFile::exists(png));
        keep(png, QStringLiteral("thread-screen-devtool-jumped.png"));

        const QByteArray callbacks = JsonCodec::encode(out.at("callbacks"));
        // The search runs on the encoded text, so the callback's name and the message id must
        // stand side by side exactly as written here.
        QVERIFY2(callbacks.contains(R"(["quoteTapped","m1"])"), callbacks.constData());
        QVERIFY2(callbacks.contains(R"(["highlighted","m1"])"), callbacks.constData());
        // One request comes from the long press and one from the secondary click; a lost gesture
        // or one that reports twice changes the count.
        QCOMPARE(callbacks.count(R"(["actionsRequested","m1"])"), 2);

        // Screenshots are allowed by default: capture stays allowed, set once
        // as the screen opens.
        const Json &platform = out.at("final").at("platform");
        // The list also holds items of other kinds, which are passed over. Counting catches a
        // switch that was never set as well as one set again later.
        int switches = 0;
        for (const Json &item : platform) {
            if (item.contains("screenCapture")) {
                QCOMPARE(item.at("screenCapture"), Json(true));
                ++switches;
            }
        }
        QCOMPARE(switches, 1);
        // The contact's name is the title.
        bool titled = false;
        // The seeded title and the one in the input are both `Ana`, so this longer name can come
        // only from the contact.
        for (const Json &w : out.at("final").at("widgets"))
            titled = titled || text(&w) == QStringLiteral("Ana Lopez");
        QVERIFY(titled);
    }

    // The header's settings button opens the chat's settings sheet, and its
    // pencil the display-name editor, whose answer names the contact.
    void opensSettingsAndNameEditor()
    {
        DevtoolHome home;
        QCOMPARE(home.run({QStringLiteral("seed")}, seedJson()).first, 0);
        QTemporaryDir dir;
        const QString png = dir.filePath(QStringLiteral("settings.png"));
        // Escape has to close the sheet before the pencil in the header is clicked, and the clock
        // is moved on by 400 ms after each change of surface. The line break at the end of the
        // typed name counts as Return and confirms the editor.
        const Json steps = Json::array({
            Json{{"click", "thread-settings"}},
            Json{{"advanceMs", 400}},
            Json{{"dump", "sheet"}},
            Json{{"png", png.toStdString()}},
            Json{{"key", Json::array({nullptr, "Escape"})}},
            Json{{"advanceMs", 400}},
            Json{{"click", "thread-display-name-edit-button"}},
            Json{{"advanceMs", 400}},
            Json{{"dump", "editor"}},
            Json{{"type", Json::array({"display-name-field", "Ana L\n"})}},
            Json{{"advanceMs", 400}},
        });
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("ThreadScreen"), QStringLiteral("--size"),
                                     QStringLiteral("420x800"), QStringLiteral("--input"), kDirectInput,
                                     QStringLiteral("--script"), TestSupport::writeUiScript(dir, steps)});
        QVERIFY2(code == 0, out.dump().c_str());
        const Json &sheet = out.at("dumps").at("sheet");
        QVERIFY(entry(sheet, QStringLiteral("thread-settings-sheet")));
        QVERIFY(entry(sheet, QStringLiteral("thread-settings-set-background")));
        // This is a direct chat, and its sheet has no invite to copy.
        QVERIFY(!entry(sheet, QStringLiteral("thread-settings-copy-invite")));
        // The seed sets no background, so these are the values a chat starts with. The bullet is
        // searched for as UTF-8, the form it has in the encoded tree.
        QVERIFY(JsonCodec::encode(sheet).contains(QStringLiteral("Brightness 32% \u2022 Blur 0").toUtf8()));
        QVERIFY(QFile::exists(png));
        keep(png, QStringLiteral("thread-settings-devtool.png"));
        const Json &editor = out.at("dumps").at("editor");
        QVERIFY(entry(editor, QStringLiteral("display-name-field")));
        // The hint keeps naming the contact as seeded while another name is being entered.
        QCOMPARE(text(entry(editor, QStringLiteral("display-name-hint"))), QStringLiteral("Original: Ana Lopez"));
        bool renamed = false;
        // The whole text has to be equal, so a leftover `Ana Lopez` does not count as the new
        // name.
        for (const Json &w : out.at("final").at("widgets"))
            renamed = renamed || text(&w) == QStringLiteral("Ana L");
        QVERIFY(renamed);
    }

    // A voice note shows its player in the bubble (its file need not be
    // here for that), with the stored length.
    void showsVoiceBubbles()
    {
        DevtoolHome home;
        Json seed = JsonCodec::decode(seedJson());
        // At 09:00 this is later than the last seeded message at 08:51, so it is the newest row
        // and in view as soon as the chat opens.
        seed["messages"].push_back(Json{{"id", "v1"}, {"chatId", "direct:ana"}, {"senderId", "u-ana"}, {"type", "voice"},
                                        {"body", "Voice message"}, {"voicePath", "/nowhere/v1.ogg"}, {"voiceMime", "audio/ogg"},
                                        {"voiceDurationMs", 4000}, {"createdAt", "2026-06-15T09:00:00.000Z"}});
        QCOMPARE(home.run({QStringLiteral("seed")}, JsonCodec::encode(seed)).first, 0);
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("ThreadScreen"), QStringLiteral("--size"),
                                     QStringLiteral("420x800"), QStringLiteral("--input"), kDirectInput});
        QVERIFY2(code == 0, out.dump().c_str());
        const Json *voice = entry(out.at("final"), QStringLiteral("message-voice-v1"));
        QVERIFY(voice);
        // The entry's text is the player's own label and not the message's stored body, `Voice
        // message`.
        QCOMPARE(text(voice), QStringLiteral("Voice note"));
        // The stored 4000 ms show as 0:04, and the position is 0:00 because nothing has been
        // played.
        QVERIFY(JsonCodec::encode(*voice).contains("0:00 / 0:04"));
        QVERIFY(rectOf(entry(out.at("final"), QStringLiteral("message-row-v1"))).contains(rectOf(voice)));
    }
};

// The .moc include stays below the class, as its generated code needs the full definition that
// stands in this source file.
QTEST_MAIN(TstThreadScreenDevtool)
#include "tst_thread_screen_devtool.moc"
