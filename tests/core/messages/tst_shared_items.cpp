/*
 * Checks how links, media, files and saved messages are collected from a chat's messages. The
 * first part feeds single texts to extractLinks and fixes where a link ends, which links are
 * refused and how duplicates are recognised. listsByKind then runs one mixed list of messages
 * through each of the collecting functions, so that filtering by chat, sorting by time and sorting
 * by kind are checked against the same data. The rest covers item titles, the same link extraction
 * through the developer tool, and the tabs.
 */
#include "core/json/json_codec.h"
#include "core/messages/chat_shared_items.h"
#include "support/test_support.h"

#include <QtTest>

namespace {

// The time is a parameter because the collected lists are ordered by it. A MIME type or name that
// is left out stays unset, which differs from an empty text.
ChatMessagePtr message(const QString &id, const QString &type, qint64 millis, const QString &body = {},
                       std::optional<QString> mime = {}, std::optional<QString> name = {},
                       const QString &chatId = QStringLiteral("chat"))
{
    ChatMessage::Fields fields;
    fields.id = id;
    fields.chatId = chatId;
    fields.senderId = QStringLiteral("bob");
    fields.type = type;
    fields.body = body;
    fields.attachmentMime = mime;
    fields.attachmentName = name;
    fields.createdAt = Timestamp::fromMillis(millis, true);
    return std::make_shared<const ChatMessage>(fields);
}

QStringList ids(const QList<ChatMessagePtr> &messages)
{
    QStringList result;
    for (const auto &m : messages)
        result.append(m->id());
    return result;
}

// Fully encoded text keeps special characters as percent escapes, so the comparison is made on
// plain ASCII.
QStringList texts(const QList<QUrl> &urls)
{
    QStringList result;
    for (const auto &url : urls)
        result.append(url.toString(QUrl::FullyEncoded));
    return result;
}

} // namespace

class TstSharedItems : public QObject
{
    Q_OBJECT

private slots:
    void extractLinks_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("links");
        QTest::newRow("full stop after link") << "See https://example.com/a." << QStringList{"https://example.com/a"};
        // The whole run of trailing punctuation is cut, not just its last character.
        QTest::newRow("punctuation run") << "http://example.com/x?!;:,." << QStringList{"http://example.com/x"};
        QTest::newRow("inside parentheses") << "(see https://example.com/a)" << QStringList{"https://example.com/a"};
        // A closing parenthesis stays when its opening partner is inside the link.
        QTest::newRow("balanced pair kept") << "https://en.example.org/wiki/Thing_(x)" << QStringList{"https://en.example.org/wiki/Thing_(x)"};
        // Trimming goes on until nothing more can be cut: first the full stop goes, then the outer
        // parenthesis, which has no partner in the link. The inner pair in "T_(x)" is balanced and
        // stays.
        QTest::newRow("balanced pair inside parentheses") << "(https://example.org/T_(x))." << QStringList{"https://example.org/T_(x)"};
        QTest::newRow("unbalanced brackets") << "[https://example.org/a]} x" << QStringList{"https://example.org/a"};
        // The scheme and host come out in lower case, but the path keeps its capitals because case
        // can matter there.
        QTest::newRow("scheme in any case") << "HTTPS://Example.COM/Path" << QStringList{"https://example.com/Path"};
        QTest::newRow("each once, in order") << "http://b.example http://a.example http://b.example"
                                             << QStringList{"http://b.example", "http://a.example"};
        // Duplicates are found on the normalised form, so two spellings of the same address give
        // one link.
        QTest::newRow("same text form once") << "HTTP://A.example/x http://a.example/x" << QStringList{"http://a.example/x"};
        QTest::newRow("stops at quotes and angle brackets") << "<a href=\"https://q.example/p\">'https://r.example'</a>"
                                                            << QStringList{"https://q.example/p", "https://r.example"};
        QTest::newRow("stops at a no-break space") << QString::fromUtf8("https://s.example/a\xc2\xa0tail")
                                                   << QStringList{"https://s.example/a"};
        // A link with user information is dropped whole; it is not shortened to its host.
        QTest::newRow("user information") << "http://user:pw@example.com/ http://user@example.com" << QStringList();
        // The escape %41 stands for the letter A. An escape in the host makes the link invalid
        // here even though it could be decoded.
        QTest::newRow("percent in host") << "http://exa%41mple.com/" << QStringList();
        QTest::newRow("host outside ascii") << QString::fromUtf8("http://m\xc3\xbcnchen.example/") << QStringList();
        // A direction control character anywhere in the link refuses all of it, where a no-break
        // space would merely end it.
        QTest::newRow("right-to-left override") << QString::fromUtf8("https://example.com/\xe2\x80\xaegnp.exe") << QStringList();
        QTest::newRow("isolate") << QString::fromUtf8("https://example.com/\xe2\x81\xa6x") << QStringList();
        QTest::newRow("backslash") << "https://example.com\\evil.example/" << QStringList();
        QTest::newRow("other schemes not matched") << "ftp://example.com file:///etc/passwd javascript:alert(1) www.example.com"
                                                   << QStringList();
        QTest::newRow("no host") << "http:// https:///path http://:80/" << QStringList();
        QTest::newRow("not at a word boundary") << "xhttp://example.com" << QStringList();
        // Only the final "!" is cut; the fragment "#d" before it is kept.
        QTest::newRow("port and query kept") << "go to http://example.com:8080/a?b=c#d!" << QStringList{"http://example.com:8080/a?b=c#d"};
        QTest::newRow("ipv6 host") << "http://[::1]:8080/x" << QStringList{"http://[::1]:8080/x"};
        // The prefix has 20 characters, so 20 + 8173 = 8193, one more than the longest accepted
        // link.
        QTest::newRow("too long") << QStringLiteral("https://example.com/") + QString(8173, QLatin1Char('a')) << QStringList();
    }
    void extractLinks()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, links);
        QCOMPARE(texts(ChatSharedItems::extractLinks(text)), links);
    }

    void longestAcceptedLink()
    {
        // 20 + 8172 = 8192 characters, exactly the limit. The full stop added below makes the text
        // one longer, yet the link is still found, so the length is measured after trailing
        // punctuation is cut.
        const QString link = QStringLiteral("https://example.com/") + QString(8172, QLatin1Char('a'));
        QCOMPARE(link.size(), 8192);
        QCOMPARE(ChatSharedItems::extractLinks(link + QStringLiteral(".")).size(), 1);
    }

    void listsByKind()
    {
        // The list is not in time order, and some entries are there to be left out: "other"
        // belongs to "chat " with a trailing space, which is a different chat, and the last
        // message has an empty id. "vid" and "pdf" share the time 3000 to show how ties are
        // ordered.
        const QList<ChatMessagePtr> messages{
            message(QStringLiteral("t1"), QStringLiteral("text"), 1000, QStringLiteral("https://a.example and https://b.example")),
            message(QStringLiteral("img"), QStringLiteral("attachment"), 2000, {}, QStringLiteral(" Image/PNG ")),
            message(QStringLiteral("vid"), QStringLiteral("attachment"), 3000, {}, QStringLiteral("video/mp4")),
            message(QStringLiteral("pdf"), QStringLiteral("attachment"), 3000, {}, QStringLiteral("application/pdf")),
            message(QStringLiteral("nomime"), QStringLiteral("attachment"), 500),
            message(QStringLiteral("voice"), QStringLiteral("voice"), 4000),
            message(QStringLiteral("t2"), QStringLiteral("text"), 5000, QStringLiteral("again https://a.example")),
            message(QStringLiteral("caption"), QStringLiteral("Text"), 6000, QStringLiteral("https://c.example")),
            message(QStringLiteral("other"), QStringLiteral("text"), 7000, QStringLiteral("https://d.example"), {}, {}, QStringLiteral("chat ")),
            message(QString(), QStringLiteral("text"), 8000, QStringLiteral("https://e.example")),
        };
        // Newest first. With equal times the input order holds, so "vid" stays ahead of "pdf"; an
        // unstable sort could swap them.
        QCOMPARE(ids(ChatSharedItems::messagesForChat(messages, QStringLiteral("chat"))),
                 (QStringList{"caption", "t2", "voice", "vid", "pdf", "img", "t1", "nomime"}));
        // The MIME type is matched without regard to case or outer spaces, so " Image/PNG " counts
        // as media.
        QCOMPARE(ids(ChatSharedItems::media(messages, QStringLiteral("chat"))), (QStringList{"vid", "img"}));
        // Voice notes and attachments without a MIME type fall among the files, so they still show
        // up somewhere.
        QCOMPARE(ids(ChatSharedItems::files(messages, QStringLiteral("chat"))), (QStringList{"voice", "pdf", "nomime"}));
        // The saved ids only select; the order still comes from the message times. "other" is
        // saved too but is left out because of its chat.
        QCOMPARE(ids(ChatSharedItems::saved(messages, QStringLiteral("chat"), {QStringLiteral("t1"), QStringLiteral("img"), QStringLiteral("other")})),
                 (QStringList{"img", "t1"}));

        const QList<ChatSharedLink> links = ChatSharedItems::links(messages, QStringLiteral("chat"));
        QStringList seen;
        for (const ChatSharedLink &link : links)
            seen.append(link.message->id() + QLatin1Char(' ') + link.uri.toString());
        QCOMPARE(seen, (QStringList{"t2 https://a.example", "t1 https://a.example", "t1 https://b.example"}));
        QCOMPARE(ChatSharedItems::messagesForChat(messages, QStringLiteral("none")).size(), 0);
    }

    void title_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("body");
        QTest::addColumn<std::optional<QString>>("name");
        QTest::addColumn<QString>("title");
        QTest::newRow("voice") << "voice" << "ignored" << std::optional<QString>() << "Voice note";
        QTest::newRow("sticker") << "sticker" << "" << std::optional<QString>() << "Sticker";
        QTest::newRow("named attachment") << "attachment" << "" << std::optional(QStringLiteral(" a.pdf ")) << "a.pdf";
        // The body is not used as a title for an attachment, even when there is no name to show.
        QTest::newRow("attachment without name") << "attachment" << "body" << std::optional<QString>() << "Attachment";
        QTest::newRow("attachment with blank name") << "attachment" << "" << std::optional(QStringLiteral("  ")) << "Attachment";
        QTest::newRow("text") << "text" << "  hello " << std::optional<QString>() << "hello";
        QTest::newRow("blank text") << "text" << "   " << std::optional<QString>() << "Message";
    }
    void title()
    {
        QFETCH(QString, type);
        QFETCH(QString, body);
        QFETCH(std::optional<QString>, name);
        QFETCH(QString, title);
        QCOMPARE(ChatSharedItems::title(*message(QStringLiteral("m"), type, 0, body, {}, name)), title);
    }

    void devtoolListsLinks()
    {
        // The first two addresses become the same text once the outer parenthesis is cut and the
        // scheme and host are lower-cased, so one link remains. The third carries user information
        // and is refused.
        const auto result = TestSupport::runDevtool({QStringLiteral("links")},
                                                    QByteArray("Read (https://a.example/x_(y)) and HTTPS://A.example/x_(y), "
                                                               "not http://u@b.example.\n"));
        QCOMPARE(result.exitCode, 0);
        // Both sides are decoded first, so spacing in the tool's output does not matter.
        QCOMPARE(JsonCodec::decode(result.out), JsonCodec::decode(QByteArray("{\"links\":[\"https://a.example/x_(y)\"]}")));
    }

    void tabsInOrder()
    {
        // The numeric values are part of what is checked: moving an enumerator would change a
        // tab's position.
        QCOMPARE(int(ChatCollectionTab::saved), 0);
        QCOMPARE(int(ChatCollectionTab::links), 3);
        QCOMPARE(ChatSharedItems::tabLabel(ChatCollectionTab::files), QStringLiteral("Files"));
    }
};

QTEST_GUILESS_MAIN(TstSharedItems)
#include "tst_shared_items.moc"
