/*
 * Checks how a chat's tone and background effects are chosen, described and stored, and how a tone
 * is played. The label and path tests are tables in which a null string stands for an absent
 * value, turned into an empty optional before comparing. The store test runs one sequence of
 * setters whose later steps depend on what earlier ones left behind. The player tests replace the
 * audio output with a recorder that appends to a list owned by the test, and announce each
 * expected failure message before the call that logs it.
 */
#include "screens/conversation/thread_settings.h"
#include "screens/conversation/thread_tone_player.h"
#include "state/stand_ins/chat_appearance_store.h"
#include "support/test_support.h"

#include <QTemporaryDir>
#include <QtTest>

using TestSupport::await;

namespace {

// Only a null string becomes nullopt; an empty or blank one stays a value, so rows can tell "not
// set" from "set to blanks".
std::optional<QString> text(const QString &value)
{
    return value.isNull() ? std::nullopt : std::optional<QString>(value);
}

// What a fake output was asked to do, in order.
class RecordingOutput : public ToneOutput
{
public:
    // The list is borrowed, so a test declares it before the player, which makes it outlive the
    // player and any output the player owns.
    explicit RecordingOutput(QStringList *calls) : m_calls(calls) { }
    void stop() override { m_calls->append(QStringLiteral("stop")); }
    void playFile(const QString &path) override { m_calls->append(QStringLiteral("play:") + path); }

private:
    QStringList *m_calls;
};

// ignoreMessage matches this text exactly, and a test fails if an announced message never arrives.
// The line is the same for each cause of failure and contains no path or address.
const char kPlayFailed[] = "[Tone] play failed category=unavailable";

} // namespace

class TstThreadSettings : public QObject
{
    Q_OBJECT

private slots:
    // The chat's own tone wins; a direct chat falls back on its contact's
    // (marked as such); a group never does.
    void toneLabelAndEffectiveTone_data()
    {
        QTest::addColumn<QString>("chatUri");
        QTest::addColumn<QString>("chatName");
        QTest::addColumn<QString>("contactUri");
        QTest::addColumn<QString>("contactName");
        QTest::addColumn<bool>("direct");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("effective");
        const QString none;
        QTest::newRow("nothing") << none << none << none << none << true << "Default" << none;
        // A name without a usable address counts for nothing: "Bell" is not shown.
        QTest::newRow("blank chat tone") << "  " << "Bell" << none << none << true << "Default" << none;
        // The address is trimmed before it is returned, and a given name takes precedence over the
        // file name.
        QTest::newRow("chat tone named") << " /t/chat_1.mp3 " << "Bell" << none << none << false << "Bell" << "/t/chat_1.mp3";
        // The label drops the query and keeps the last path segment, but the effective address
        // keeps "?x=1", since it is what gets played.
        QTest::newRow("chat tone without name") << "file:///home/a/tones/ding.ogg?x=1" << none << none << none << false
                                                << "ding.ogg" << "file:///home/a/tones/ding.ogg?x=1";
        // With the C++ escapes resolved this is a backslash path with a doubled separator before
        // the file name, which must not produce an empty segment.
        QTest::newRow("contact tone without name") << none << none << "C:\\Tones\\\\chime.wav" << none << true
                                                   << "chime.wav (from contact)" << "C:\\Tones\\\\chime.wav";
        QTest::newRow("contact tone named") << none << none << "/x/c.mp3" << "Chime" << true << "Chime (from contact)" << "/x/c.mp3";
        // The contact's name is not borrowed for the chat's own tone: the label is "own.mp3", not
        // "Chime".
        QTest::newRow("chat tone over contact") << "/t/own.mp3" << none << "/x/c.mp3" << "Chime" << true << "own.mp3" << "/t/own.mp3";
        QTest::newRow("group ignores contact") << none << none << "/x/c.mp3" << "Chime" << false << "Default" << none;
    }
    void toneLabelAndEffectiveTone()
    {
        QFETCH(QString, chatUri);
        QFETCH(QString, chatName);
        QFETCH(QString, contactUri);
        QFETCH(QString, contactName);
        QFETCH(bool, direct);
        QFETCH(QString, label);
        QFETCH(QString, effective);
        // Stays empty when the address is null, so the row "nothing" tests two missing appearances
        // rather than two empty ones.
        std::optional<ChatAppearance> chat;
        if (!chatUri.isNull())
            chat = ChatAppearance({std::nullopt, std::nullopt, std::nullopt, text(chatUri), text(chatName)});
        std::optional<ContactAppearance> contact;
        if (!contactUri.isNull())
            contact = ContactAppearance({text(contactUri), text(contactName)});
        // Label and address are checked together, so the text shown and the tone chosen cannot
        // come from different sources.
        QCOMPARE(ThreadSettings::toneLabel(chat, contact, direct), label);
        QCOMPARE(ThreadSettings::resolveToneUri(chat, contact, direct), text(effective));
    }

    void shortUriForm_data()
    {
        QTest::addColumn<QString>("uri");
        QTest::addColumn<QString>("shortForm");
        QTest::newRow("empty") << "   " << "";
        QTest::newRow("path") << "/a/b/c.mp3" << "c.mp3";
        // The query has to be cut before the last separator is looked for; in the other order the
        // slash in "sig=/z" would give "z".
        QTest::newRow("query dropped") << "https://h/x/y.ogg?sig=/z" << "y.ogg";
        QTest::newRow("mixed separators") << " C:\\a//b\\\\tone.wav " << "tone.wav";
        // With no segment to return, the input comes back unchanged instead of as an empty label.
        QTest::newRow("only separators") << "//\\" << "//\\";
        QTest::newRow("no separator") << "bell" << "bell";
    }
    void shortUriForm()
    {
        QFETCH(QString, uri);
        QFETCH(QString, shortForm);
        QCOMPARE(ThreadSettings::shortUriForm(uri), shortForm);
    }

    // Brightness defaults to 32 %, blur to 0; both are kept in range and
    // rounded half away from zero.
    void effectsSubtitle_data()
    {
        QTest::addColumn<bool>("hasAppearance");
        QTest::addColumn<double>("brightness");
        QTest::addColumn<double>("blur");
        QTest::addColumn<QString>("subtitle");
        // The two zeros are not used in this row, because no appearance is built from them; the 32
        // comes from the default.
        QTest::newRow("no appearance") << false << 0.0 << 0.0 << QStringLiteral("Brightness 32% \u2022 Blur 0");
        QTest::newRow("values") << true << 0.55 << 4.0 << QStringLiteral("Brightness 55% \u2022 Blur 4");
        // 0.125 becomes 12.5 percent and then 13, and 2.5 becomes 3. Both values are exact in
        // binary, so these are true halves; rounding half to even would give 12 and 2.
        QTest::newRow("halves away from zero") << true << 0.125 << 2.5 << QStringLiteral("Brightness 13% \u2022 Blur 3");
        // 1.7 is limited to 1, shown as 100%, and a blur of 40 is limited to 12.
        QTest::newRow("out of range") << true << 1.7 << 40.0 << QStringLiteral("Brightness 100% \u2022 Blur 12");
        QTest::newRow("below range") << true << -0.2 << -3.0 << QStringLiteral("Brightness 0% \u2022 Blur 0");
    }
    void effectsSubtitle()
    {
        QFETCH(bool, hasAppearance);
        QFETCH(double, brightness);
        QFETCH(double, blur);
        QFETCH(QString, subtitle);
        std::optional<ChatAppearance> chat;
        if (hasAppearance)
            chat = ChatAppearance({QStringLiteral("/w.png"), brightness, blur, std::nullopt, std::nullopt});
        QCOMPARE(ThreadSettings::backgroundEffectsSubtitle(chat), subtitle);
    }

    // The in-memory appearance keeps what each setter does not pass, names
    // an unnamed tone after its file, and drops an entry left empty.
    void appearanceSetters()
    {
        StandInCalls calls;
        ChatAppearanceStore store(calls);
        // The id is given with spaces and later read as "c1", so ids must be trimmed when stored.
        await(store.setBackground(QStringLiteral(" c1 "), QStringLiteral("/w/p.jpg")));
        // Values are limited on the way in: 3.0 is stored as 1.0 and 30.0 as 12.0, as checked
        // below.
        await(store.setBackgroundEffects(QStringLiteral("c1"), 3.0, 30.0));
        // A name that is passed but blank is replaced by the file name "chat_c1.mp3". The address
        // loses its outer spaces but keeps its query.
        await(store.setTone(QStringLiteral("c1"), QStringLiteral(" /t/chat_c1.mp3?v=2 "), QStringLiteral("  ")));
        std::optional<ChatAppearance> entry = store.getForChat(QStringLiteral("c1"));
        QVERIFY(entry);
        QCOMPARE(entry->backgroundUri(), std::optional<QString>(QStringLiteral("/w/p.jpg")));
        QCOMPARE(entry->backgroundBrightness(), std::optional<double>(1.0));
        QCOMPARE(entry->backgroundBlur(), std::optional<double>(12.0));
        QCOMPARE(entry->toneUri(), std::optional<QString>(QStringLiteral("/t/chat_c1.mp3?v=2")));
        QCOMPARE(entry->toneName(), std::optional<QString>(QStringLiteral("chat_c1.mp3")));

        // Leaving the name out differs from passing a blank one: the second call changes the file
        // to c.mp3 and the earlier name "Bell" stays.
        await(store.setTone(QStringLiteral("c1"), QStringLiteral("/t/b.mp3"), QStringLiteral("Bell")));
        await(store.setTone(QStringLiteral("c1"), QStringLiteral("/t/c.mp3")));
        QCOMPARE(store.getForChat(QStringLiteral("c1"))->toneName(), std::optional<QString>(QStringLiteral("Bell")));

        // Clearing the tone's address also drops its name, even though one is passed. The entry
        // itself survives because the brightness and blur set earlier are still in it.
        await(store.setBackground(QStringLiteral("c1"), std::nullopt));
        await(store.setTone(QStringLiteral("c1"), std::nullopt, QStringLiteral("Bell")));
        entry = store.getForChat(QStringLiteral("c1"));
        QVERIFY(entry);
        QCOMPARE(entry->toneName(), std::nullopt);
        QCOMPARE(entry->backgroundBrightness(), std::optional<double>(1.0));

        // This chat has nothing but a tone, so clearing the tone removes the whole entry and the
        // lookup returns nullopt.
        await(store.setTone(QStringLiteral("c2"), QStringLiteral("/t/x.mp3")));
        await(store.setTone(QStringLiteral("c2"), std::nullopt));
        QCOMPARE(store.getForChat(QStringLiteral("c2")), std::nullopt);
    }

    // Only files on this device: any other scheme is refused.
    void localPathOf_data()
    {
        QTest::addColumn<QString>("uri");
        QTest::addColumn<QString>("path");
        const QString refused;
        QTest::newRow("bare path") << " /home/a/t.mp3 " << "/home/a/t.mp3";
        // Percent escapes are decoded, so %20 becomes a space in the path that is opened.
        QTest::newRow("file uri") << "file:///home/a/t%20x.mp3" << "/home/a/t x.mp3";
        // A drive letter looks like a one-letter scheme before the colon, yet it must be accepted
        // as a local path.
        QTest::newRow("drive letter") << "C:\\Tones\\t.wav" << "C:\\Tones\\t.wav";
        QTest::newRow("https") << "https://example.test/t.mp3" << refused;
        // The scheme is recognised whatever its case.
        QTest::newRow("http upper case") << "HTTP://example.test/t.mp3" << refused;
        QTest::newRow("rtsp") << "rtsp://example.test/live" << refused;
        QTest::newRow("content") << "content://media/1" << refused;
        QTest::newRow("data") << "data:audio/wav;base64,AAAA" << refused;
    }
    void localPathOf()
    {
        QFETCH(QString, uri);
        QFETCH(QString, path);
        QCOMPARE(ThreadTonePlayer::localPathOf(uri), text(path));
    }

    // A local file plays after a stop; a network reference, a missing file
    // or no output only logs the failure, and nothing is played.
    void playsLocalFilesOnly()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("chat_1.wav"));
        QFile tone(file);
        QVERIFY(tone.open(QIODevice::WriteOnly));
        // Four bytes are enough, because the recorder never decodes the file; the player only
        // needs it to exist.
        tone.write("RIFF");
        tone.close();

        QStringList calls;
        ThreadTonePlayer player([&calls] { return std::make_unique<RecordingOutput>(&calls); });
        // A blank address returns early, before any output is involved.
        player.play(QStringLiteral("  "));
        QVERIFY(calls.isEmpty());

        // Before configure() there is no output to use, so even a valid local file ends in the
        // failure message and nothing is recorded.
        QTest::ignoreMessage(QtDebugMsg, kPlayFailed);
        player.play(QUrl::fromLocalFile(file).toString());
        QVERIFY(calls.isEmpty());

        // From here on the same address plays. The recorded path is the plain file path, so the
        // URL was converted before it reached the output.
        player.configure();
        player.play(QUrl::fromLocalFile(file).toString());
        QCOMPARE(calls, QStringList({QStringLiteral("stop"), QStringLiteral("play:") + file}));

        // Both refused calls still stop whatever was playing, hence two stops and no play. Each
        // ignoreMessage covers a single message, so it is repeated before each call.
        calls.clear();
        QTest::ignoreMessage(QtDebugMsg, kPlayFailed);
        player.play(QStringLiteral("https://example.test/ring.mp3"));
        QTest::ignoreMessage(QtDebugMsg, kPlayFailed);
        player.play(dir.filePath(QStringLiteral("gone.mp3")));
        QCOMPARE(calls, QStringList({QStringLiteral("stop"), QStringLiteral("stop")}));

        player.release();
        QCOMPARE(calls.last(), QStringLiteral("stop"));
    }

    // A failure the output reports later is logged the same way; an output
    // that cannot be made is ignored.
    void laterFailuresAreLogged()
    {
        QStringList calls;
        RecordingOutput *made = nullptr;
        // The raw pointer only observes the output, which the player owns; it is valid for as long
        // as the player keeps that output.
        ThreadTonePlayer player([&] {
            auto output = std::make_unique<RecordingOutput>(&calls);
            made = output.get();
            return output;
        });
        // Configuring only enables the player. The output is made on the first play, which the
        // null check before it and the pointer check after it confirm.
        player.configure();
        QVERIFY(!made);
        QTest::ignoreMessage(QtDebugMsg, kPlayFailed);
        player.play(QStringLiteral("https://example.test/t.mp3"));
        QVERIFY(made && made->failed);
        QTest::ignoreMessage(QtDebugMsg, kPlayFailed);
        // Calls the callback that the player installed, standing in for an output that reports an
        // error after play() has returned.
        made->failed();

        // The return type is written out because the body only throws, leaving nothing to deduce
        // it from. The exception must not leave play(), which logs the usual line instead.
        ThreadTonePlayer broken([]() -> std::unique_ptr<ToneOutput> { throw std::runtime_error("no audio device"); });
        broken.configure();
        QTest::ignoreMessage(QtDebugMsg, kPlayFailed);
        broken.play(QStringLiteral("/t/x.mp3"));
    }
};

// No widgets are used here, so an application object without a GUI is enough.
QTEST_GUILESS_MAIN(TstThreadSettings)
#include "tst_thread_settings.moc"
