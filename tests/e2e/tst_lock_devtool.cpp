/*
 * Runs the PIN entry and home screens through the devtool and checks the JSON that comes back: the
 * exit code, the callbacks made and the widgets of the final state. A test that needs an existing
 * PIN seeds it first, in the same DevtoolHome that the screen then runs in. The inputs and scripts
 * are constants from lock_devtool_texts.h, and the table of the PIN entry test pairs them with the
 * expected outcome. Small helpers look widgets up by key, so that a missing widget can be checked
 * as well as a present one.
 */
#include "core/json/json_codec.h"
#include "e2e/lock_devtool_texts.h"
#include "support/test_support.h"

#include <QFile>
#include <QTemporaryDir>

using TestSupport::DevtoolHome;

namespace {

// Returns a pointer into the tree, or null when no widget has the key, so the tree must outlive
// the result. The loop doesn't stop at a match: with duplicate keys the last one wins.
const Json *widget(const Json &tree, const QString &key)
{
    const Json *found = nullptr;
    for (const Json &w : tree.at("widgets")) {
        if (w.at("key").is_string() && JsonCodec::toQString(w.at("key")) == key)
            found = &w;
    }
    return found;
}

// A missing widget and a text that is no string both give an empty result, so comparing with an
// empty string also passes when the widget isn't there at all.
QString text(const Json &tree, const QString &key)
{
    const Json *w = widget(tree, key);
    return w && w->at("text").is_string() ? JsonCodec::toQString(w->at("text")) : QString();
}

// The file name is fixed, so a second script in the same directory would replace the first. The
// file is closed when this returns, which puts the whole script on disk before the devtool is
// started with the path.
QString writeScript(const QTemporaryDir &dir, const char *script)
{
    const QString path = dir.filePath(QStringLiteral("script.json"));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(script);
    return path;
}

QStringList callbackNames(const Json &out)
{
    QStringList names;
    for (const Json &entry : out.at("callbacks"))
        names << JsonCodec::toQString(entry.at(0));
    return names;
}

} // namespace

// The home and PIN screens shown by `oskel-devtool ui` over a seeded
// profile, with the scripted device authentication of the run.
class TstLockDevtool : public QObject
{
    Q_OBJECT

private slots:
    // The callbacks column is the full expected list, so an empty one means that nothing may be
    // called. An empty error means no text under pin-error. Column names and types must match the
    // QFETCH lines of pinEntryScreen.
    void pinEntryScreen_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QStringList>("callbacks");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("biometricButton");
        QTest::newRow("typed PIN") << QByteArray(kUnlockInput) << QByteArray(kTypePin) << QStringList{"onUnlocked"} << QString() << false;
        QTest::newRow("forgot PIN") << QByteArray(kUnlockInput) << QByteArray(kForgot) << QStringList{"onForgotPin"} << QString() << false;
        // From here on the rows have no script: the outcome must follow from the input alone,
        // without a click. Declined and failed both leave the biometric button in place and differ
        // in the error text.
        QTest::newRow("verified") << QByteArray(kVerified) << QByteArray() << QStringList{"onUnlocked"} << QString() << false;
        QTest::newRow("declined") << QByteArray(kDeclined) << QByteArray() << QStringList() << QString() << true;
        QTest::newRow("failed") << QByteArray(kFailed) << QByteArray() << QStringList()
                                << "Could not unlock with biometrics. You can enter your PIN." << true;
        QTest::newRow("unsupported") << QByteArray(kUnsupported) << QByteArray() << QStringList() << QString() << false;
    }
    void pinEntryScreen()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, script);
        QFETCH(QStringList, callbacks);
        QFETCH(QString, error);
        QFETCH(bool, biometricButton);
        DevtoolHome home;
        QCOMPARE(home.run({QStringLiteral("seed")}, kSeedPin).first, 0);
        QTemporaryDir dir;
        QStringList args{QStringLiteral("ui"), QStringLiteral("PinEntryScreen"), QStringLiteral("--input"), QString::fromUtf8(input)};
        // Without a script the option is left out altogether, and the final state is what the
        // screen reaches by itself.
        if (!script.isEmpty())
            args << QStringLiteral("--script") << writeScript(dir, script.constData());
        auto [code, out] = home.run(args);
        QCOMPARE(code, 0);
        QCOMPARE(callbackNames(out), callbacks);
        const Json &final = out.at("final");
        QCOMPARE(text(final, QStringLiteral("pin-error")), error);
        QCOMPARE(widget(final, QStringLiteral("pin-biometric-button")) != nullptr, biometricButton);
    }

    // No PIN is seeded here. Setup offers starting over, and the forgot button must be absent.
    void setupMode()
    {
        DevtoolHome home;
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("PinEntryScreen"), QStringLiteral("--input"),
                                     QString::fromUtf8(kSetupInput)});
        QCOMPARE(code, 0);
        QCOMPARE(text(out.at("final"), QStringLiteral("pin-title")), QStringLiteral("Create PIN"));
        QVERIFY(widget(out.at("final"), QStringLiteral("pin-start-over")));
        QVERIFY(!widget(out.at("final"), QStringLiteral("pin-forgot-button")));
    }

    // With a PIN seeded, opening HomeScreen has to end at the PIN prompt, recognised by its title
    // and the forgot button.
    void homeScreen()
    {
        DevtoolHome home;
        QCOMPARE(home.run({QStringLiteral("seed")}, kSeedPin).first, 0);
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("HomeScreen")});
        QCOMPARE(code, 0);
        QCOMPARE(text(out.at("final"), QStringLiteral("pin-title")), QStringLiteral("Welcome Back"));
        QVERIFY(widget(out.at("final"), QStringLiteral("pin-forgot-button")));
    }

    // A refused input ends the run with exit code 1, and the output is then an error object with a
    // type instead of a final state.
    void refusesBadAnswer()
    {
        DevtoolHome home;
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("PinEntryScreen"), QStringLiteral("--input"),
                                     QString::fromUtf8(kBadAnswer)});
        QCOMPARE(code, 1);
        QCOMPARE(out.at("type"), Json("FormatException"));
    }
};

QTEST_MAIN(TstLockDevtool)
#include "tst_lock_devtool.moc"
