/*
 * Drives a thread's settings sheet and the dialogs behind it through a real ThreadScreen, then
 * checks what reached the appearance, contact and chat stores, the clipboard, the snack bar and
 * the layer stack. The file picker, group setup, invitation request and tone output are replaced
 * by lambdas that read or write the test object's own fields. A test opens a chat first, sets the
 * fields that decide the next answer, then opens the sheet and taps a row. Dialogs reached from a
 * row are due only after a delay, so those tests advance the fixture's clock before looking for
 * one.
 */
#include "support/chat_list_fixture.h"
#include "support/ui_frame_fixture.h"

#include "core/oskel/oskel_relay_client.h"
#include "main/screen_factory.h"
#include "platform/screen_capture_protection.h"
#include "screens/conversation/thread_screen.h"
#include "screens/conversation/thread_settings_flow.h"
#include "screens/conversation/thread_settings_sheet.h"
#include "state/chat_store.h"
#include "state/contacts_store.h"
#include "state/stand_ins/chat_appearance_store.h"
#include "state/stand_ins/contact_appearance_store.h"
#include "state/tone_storage.h"
#include "widgets/oskel_qr_code.h"
#include "widgets/oskel_qr_reader.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <QtTest>

using TestSupport::await;
using TestSupport::drainEvents;

namespace {

using F = ChatListFixture;

// Completes at once without touching the widget, so the screen can ask for capture protection and
// carry on with no platform call made.
class QuietProtection : public ScreenCaptureProtection
{
public:
    QCoro::Task<void> setExcludedFromCapture(QWidget *, bool) override { co_return; }
};

// Turns tone playback into text entries in a list that the test owns. The output itself may come
// and go with the sheet, while the list stays readable afterwards.
class RecordingOutput : public ToneOutput
{
public:
    // The list is borrowed, not owned, and has to outlive the output. That holds here because it
    // is a field of the test object and the frame with its screen is torn down in cleanup().
    explicit RecordingOutput(QStringList *calls) : m_calls(calls) { }
    void stop() override { m_calls->append(QStringLiteral("stop")); }
    void playFile(const QString &path) override { m_calls->append(QStringLiteral("play:") + path); }

private:
    QStringList *m_calls;
};

// Letters, digits, - and _ only, so the token stands in a link without escaping and can be
// compared literally at the link's end. The "bad" answer uses the word "short" instead, which is
// expected to be refused.
const QString kToken = QStringLiteral("AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde");
const QString kGroup = QStringLiteral("g-team");
// Both messages are spelled out here rather than taken from the screen's code, so a change of
// wording there shows up as a failing comparison.
const QString kLimitText = QStringLiteral("You have 50 unused invites for this group. Try again when one is used or expires.");
const QString kFailedText = QStringLiteral("Could not create an invite. Check your connection and try again.");

} // namespace

class TstThreadSettingsSheet : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before each data row as well as before each plain test, so the rows of one
    // table start from fresh stores and cannot see each other's tones, aliases or counters.
    void init()
    {
        m_fixture.emplace();
        m_frame.emplace(QSize(420, 800));
        // The clipboard belongs to the whole process, not to the fixture. A link left by an
        // earlier row would break the check that a failed request leaves it empty.
        QGuiApplication::clipboard()->clear();
        // The defaults describe a request that succeeds: the group is ready and a usable token
        // comes back. Tests change only what they want to go wrong.
        m_invite = QStringLiteral("ok");
        m_groupReady = true;
        m_invitesAsked = 0;
        m_picked.reset();
        m_toneCalls.clear();
    }
    void cleanup()
    {
        // The frame goes first because its screen works on the fixture's stores. Events drained in
        // between still find those stores alive; with the order reversed, late work of the screen
        // would reach destroyed ones.
        m_frame.reset();
        drainEvents();
        m_fixture.reset();
    }

    // Rows by kind of chat and by where its tone comes from.
    void sheetRows_data()
    {
        QTest::addColumn<bool>("direct");
        QTest::addColumn<QString>("chatTone");
        QTest::addColumn<QString>("contactTone");
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<QString>("toneLabel");
        QTest::addColumn<bool>("preview");
        const QString copy = QStringLiteral("Copy Invite"), qr = QStringLiteral("Show Invite QR"),
                      set = QStringLiteral("Set Background"), clear = QStringLiteral("Clear Background"),
                      effects = QStringLiteral("Background Effects"), tone = QStringLiteral("Notification Tone"),
                      clearTone = QStringLiteral("Clear Custom Tone"), mute = QStringLiteral("Mute notifications");
        // A null string stands for a tone that is not set; sheetRows() then skips the store call
        // for it.
        const QString none;
        QTest::newRow("direct, no tones") << true << none << none << QStringList{set, clear, effects, tone, mute} << "Default" << false;
        // A group has the same rows as a direct chat plus the two invite rows in front: seven
        // titles instead of five.
        QTest::newRow("group") << false << none << none << QStringList{copy, qr, set, clear, effects, tone, mute} << "Default" << false;
        QTest::newRow("contact's tone") << true << none << "/x/tones/contact_ann.ogg" << QStringList{set, clear, effects, tone, mute}
                                        << "contact_ann.ogg (from contact)" << true;
        // With both tones set the chat's own one wins, and only then does the row to clear it
        // appear. The label is the last part of the path: /x/tones/chat_1.mp3 gives chat_1.mp3.
        QTest::newRow("chat's own tone") << true << "/x/tones/chat_1.mp3" << "/x/tones/contact_ann.ogg"
                                         << QStringList{set, clear, effects, tone, clearTone, mute} << "chat_1.mp3" << true;
    }
    void sheetRows()
    {
        QFETCH(bool, direct);
        QFETCH(QString, chatTone);
        QFETCH(QString, contactTone);
        QFETCH(QStringList, titles);
        QFETCH(QString, toneLabel);
        QFETCH(bool, preview);
        const QString chat = direct ? openDirect() : openGroup();
        // Tones are written before the sheet opens, because the titles and the label are read from
        // it straight afterwards.
        if (!contactTone.isEmpty())
            await(F::context().contactAppearanceStore().setTone(QStringLiteral("ann"), contactTone));
        if (!chatTone.isEmpty())
            await(F::context().chatAppearanceStore().setTone(chat, chatTone));
        ThreadSettingsSheet *sheet = openSheet();
        QVERIFY(sheet);
        QCOMPARE(sheet->rowTitles(), titles);
        QCOMPARE(sheet->subtitleOf(ThreadSettingsSheet::toneKey), toneLabel);
        QCOMPARE(sheet->hasPreviewButton(), preview);
        // These are the values of a chat with nothing stored: a brightness of 0.32 reads as 32%.
        // The reset row of effectsEditor() expects the same pair, so the two have to change
        // together.
        QCOMPARE(sheet->subtitleOf(ThreadSettingsSheet::effectsKey), QStringLiteral("Brightness 32% \u2022 Blur 0"));
        QCOMPARE(sheet->subtitleOf(ThreadSettingsSheet::muteKey), QStringLiteral("Notifications are on"));
        if (!titles.contains(QStringLiteral("Clear Custom Tone")))
            return;
        // Clearing the chat's tone falls back on the contact's.
        tapRow(sheet, ThreadSettingsSheet::clearToneKey);
        // The tap also closes the sheet, so the fallback label has to be read from a newly opened
        // one.
        QCOMPARE(m_frame->layer->layerCount(), 0);
        QCOMPARE(openSheet()->subtitleOf(ThreadSettingsSheet::toneKey), QStringLiteral("contact_ann.ogg (from contact)"));
    }

    // The preview plays the effective tone and leaves the sheet open; a
    // picked tone is copied in and becomes the chat's own.
    void toneRowPicksAndPreviewPlays()
    {
        const QString chat = openDirect();
        QTemporaryDir dir;
        const QString source = dir.filePath(QStringLiteral("Bell Sound.wav"));
        QFile file(source);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("RIFF....WAVE");
        file.close();
        // Setting this after the chat is open still works: the picker lambda reads the field when
        // it runs, not when the screen is built. The bytes are the same as those written to the
        // source file.
        m_picked = PickedFile{QStringLiteral("Bell Sound.wav"), source, QByteArray("RIFF....WAVE")};
        tapRow(openSheet(), ThreadSettingsSheet::toneKey);
        QCOMPARE(m_frame->layer->layerCount(), 0);
        const std::optional<ChatAppearance> stored = F::context().chatAppearanceStore().getForChat(chat);
        QVERIFY(stored && stored->toneUri());
        // The copy is named after the chat, not after the picked file: the slot is made from
        // "chat_" plus the chat id, and only the .wav ending comes from the source. The name the
        // user knows, "Bell Sound.wav", is kept separately as toneName.
        QCOMPARE(QFileInfo(*stored->toneUri()).fileName(), ToneStorage::safeSlot(QStringLiteral("chat_") + chat) + QStringLiteral(".wav"));
        QCOMPARE(stored->toneName(), std::optional<QString>(QStringLiteral("Bell Sound.wav")));
        QVERIFY(QFileInfo(*stored->toneUri()).isFile());

        ThreadSettingsSheet *sheet = openSheet();
        auto *play = sheet->findChild<QToolButton *>(QStringLiteral("thread-settings-preview-tone"));
        QVERIFY(play);
        QCOMPARE(play->toolTip(), QStringLiteral("Preview tone"));
        play->click();
        drainEvents();
        QCOMPARE(m_frame->layer->layerCount(), 1);
        // The whole list is compared, so the stop must come before the play and nothing else may
        // be sent to the output. The path played is that of the stored copy, not of the picked
        // source.
        QCOMPARE(m_toneCalls, QStringList({QStringLiteral("stop"), QStringLiteral("play:") + *stored->toneUri()}));

        // Cancelling the picker changes nothing and closes the sheet.
        m_picked.reset();
        // The pointer is still good here because the preview left the sheet open. An empty
        // m_picked is how the picker lambda reports a cancelled choice.
        tapRow(sheet, ThreadSettingsSheet::toneKey);
        QCOMPARE(m_frame->layer->layerCount(), 0);
        QCOMPARE(F::context().chatAppearanceStore().getForChat(chat)->toneUri(), stored->toneUri());
    }

    // A picked background is stored as the very path the picker gave, unlike a tone, which is
    // copied under a new name. Here the picker supplies no bytes, and the row has to manage with
    // the path alone.
    void backgroundRows()
    {
        const QString chat = openGroup();
        m_picked = PickedFile{QStringLiteral("w.png"), QStringLiteral("/pictures/w.png"), std::nullopt};
        tapRow(openSheet(), ThreadSettingsSheet::setBackgroundKey);
        QCOMPARE(m_frame->layer->layerCount(), 0);
        QCOMPARE(F::context().chatAppearanceStore().getForChat(chat)->backgroundUri(),
                 std::optional<QString>(QStringLiteral("/pictures/w.png")));
        tapRow(openSheet(), ThreadSettingsSheet::clearBackgroundKey);
        // The background was the only thing set for this chat, so clearing it removes the whole
        // record. A chat without settings has no entry rather than an entry with empty fields.
        QCOMPARE(F::context().chatAppearanceStore().getForChat(chat), std::nullopt);
    }

    // Sliders change only the dialog; Cancel stores nothing, Reset the
    // defaults, Save what the sliders show.
    void effectsEditor_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<double>("brightness");
        QTest::addColumn<double>("blur");
        // Cancel expects no record at all, so its two numbers are never compared.
        QTest::newRow("cancel") << "effects-cancel" << false << 0.0 << 0.0;
        QTest::newRow("reset") << "effects-reset" << true << 0.32 << 0.0;
        // The test moves the sliders to 20 and 5 in every row. Save stores the first as a share of
        // the full range, 20 of 20 giving 1.0, and the second unscaled as 5.0.
        QTest::newRow("save") << "effects-save" << true << 1.0 << 5.0;
    }
    void effectsEditor()
    {
        QFETCH(QString, action);
        QFETCH(bool, stored);
        QFETCH(double, brightness);
        QFETCH(double, blur);
        const QString chat = openGroup();
        tapRow(openSheet(), ThreadSettingsSheet::effectsKey);
        // The sheet closes first and the dialog follows kDialogDelayMs later. Between the two the
        // layer is empty, and the test moves the fixture's clock instead of waiting.
        QCOMPARE(m_frame->layer->layerCount(), 0);
        m_fixture->clock.advance(ThreadSettingsFlow::kDialogDelayMs);
        drainEvents();
        auto *dialog = shown<BackgroundEffectsDialog>(QString());
        QVERIFY(dialog);
        QCOMPARE(dialog->brightnessText(), QStringLiteral("32%"));
        QCOMPARE(dialog->brightnessSlider()->maximum(), 20);
        QCOMPARE(dialog->blurSlider()->maximum(), 12);
        dialog->brightnessSlider()->setValue(20);
        dialog->blurSlider()->setValue(5);
        QCOMPARE(dialog->brightnessText(), QStringLiteral("100%"));
        QCOMPARE(dialog->blurText(), QStringLiteral("5"));
        // Checked before a button is pressed: moving the sliders has changed both texts but must
        // not have created a record.
        QCOMPARE(F::context().chatAppearanceStore().getForChat(chat), std::nullopt);
        // The action column holds the object name of the button, so one body serves all three
        // answers.
        shown<QPushButton>(action)->click();
        drainEvents();
        QCOMPARE(m_frame->layer->layerCount(), 0);
        const std::optional<ChatAppearance> after = F::context().chatAppearanceStore().getForChat(chat);
        QCOMPARE(bool(after), stored);
        if (!stored)
            return;
        // Comparing optionals uses plain equality, not the tolerant comparison QCOMPARE has for
        // bare doubles. The stored value has to be exactly 0.32 or 1.0.
        QCOMPARE(after->backgroundBrightness(), std::optional<double>(brightness));
        QCOMPARE(after->backgroundBlur(), std::optional<double>(blur));
    }

    // What the editor starts with and what each answer stores.
    void displayName_data()
    {
        QTest::addColumn<bool>("direct");
        QTest::addColumn<QString>("alias");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("initial");
        QTest::addColumn<QString>("expected");
        // Null and empty mean different things in this table. A null alias or expected name means
        // that there is none, while an empty typed text means that the field was emptied and then
        // saved.
        const QString none;
        QTest::newRow("direct, new alias") << true << none << "Annie" << "display-name-save" << "Ann" << "Annie";
        // Spaces are cut at both ends only: "  Annie B " becomes "Annie B", with the inner space
        // kept.
        QTest::newRow("direct, alias trimmed") << true << "Nan" << "  Annie B " << "display-name-save" << "Nan" << "Annie B";
        QTest::newRow("direct, empty removes alias") << true << "Nan" << "" << "display-name-save" << "Nan" << none;
        // The typed text must have no effect here: the clear button removes the alias whatever the
        // field holds.
        QTest::newRow("direct, clear alias") << true << "Nan" << "ignored" << "display-name-clear" << "Nan" << none;
        QTest::newRow("direct, cancel") << true << "Nan" << "Other" << "display-name-cancel" << "Nan" << "Nan";
        QTest::newRow("group, renamed") << false << none << "  Climbers " << "display-name-save" << "Team" << "Climbers";
        // A group saved with an empty name does not stay untitled; it takes the fixed title given
        // here. A direct chat in the same case just loses its alias.
        QTest::newRow("group, empty title") << false << none << "" << "display-name-save" << "Team" << "Radivaz Uzerovo";
    }
    void displayName()
    {
        QFETCH(bool, direct);
        QFETCH(QString, alias);
        QFETCH(QString, typed);
        QFETCH(QString, button);
        QFETCH(QString, initial);
        QFETCH(QString, expected);
        const QString chat = direct ? openDirect() : openGroup();
        ContactsStore &contacts = F::context().contactsStore();
        if (!alias.isNull())
            await(contacts.setLocalDisplayName(NormalizedId(QStringLiteral("ann")), alias));
        // The editor is started on the flow directly, not from a sheet row, so no dialog delay
        // applies and draining events is enough to see it.
        m_screen->taskScope().start(m_screen->settingsFlow().showDisplayNameEditor(), QStringLiteral("test"));
        drainEvents();
        auto *dialog = shown<DisplayNameDialog>(QString());
        QVERIFY(dialog);
        QCOMPARE(dialog->field()->text(), initial);
        // The clear button exists only when there is an alias to remove. In the group rows the
        // alias is null, so it must be absent there too.
        QCOMPARE(bool(shown<QPushButton>(QStringLiteral("display-name-clear"))), !alias.isNull());
        // The hint is found only in a direct chat. For a group the lookup gives null, which is
        // compared as an empty text.
        auto *hint = shown<QLabel>(QStringLiteral("display-name-hint"));
        QCOMPARE(hint ? hint->text() : QString(), direct ? QStringLiteral("Original: Ann") : QString());
        dialog->field()->setText(typed);
        shown<QPushButton>(button)->click();
        drainEvents();
        QCOMPARE(m_frame->layer->layerCount(), 0);
        if (direct) {
            const std::optional<QString> now = contacts.getById(NormalizedId(QStringLiteral("ann")))->localDisplayName();
            // A null and an empty QString compare as equal, so this line alone would accept an
            // alias stored as "". The next one tells a removed alias from an empty one.
            QCOMPARE(now.value_or(QString()), expected.isNull() ? QString() : expected);
            QCOMPARE(bool(now), !expected.isNull());
        } else {
            QCOMPARE(F::context().chatStore().getChat(NormalizedId(chat))->title(), expected);
        }
    }

    // "Copy Invite": the link on the clipboard, or the text that says why
    // there is none; the sheet stays open while the request runs.
    void copyInvite_data()
    {
        QTest::addColumn<bool>("ready");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("snack");
        QTest::addColumn<int>("requests");
        // The answer column is a keyword that the invitation lambda in openChat() turns into a
        // token, an empty result or an exception.
        QTest::newRow("link") << true << "ok" << "Invite copied" << 1;
        QTest::newRow("limit of 50") << true << "429" << kLimitText << 1;
        QTest::newRow("no token") << true << "none" << kFailedText << 1;
        QTest::newRow("bad token") << true << "bad" << kFailedText << 1;
        QTest::newRow("relay unreachable") << true << "throw" << kFailedText << 1;
        // The group is made ready before an invitation is requested. When that fails the count
        // stays at 0 although the relay would have answered "ok".
        QTest::newRow("group not ensured") << false << "ok" << kFailedText << 0;
    }
    void copyInvite()
    {
        QFETCH(bool, ready);
        QFETCH(QString, answer);
        QFETCH(QString, snack);
        QFETCH(int, requests);
        openGroup();
        m_groupReady = ready;
        m_invite = answer;
        tapRow(openSheet(), ThreadSettingsSheet::copyInviteKey);
        QCOMPARE(m_frame->layer->layerCount(), 0);
        QCOMPARE(m_invitesAsked, requests);
        QCOMPARE(m_frame->layer->snackBarText(), snack);
        const QString clip = QGuiApplication::clipboard()->text();
        if (answer == QLatin1String("ok") && ready) {
            QVERIFY(clip.contains(QStringLiteral("/join?")));
            QVERIFY(clip.contains(QStringLiteral("chatId=") + kGroup));
            // The token must come last, after the #. That part of a URL is the fragment, which a
            // browser keeps to itself when it requests the page.
            QVERIFY(clip.contains(QStringLiteral("transport=oskel_group")));
            QVERIFY(clip.endsWith(QStringLiteral("#og1.") + kToken));
        } else {
            QVERIFY(clip.isEmpty());
        }
    }

    // The QR dialog shows a new link each time; the limit shows no code.
    void inviteQr()
    {
        openGroup();
        tapRow(openSheet(), ThreadSettingsSheet::inviteQrKey);
        m_fixture->clock.advance(ThreadSettingsFlow::kDialogDelayMs);
        drainEvents();
        auto *dialog = shown<InviteQrDialog>(QString());
        QVERIFY(dialog);
        QVERIFY(dialog->symbol());
        QWidget *code = shown<QWidget>(QStringLiteral("invite-qr-code"));
        QCOMPARE(code->size(), QSize(220, 220));
        // The code is read back from the pixels on screen, so size, margins and contrast are
        // tested along with the link. Exactly one symbol has to be found.
        const QStringList read = OskelQrReader::decode(code->grab().toImage());
        QCOMPARE(read.size(), 1);
        QVERIFY(read.first().contains(QStringLiteral("chatId=") + kGroup));
        QVERIFY(read.first().endsWith(QStringLiteral("#og1.") + kToken));
        QCOMPARE(m_invitesAsked, 1);
        saveRender(QStringLiteral("invite-qr"));
        shown<QPushButton>(QStringLiteral("invite-qr-close"))->click();
        drainEvents();

        // The second request fails although the first one succeeded. The count of 2 further down
        // shows that the earlier link was not kept and reused.
        m_invite = QStringLiteral("429");
        tapRow(openSheet(), ThreadSettingsSheet::inviteQrKey);
        m_fixture->clock.advance(ThreadSettingsFlow::kDialogDelayMs);
        drainEvents();
        QCOMPARE(m_frame->layer->layerCount(), 0);
        QCOMPARE(m_invitesAsked, 2);
        QCOMPARE(m_frame->layer->snackBarText(), kLimitText);
    }

    // A direct chat makes no invitation at all.
    void directChatHasNoInvite()
    {
        // A direct chat has no invite row to tap, so the flow is called directly. An empty snack
        // bar shows that this counts as nothing to do, not as a failure.
        openDirect();
        QCOMPARE(await(m_screen->settingsFlow().newGroupInvite()), std::nullopt);
        QCOMPARE(m_invitesAsked, 0);
        QCOMPARE(m_frame->layer->snackBarText(), QString());
    }

    // The sheet and its dialogs, rendered for a look.
    void render()
    {
        const QString chat = openGroup();
        // Passing a name along gives the tone a display name of its own. The rows of sheetRows()
        // pass none and expect the file name as the label.
        await(F::context().chatAppearanceStore().setTone(chat, QStringLiteral("/x/tones/chat_g.mp3"), QStringLiteral("Bell")));
        await(F::context().chatAppearanceStore().setBackgroundEffects(chat, 0.6, 4));
        QVERIFY(openSheet());
        saveRender(QStringLiteral("settings-sheet-group"));
        m_frame->layer->close();
        drainEvents();
        tapRow(openSheet(), ThreadSettingsSheet::effectsKey);
        m_fixture->clock.advance(ThreadSettingsFlow::kDialogDelayMs);
        drainEvents();
        saveRender(QStringLiteral("background-effects"));
        m_frame->layer->close();
        drainEvents();
        m_screen->taskScope().start(m_screen->settingsFlow().showDisplayNameEditor(), QStringLiteral("test"));
        drainEvents();
        saveRender(QStringLiteral("display-name"));
        m_frame->layer->close();
        drainEvents();
    }

private:
    // Starts from the services the application would use and replaces those whose answers a test
    // needs to control. The route copies services and params by value, since its factory must not
    // depend on the locals of this function.
    void openChat(const QString &chatId, const std::optional<QString> &contactId, const QString &title)
    {
        ThreadScreenServices services = ScreenFactory(F::context()).threadScreenServices();
        services.captureProtection = &m_protection;
        services.helperConfigured = [] { return false; };
        services.pickFile = [this](QWidget *, FilePickRequest) -> QCoro::Task<std::optional<PickedFile>> { co_return m_picked; };
        services.ensureGroup = [this](QString, QString, QString) -> QCoro::Task<bool> { co_return m_groupReady; };
        services.createGroupInvitation = [this](QString) -> QCoro::Task<std::optional<QString>> {
            // Counted before the outcome is chosen, so requests that end in an exception or
            // without a token count as well.
            ++m_invitesAsked;
            if (m_invite == QLatin1String("429"))
                throw OskelGroupInviteLimit();
            if (m_invite == QLatin1String("throw"))
                throw StateError(QStringLiteral("offline"));
            if (m_invite == QLatin1String("none"))
                co_return std::nullopt;
            co_return m_invite == QLatin1String("bad") ? QStringLiteral("short") : kToken;
        };
        // Each call makes a new output, yet all of them write to the same list, so the order of
        // calls is kept across outputs.
        services.toneOutput = [this] { return std::make_unique<RecordingOutput>(&m_toneCalls); };
        ThreadScreenParams params;
        params.chatId = chatId;
        params.contactId = contactId;
        params.title = title;
        m_frame->navigator->push(Route{QStringLiteral("/thread/") + chatId, [services, params] { return new ThreadScreen(services, params); }});
        drainEvents();
        m_screen = m_frame->findChild<ThreadScreen *>();
        QVERIFY(m_screen);
    }
    QString openDirect()
    {
        const QString chat = F::direct(QStringLiteral("ann"), QStringLiteral("Ann"));
        openChat(chat, QStringLiteral("ann"), QStringLiteral("Ann"));
        return chat;
    }
    QString openGroup()
    {
        F::group(kGroup, QStringLiteral("Team"));
        openChat(kGroup, std::nullopt, QStringLiteral("Team"));
        return kGroup;
    }
    // Runs the flow on the screen's task scope, as it stays pending while the sheet is open and
    // cannot simply be awaited. Returns null when the top layer holds no sheet.
    ThreadSettingsSheet *openSheet()
    {
        m_screen->taskScope().start(m_screen->settingsFlow().openSettingsSheet(), QStringLiteral("test"));
        drainEvents();
        return shown<ThreadSettingsSheet>(QString());
    }
    void tapRow(ThreadSettingsSheet *sheet, const QString &key)
    {
        // Callers pass the result of openSheet() straight in, so this is where a sheet that failed
        // to open is noticed.
        QVERIFY(sheet);
        auto *row = sheet->findChild<QWidget *>(QStringLiteral("thread-settings-") + key);
        QVERIFY(row);
        // A real mouse click near the left edge, at half the row's height, so the row's own event
        // handling is tested too.
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(20, row->height() / 2));
        drainEvents();
    }
    // Searches the top layer only, so a widget of the screen beneath cannot be mistaken for the
    // one expected. An empty key matches by type alone; otherwise the object name has to match as
    // well.
    template<typename T>
    T *shown(const QString &key) const
    {
        QWidget *top = m_frame->layer->topLayer();
        if (!top)
            return nullptr;
        if (key.isEmpty())
            return top->findChild<T *>();
        return top->findChild<T *>(key);
    }
    void saveRender(const QString &name)
    {
        // With the variable unset the images go to thread_settings_render under the current
        // directory. mkpath also succeeds when the directory is already there, so repeated runs
        // work and overwrite the images.
        const QString dir = qEnvironmentVariable("OSKEL_RENDER_DIR", QDir::current().filePath(QStringLiteral("thread_settings_render")));
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(m_frame->grab().save(QDir(dir).filePath(name + QStringLiteral(".png"))));
    }

    std::optional<F> m_fixture;
    std::optional<UiTest::Frame> m_frame;
    QuietProtection m_protection;
    // Becomes null by itself when the frame deletes the screen, so no stale pointer is carried
    // into the next test.
    QPointer<ThreadScreen> m_screen;
    std::optional<PickedFile> m_picked;
    // Keyword for the next invitation: "429", "throw", "none" and "bad" select a failure; anything
    // else yields kToken.
    QString m_invite;
    bool m_groupReady = true;
    int m_invitesAsked = 0;
    QStringList m_toneCalls;
};

QTEST_MAIN(TstThreadSettingsSheet)
#include "tst_thread_settings_sheet.moc"
