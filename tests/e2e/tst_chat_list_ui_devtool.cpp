/*
 * Renders single chat list views in the devtool and reads the widget tree and the callbacks they
 * report. The row test seeds the stores first, since the row gets only a chat id and takes its
 * texts from there; the workspace and photo editor get their values as input. Gestures are given
 * as a JSON script written to a temporary directory, and the helpers look up widgets by key in the
 * resulting tree.
 */
#include "support/test_support.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using TestSupport::DevtoolHome;

namespace {

// The topmost widget with `key` (the last in paint order), or null.
const Json *widget(const Json &tree, const QString &key)
{
    // A later match replaces an earlier one, hence the topmost. The pointer leads into `tree`, so
    // the run's output must stay alive while it is used.
    const Json *found = nullptr;
    for (const Json &w : tree.at("widgets")) {
        if (w.at("key").is_string() && JsonCodec::toQString(w.at("key")) == key)
            found = &w;
    }
    return found;
}

// Accepts the null that a failed lookup gives, so the two calls can be chained; a missing widget
// then reads as an empty string and fails the comparison.
QString text(const Json *w)
{
    return w && w->at("text").is_string() ? JsonCodec::toQString(w->at("text")) : QString();
}

// The QFile is destroyed on return, which flushes and closes it, so the devtool finds the whole
// content under the returned path.
QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(content);
    return path;
}

} // namespace

class TstChatListUiDevtool : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rowBuiltFromTheStores()
    {
        DevtoolHome home;
        auto [seeded, seedOut] = home.run({QStringLiteral("seed")}, R"({
            "contacts": [{"id": "ana", "displayName": "Ana Lopez"}],
            "chats": [{"id": "direct:ana", "title": "Ana", "createdAt": "2026-06-14T10:00:00.000Z", "contactId": "ana", "pinned": true}],
            "messages": [{"id": "m1", "chatId": "direct:ana", "senderId": "u-ana", "body": "newer", "createdAt": "2026-06-15T09:05:00.000Z"}],
            "unread": {"direct:ana": 120},
            "drafts": {"direct:ana": "  see    you "}})");
        QCOMPARE(seeded, 0);
        QTemporaryDir dir;
        // Five gestures, each answered by one callback in the same order: a click on the row or
        // its preview gives onTap; the secondary click, the options button and the long press give
        // onActions.
        const QString script = writeFile(dir, QStringLiteral("script.json"),
                                         R"([{"click": "desktop-chat-direct:ana"}, {"secondaryClick": "desktop-chat-direct:ana"},
                                             {"click": "Conversation options"}, {"longPress": "desktop-chat-title-direct:ana"},
                                             {"click": "desktop-chat-preview-direct:ana"}])");
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("DesktopConversationRow"), QStringLiteral("--size"),
                                     QStringLiteral("400x100"), QStringLiteral("--now"), QStringLiteral("2026-06-15T12:00:00.000Z"),
                                     QStringLiteral("--input"), QStringLiteral(R"({"chatId": "direct:ana", "selected": true})"),
                                     QStringLiteral("--script"), script});
        QCOMPARE(code, 0);
        const Json &tree = out.at("final");
        QVERIFY(widget(tree, QStringLiteral("desktop-chat-direct:ana")));
        // The title is the contact's displayName, not the chat's own title "Ana".
        QCOMPARE(text(widget(tree, QStringLiteral("desktop-chat-title-direct:ana"))), QStringLiteral("Ana Lopez"));
        // The seeded count is 120; the badge stops at 99+.
        QCOMPARE(text(widget(tree, QStringLiteral("desktop-chat-unread-direct:ana"))), QStringLiteral("99+"));
        QVERIFY(widget(tree, QStringLiteral("desktop-chat-pinned-direct:ana")));
        // The draft is seeded with surplus blanks, "  see    you ", and shown trimmed with single
        // spaces. It is searched by text, not by key.
        bool draftShown = false;
        for (const Json &w : tree.at("widgets"))
            draftShown = draftShown || (w.at("text").is_string() && w.at("text") == Json("Draft: see you"));
        QVERIFY(draftShown);
        QCOMPARE(JsonCodec::encode(out.at("callbacks")), QByteArray(R"([["onTap"],["onActions"],["onActions"],["onActions"],["onTap"]])"));
        // The painted options button is told like the button it stands for.
        const Json *options = widget(tree, QStringLiteral("desktop-chat-options-direct:ana"));
        // Must come before the pointer is used below; QVERIFY returns from the test when the
        // button is missing.
        QVERIFY(options);
        QCOMPARE(options->at("a11yName"), Json("Conversation options"));
        QCOMPARE(options->at("toolTip"), Json("Conversation options"));
        QCOMPARE(options->at("rect").at(2), Json(32));

        // An unknown chat id ends the run with an error instead of an empty row.
        auto [missing, error] = home.run({QStringLiteral("ui"), QStringLiteral("DesktopConversationRow"), QStringLiteral("--input"),
                                          QStringLiteral(R"({"chatId": "nope"})")});
        QCOMPARE(missing, 1);
        QVERIFY(error.contains("error"));
    }

    void workspaceAndEditor()
    {
        DevtoolHome home;
        // At a width of 959 with a chat selected only one pane is shown: the thread with its way
        // back, while the chat list is absent.
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("DesktopChatWorkspace"), QStringLiteral("--size"),
                                     QStringLiteral("959x700"), QStringLiteral("--input"),
                                     QStringLiteral(R"({"profileName": "  ", "selected": true})")});
        QCOMPARE(code, 0);
        QVERIFY(widget(out.at("final"), QStringLiteral("sample-thread")));
        QVERIFY(widget(out.at("final"), QStringLiteral("desktop-back-to-chats")));
        QVERIFY(!widget(out.at("final"), QStringLiteral("sample-chat-list")));

        QTemporaryDir dir;
        const QString script = writeFile(dir, QStringLiteral("script.json"), R"([{"click": "set-contact-photo"}])");
        // The null pickResult stands for a picker closed without a choice. The click still reports
        // pickPhoto, but no snack bar appears and the button keeps offering to set a photo.
        auto [c2, editor] = home.run({QStringLiteral("ui"), QStringLiteral("ContactPhotoEditor"), QStringLiteral("--input"),
                                      QStringLiteral(R"({"contactId": "ana", "displayName": "ana", "pickResult": null})"),
                                      QStringLiteral("--script"), script});
        QCOMPARE(c2, 0);
        QCOMPARE(JsonCodec::encode(editor.at("callbacks")), QByteArray(R"([["pickPhoto"]])"));
        QCOMPARE(editor.at("final").at("snackBars").size(), size_t(0));
        QCOMPARE(text(widget(editor.at("final"), QStringLiteral("set-contact-photo"))), QStringLiteral("Set contact photo"));
    }
};

QTEST_MAIN(TstChatListUiDevtool)
#include "tst_chat_list_ui_devtool.moc"
