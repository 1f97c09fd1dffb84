/*
 * Drives the devtool's seed and ui commands and checks the JSON they print. The seed tests store a
 * profile from JSON input and read it back with the listing commands, while the ui tests open a
 * view, play a script of steps and inspect the widget trees dumped along the way and at the end.
 * Each test, and each data row, makes its own home, so no stored state passes between them; within
 * a test the runs share that home, which is how a seed reaches a later command. The helpers at the
 * top search a dumped tree by key or by text and write the script to a temporary directory.
 */
#include "support/test_support.h"
#include "e2e/ui_devtool_texts.h"

#include <QImage>

using TestSupport::DevtoolHome;

namespace {

QByteArray seedInput()
{
    return kSeedInput;
}

// The texts of a tree in the order its widgets are listed, repeats included. Widgets whose `text`
// is not a string are skipped.
QStringList texts(const Json &tree)
{
    QStringList out;
    for (const Json &w : tree.at("widgets")) {
        if (w.at("text").is_string())
            out << JsonCodec::toQString(w.at("text"));
    }
    return out;
}

// The topmost widget with `key` (the last in paint order).
const Json *widget(const Json &tree, const QString &key)
{
    // There is no early exit, so a later match replaces an earlier one. The result points into
    // `tree`, which must outlive it, and is null when no widget has the key; callers check that or
    // rely on the widget being there.
    const Json *found = nullptr;
    for (const Json &w : tree.at("widgets")) {
        if (w.at("key").is_string() && JsonCodec::toQString(w.at("key")) == key)
            found = &w;
    }
    return found;
}

// The top of the topmost widget showing `text`.
int topOf(const Json &tree, const QString &text)
{
    // Stays -1 when no widget shows the text; otherwise it is the second number of `rect`, whose
    // order is x, y, width, height.
    int top = -1;
    for (const Json &w : tree.at("widgets")) {
        if (w.at("text").is_string() && JsonCodec::toQString(w.at("text")) == text)
            top = w.at("rect").at(1).get<int>();
    }
    return top;
}

// Writes the script to a fixed name in `dir` and returns its path, so a second call with the same
// directory replaces the first script. The local QFile closes on return, which flushes the content
// before the devtool reads it. `dir` must live until the run ends, because its destructor removes
// the files.
QString writeScript(const QTemporaryDir &dir, const QByteArray &script)
{
    const QString path = dir.filePath(QStringLiteral("script.json"));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(script);
    return path;
}

} // namespace

class TstUiDevtool : public QObject
{
    Q_OBJECT

private slots:
    void seedStoresEveryMember()
    {
        DevtoolHome home;
        auto [code, out] = home.run({QStringLiteral("seed")}, seedInput());
        QCOMPARE(code, 0);
        QCOMPARE(JsonCodec::encode(out),
                 QByteArray(kSeededAll));
        auto [c1, chats] = home.run({QStringLiteral("chats-list")});
        QCOMPARE(chats.at("chats").size(), size_t(2));
        QCOMPARE(chats.at("chats").at(0).at("id"), Json("direct:u-bob"));
        QCOMPARE(chats.at("chats").at(1).at("category"), Json("Work"));
        auto [c2, messages] = home.run({QStringLiteral("messages-list")});
        QCOMPARE(messages.size(), size_t(2));
        QCOMPARE(messages.at(1).at("submittedAt"), Json("2026-01-02T10:01:01.000Z"));
        auto [c3, unread] = home.run({QStringLiteral("unread")});
        QCOMPARE(unread.at("total"), Json(2));
        auto [c4, contacts] = home.run({QStringLiteral("contacts-list")});
        QCOMPARE(contacts.at("contacts").size(), size_t(2));
        QCOMPARE(contacts.at("categories"), Json::array({"Family", "Work"}));
        auto [c5, identity] = home.run({QStringLiteral("identity-init")});
        QCOMPARE(identity.at("displayName"), Json("Mira"));
        QCOMPARE(identity.at("usernameCustom"), Json(true));

        // A second seed replaces the lists it names and keeps the rest.
        auto [again, second] = home.run({QStringLiteral("seed")},
                                        kSecondSeed);
        QCOMPARE(again, 0);
        auto [c6, contactsAfter] = home.run({QStringLiteral("contacts-list")});
        // Contacts drop from two to one and messages from two to none, while the two chats stay as
        // they were.
        QCOMPARE(contactsAfter.at("contacts").size(), size_t(1));
        auto [c7, messagesAfter] = home.run({QStringLiteral("messages-list")});
        QCOMPARE(messagesAfter.size(), size_t(0));
        auto [c8, chatsAfter] = home.run({QStringLiteral("chats-list")});
        QCOMPARE(chatsAfter.at("chats").size(), size_t(2));
    }

    void seedRefusals_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("type");
        QTest::newRow("unknown member") << QByteArray(kUnknownMember) << "ArgumentError";
        // Valid JSON of the wrong shape is a FormatException, whereas an unknown top-level member
        // is an ArgumentError.
        QTest::newRow("not an object") << QByteArray("[]") << "FormatException";
        QTest::newRow("wrong type") << QByteArray(kWrongType) << "FormatException";
        QTest::newRow("unknown security member") << QByteArray(kUnknownSecurityMember) << "FormatException";
        QTest::newRow("refused message") << QByteArray(kRefusedMessage)
                                         << "StateError";
        QTest::newRow("direct chat without its contact id") << QByteArray(kDirectWithoutContact)
                                                            << "ArgumentError";
    }
    // Each row is the complete input of one seed run on a fresh home. Exit code 1 alone would not
    // tell the refusals apart, so the error type is compared too.
    void seedRefusals()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, type);
        DevtoolHome home;
        auto [code, out] = home.run({QStringLiteral("seed")}, input);
        QCOMPARE(code, 1);
        QCOMPARE(JsonCodec::toQString(out.at("type")), type);
    }

    // The identity states a profile can be in, seeded and read back as a
    // start loads them.
    void seedIdentity_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<bool>("custom");
        // The name is stored trimmed, and without `usernameCustom` a given name counts as chosen.
        QTest::newRow("a chosen name") << QByteArray(R"({"identity": {"displayName": " Mira "}})") << "Mira" << true;
        QTest::newRow("a name not chosen") << QByteArray(R"({"identity": {"displayName": " Mira ", "usernameCustom": false}})")
                                           << "Mira" << false;
        // The placeholder comes back with a capital letter: "ardented" in, "Ardented" out.
        QTest::newRow("the placeholder") << QByteArray(R"({"identity": {"displayName": "ardented", "usernameCustom": false}})")
                                         << "Ardented" << false;
        // Two spaces trim to nothing, so the placeholder takes over and the name does not count as
        // chosen, although the input never says so.
        QTest::newRow("a blank chosen name") << QByteArray(R"({"identity": {"displayName": "  "}})") << "Ardented" << false;
    }
    void seedIdentity()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, displayName);
        QFETCH(bool, custom);
        DevtoolHome home;
        QCOMPARE(home.run({QStringLiteral("seed")}, input).first, 0);
        auto [code, out] = home.run({QStringLiteral("identity-init")});
        QCOMPARE(code, 0);
        QCOMPARE(JsonCodec::toQString(out.at("displayName")), displayName);
        QCOMPARE(out.at("usernameCustom").get<bool>(), custom);
    }

    void listsViews()
    {
        DevtoolHome home;
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("--list")});
        QCOMPARE(code, 0);
        const Json views = out.at("views");
        // Only the presence of these two names is checked, so other views can be added without
        // changing the test.
        for (const char *name : {"ArdentorsMarskApp", "SettingsSample"})
            QVERIFY(std::find(views.begin(), views.end(), Json(name)) != views.end());
    }

    void settingsSampleThroughTheSteps()
    {
        DevtoolHome home;
        QTemporaryDir dir;
        const QString png = dir.filePath(QStringLiteral("step.png"));
        // The screenshot path is known only at run time, so the script is joined from two parts
        // around it.
        const QByteArray script = kStepsHead + png.toUtf8() + kStepsTail;
        // The fixed `--now` keeps the run independent of the machine's date.
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("SettingsSample"), QStringLiteral("--now"),
                                     QStringLiteral("2026-03-01T12:00:00.000Z"), QStringLiteral("--input"),
                                     QString::fromUtf8(kHomeInput), QStringLiteral("--script"), writeScript(dir, script)});
        QCOMPARE(code, 0);
        const Json &dumps = out.at("dumps");
        QCOMPARE(dumps.at("start").at("routes"), Json::array({""}));
        QCOMPARE(dumps.at("start").at("card"), Json(nullptr));
        QVERIFY(texts(dumps.at("start")).contains(QStringLiteral("Home")));
        // The card's entrance is half way after 120 ms of the run's clock.
        const Json *entering = widget(dumps.at("entering"), QStringLiteral("desktop-overlay-card"));
        QVERIFY(entering);
        // The width is still below 600, the width of the settled card checked further down.
        QVERIFY(entering->at("rect").at(2).get<int>() < 600);
        const Json &card = dumps.at("card");
        QCOMPARE(card.at("routes"), Json::array({"", "/privacy"}));
        QCOMPARE(card.at("card"), Json("/privacy"));
        // The card sits centred in the 1280 by 820 window: (1280 - 600) / 2 = 340 and (820 - 590)
        // / 2 = 115.
        QCOMPARE(widget(card, QStringLiteral("desktop-overlay-card"))->at("rect"), Json::array({340, 115, 600, 590}));
        QCOMPARE(widget(card, QStringLiteral("desktop-overlay-barrier"))->at("a11yName"), Json("Close"));
        QVERIFY(texts(card).contains(QStringLiteral("Privacy")));
        QVERIFY(texts(card).contains(QStringLiteral("Encrypted")));
        const Json *toggle = widget(card, QStringLiteral("sample-switch"));
        QCOMPARE(toggle->at("checked"), Json(true));
        QCOMPARE(toggle->at("rect").size(), size_t(4));
        // An image that was not written loads as a null QImage of size 0 by 0, so this also proves
        // that the screenshot exists.
        QVERIFY(QImage(png).size() == QSize(1280, 820));
        // The wheel scrolled the card's list.
        QVERIFY(topOf(dumps.at("afterWheel"), QStringLiteral("Nothing here yet"))
                < topOf(dumps.at("beforeWheel"), QStringLiteral("Nothing here yet")));
        // Closed through its accessible action; the window narrowed to the
        // page form, and the incoming link went through the gate.
        const Json &narrow = dumps.at("narrow");
        QCOMPARE(narrow.at("card"), Json(nullptr));
        // Two routes are still open, but the second has no name and is not shown as a card.
        QCOMPARE(narrow.at("routes"), Json::array({"", ""}));
        QVERIFY(!widget(narrow, QStringLiteral("settings-close")));
        // Callbacks are recorded in call order, each as its name followed by its arguments; onTap
        // has none.
        QCOMPARE(out.at("callbacks"), Json::array({Json::array({"onChanged", true}), Json::array({"onTap"})}));
        QCOMPARE(out.at("result"), Json(nullptr));
        QVERIFY(out.at("final").at("snackBars").empty());
    }

    void dialogTypedAndKeyed()
    {
        DevtoolHome home;
        QTemporaryDir dir;
        const QByteArray script = kDialogScript;
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("SampleDialog"), QStringLiteral("--reduced-motion"),
                                     QStringLiteral("--script"), writeScript(dir, script)});
        QCOMPARE(code, 0);
        QCOMPARE(out.at("dumps").at("typed").at("routes"), Json::array({"", "dialog"}));
        // The typed text is read back from the field itself, before the dialog returns it in its
        // result.
        QCOMPARE(widget(out.at("dumps").at("typed"), QStringLiteral("dialog-reason"))->at("text"), Json("spam"));
        // The clipboard as it was at each tree: empty until the text is copied.
        QCOMPARE(out.at("dumps").at("typed").at("clipboard"), Json(""));
        QCOMPARE(out.at("dumps").at("copied").at("clipboard"), Json("spam"));
        // The result carries the typed reason after "ok:", and the dialog's route is gone from the
        // final tree.
        QCOMPARE(out.at("result"), Json("ok:spam"));
        QCOMPARE(out.at("final").at("routes"), Json::array({""}));
    }

    void snackBarOnTheClock()
    {
        DevtoolHome home;
        QTemporaryDir dir;
        const QByteArray script = kSnackScript;
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("SampleSnackBar"), QStringLiteral("--input"),
                                     QString::fromUtf8(kSnackInput), QStringLiteral("--script"),
                                     writeScript(dir, script)});
        QCOMPARE(code, 0);
        QVERIFY(widget(out.at("dumps").at("before"), QStringLiteral("snack-bar")));
        QVERIFY(widget(out.at("dumps").at("before"), QStringLiteral("snack-bar-action")));
        // The bar has left the widget tree by the end, yet `snackBars` still lists its message, so
        // that list is a record of bars shown rather than of those on screen.
        QVERIFY(!widget(out.at("final"), QStringLiteral("snack-bar")));
        QCOMPARE(out.at("final").at("snackBars"), Json::array({"Saved."}));
        // The result tells a bar that ran out of time from one closed another way.
        QCOMPARE(out.at("result"), Json("timeout"));
    }

    void rootApplication()
    {
        DevtoolHome home;
        // The ui run below starts from this stored profile, so the seed has to succeed first.
        QCOMPARE(home.run({QStringLiteral("seed")}, kLockedSeed).first, 0);
        QTemporaryDir dir;
        const QByteArray script = kRootScript;
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("ArdentorsMarskApp"), QStringLiteral("--reduced-motion"),
                                     QStringLiteral("--script"), writeScript(dir, script)});
        QCOMPARE(code, 0);
        // Cold start with the lock on: locked, so the link opens the home screen.
        QVERIFY(widget(out.at("dumps").at("locked"), QStringLiteral("HomeScreen")));
        // By the end of the script the privacy card is open, unlike in the locked dump above.
        QCOMPARE(out.at("final").at("card"), Json("/privacy"));
        // The badge feed reaches the host's shell; the orientation is applied.
        const Json &platform = out.at("final").at("platform");
        // The entries are searched for, so neither their position nor other platform calls matter.
        // Parsing the expected text compares values, not spacing.
        QVERIFY(std::find(platform.begin(), platform.end(), Json::parse(kPortrait)) != platform.end());
        QVERIFY(std::find(platform.begin(), platform.end(), Json::parse(kBadgeZero)) != platform.end());
    }

    void refusesBadRuns_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("script");
        // An empty script means that the row's fault is in its arguments and no `--script` is
        // passed.
        QTest::newRow("unknown view") << QStringList{"ui", "Nope"} << QByteArray();
        QTest::newRow("unknown input") << QStringList{"ui", "SettingsSample", "--input", kUnknownInput} << QByteArray();
        QTest::newRow("bad size") << QStringList{"ui", "SettingsSample", "--size", "12"} << QByteArray();
        QTest::newRow("unknown step") << QStringList{"ui", "SettingsSample"} << QByteArray(kUnknownStep);
        QTest::newRow("missing target") << QStringList{"ui", "SettingsSample"} << QByteArray(kMissingTarget);
        QTest::newRow("two members") << QStringList{"ui", "SettingsSample"} << QByteArray(kTwoMembers);
    }
    void refusesBadRuns()
    {
        // QFETCH copies the row's value, so appending the script option below does not alter the
        // test data.
        QFETCH(QStringList, args);
        QFETCH(QByteArray, script);
        DevtoolHome home;
        QTemporaryDir dir;
        if (!script.isEmpty())
            args << QStringLiteral("--script") << writeScript(dir, script);
        auto [code, out] = home.run(args);
        QCOMPARE(code, 1);
        // Only the presence of `error` is checked here, not its type or wording.
        QVERIFY(out.contains("error"));
    }
};

QTEST_MAIN(TstUiDevtool)
#include "tst_ui_devtool.moc"
