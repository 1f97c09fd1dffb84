/*
 * Exercises OskelChatInvite in both directions: text to invitation through parse, and invitation
 * to link through toInviteLink and toUri. Qt Test runs a slot once for each row that its _data
 * twin adds, and rows share no state. A parsed invitation is flattened by describe into one
 * string, so a row states the whole expected result, absent fields included. The link rows feed
 * the expected link back into parse, which holds writer and reader to one format.
 */
#include "core/errors.h"
#include "features/invites/oskel_chat_invite.h"
#include "oskel_config.h"

#include <QTest>

namespace {

// Starts with a letter and uses only letters, digits, '_' and '-', so it also passes as a chat id,
// which several rows rely on. The length is just as important: rows cut it to 42 or extend it to
// 44 characters and expect that not to be a token.
const QString kToken = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-Z"); // 43 characters

// The rest is appended unchanged, so it has to bring its own leading slash and its own escapes.
// OSKEL_WEB_HOST has to be a string literal, because QStringLiteral works on literals only.
QString site(const QString &rest)
{
    return QStringLiteral("https://") + QStringLiteral(OSKEL_WEB_HOST) + rest;
}

// "chatId|title|token|sharedSecret|transport", "-" for an absent value;
// "null" for no invitation.
QString describe(const std::optional<OskelChatInvite> &invite)
{
    if (!invite)
        return QStringLiteral("null");
    // Absent and empty stay distinguishable: an empty title would give "g1||-|-|-", an absent one
    // gives "g1|-|-|-|-".
    const auto part = [](const std::optional<QString> &value) { return value ? *value : QStringLiteral("-"); };
    return QStringList{invite->chatId, part(invite->title), part(invite->token), part(invite->sharedSecret),
                       part(invite->transport)}
        .join(u'|');
}

} // namespace

class TestOskelChatInvite : public QObject
{
    Q_OBJECT

private slots:
    void parse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");

        // The accepted link that the nearby rows vary. It ends with the token, so chopping one
        // character shortens the token and nothing else.
        const QString join = site(QStringLiteral("/join?chatId=g1#og1.")) + kToken;
        QTest::newRow("blank") << QStringLiteral("   ") << QStringLiteral("null");
        // Text is refused on both sides of 8192 characters; 8192 letters are still far above the
        // 256 that a chat id may have.
        QTest::newRow("8193 characters") << QString(8193, u'a') << QStringLiteral("null");
        QTest::newRow("8192 characters, a bare id too long") << QString(8192, u'a') << QStringLiteral("null");

        // The "og1." in front of the token marks the fragment as a token and is not part of the
        // value: "#og1.abc…" gives "abc…".
        QTest::newRow("join link with token") << join << QStringLiteral("g1|-|") + kToken + QStringLiteral("|-|-");
        QTest::newRow("join link, blanks around") << QStringLiteral("  ") + join + QStringLiteral("\n")
                                                  << QStringLiteral("g1|-|") + kToken + QStringLiteral("|-|-");
        // A bad token after "og1." refuses the whole link instead of yielding an invitation
        // without a token.
        QTest::newRow("token of 42") << join.chopped(1) << QStringLiteral("null");
        // With a token the form is stricter: the path has to be exactly /join and the id has to
        // come as chatId. The alias id and the trailing slash, both accepted in links without a
        // token below, give null here.
        QTest::newRow("path /join/") << site(QStringLiteral("/join/?chatId=g1#og1.")) + kToken << QStringLiteral("null");
        QTest::newRow("token without chatId") << site(QStringLiteral("/join?id=g1#og1.")) + kToken << QStringLiteral("null");
        QTest::newRow("token, empty query") << site(QStringLiteral("/join#og1.")) + kToken << QStringLiteral("null");
        // A fragment that does not begin with "og1." is no token attempt, so the link still
        // counts.
        QTest::newRow("other fragment ignored") << site(QStringLiteral("/join?chatId=g1#x")) << QStringLiteral("g1|-|-|-|-");

        QTest::newRow("another host") << QStringLiteral("https://www.example.test/join?chatId=g1#og1.") + kToken
                                      << QStringLiteral("null");
        // The expected host is only the beginning of this one, so a comparison by prefix would let
        // it through.
        QTest::newRow("host suffix") << QStringLiteral("https://") + QStringLiteral(OSKEL_WEB_HOST)
                                             + QStringLiteral(".evil.test/join?chatId=g1")
                                     << QStringLiteral("null");
        QTest::newRow("port 8443") << QStringLiteral("https://") + QStringLiteral(OSKEL_WEB_HOST)
                                           + QStringLiteral(":8443/join?chatId=g1#og1.") + kToken
                                   << QStringLiteral("null");
        // 443 is the default port of https, so writing it out names the same place; 8443 above
        // does not.
        QTest::newRow("port 443 written") << QStringLiteral("https://") + QStringLiteral(OSKEL_WEB_HOST)
                                                  + QStringLiteral(":443/join?chatId=g1#og1.") + kToken
                                          << QStringLiteral("g1|-|") + kToken + QStringLiteral("|-|-");
        // Scheme and host are case-insensitive in a URL. The path is left in lower case here.
        QTest::newRow("host in capitals") << QStringLiteral("HTTPS://") + QStringLiteral(OSKEL_WEB_HOST).toUpper()
                                                  + QStringLiteral("/join?chatId=g1")
                                          << QStringLiteral("g1|-|-|-|-");
        QTest::newRow("user info") << QStringLiteral("https://bob@") + QStringLiteral(OSKEL_WEB_HOST)
                                           + QStringLiteral("/join?chatId=g1")
                                   << QStringLiteral("null");
        // The user info is present but empty. Testing for a non-empty user name would miss the
        // "@".
        QTest::newRow("empty user info") << QStringLiteral("https://@") + QStringLiteral(OSKEL_WEB_HOST)
                                                 + QStringLiteral("/join?chatId=g1")
                                         << QStringLiteral("null");
        QTest::newRow("http") << QStringLiteral("http://") + QStringLiteral(OSKEL_WEB_HOST) + QStringLiteral("/join?chatId=g1")
                              << QStringLiteral("null");
        QTest::newRow("authority without scheme") << QStringLiteral("//") + QStringLiteral(OSKEL_WEB_HOST)
                                                          + QStringLiteral("/join?chatId=g1")
                                                  << QStringLiteral("null");

        QTest::newRow("title repeated") << site(QStringLiteral("/join?chatId=g1&title=a&title=b")) << QStringLiteral("null");
        // Repetition alone refuses the link, even when both values agree.
        QTest::newRow("chatId repeated") << site(QStringLiteral("/join?chatId=g1&chatId=g1")) << QStringLiteral("null");
        // chatId and id are two spellings of one field, as are sharedSecret and key, so giving
        // both counts as a repetition.
        QTest::newRow("chatId and id") << site(QStringLiteral("/join?chatId=g1&id=g2")) << QStringLiteral("null");
        QTest::newRow("sharedSecret and key") << site(QStringLiteral("/join?chatId=g1&sharedSecret=a&key=b"))
                                              << QStringLiteral("null");
        // Parameters without a name are skipped before repetitions are looked for; otherwise the
        // two here would refuse the link.
        QTest::newRow("empty keys ignored") << site(QStringLiteral("/join?=a&chatId=g1&=b")) << QStringLiteral("g1|-|-|-|-");
        // Query values are decoded as form data: "+" becomes a space and %C3%A9 is the UTF-8 form
        // of é.
        QTest::newRow("form decoding") << site(QStringLiteral("/join?chatId=g1&title=Team+%C3%A9t%C3%A9&transport=oskel_group"))
                                       << QStringLiteral("g1|Team \u00e9t\u00e9|-|-|oskel_group");
        // Trimming follows decoding: "+g2+" becomes " g2 " and then "g2", while the title "+"
        // becomes a lone space and so counts as absent.
        QTest::newRow("id and key") << site(QStringLiteral("/join?id=+g2+&key=s3&title=+"))
                                    << QStringLiteral("g2|-|-|s3|-");
        QTest::newRow("unsupported chatId") << site(QStringLiteral("/join?chatId=-g1")) << QStringLiteral("null");
        // "%zz" has no hexadecimal digits. The link is refused even though the damage is only in
        // the optional title.
        QTest::newRow("malformed escape") << site(QStringLiteral("/join?chatId=g1&title=%zz")) << QStringLiteral("null");

        // Without an id in the query, the last path segment serves as the chat id, and a trailing
        // slash does not hide it.
        QTest::newRow("last segment") << site(QStringLiteral("/groups/g1")) << QStringLiteral("g1|-|-|-|-");
        QTest::newRow("last segment, trailing slash") << site(QStringLiteral("/groups/g1/?title=T"))
                                                      << QStringLiteral("g1|T|-|-|-");
        // "join" and "join.html" would be well-formed chat ids, but as last segments they name the
        // page, whatever their case.
        QTest::newRow("path /join") << site(QStringLiteral("/join")) << QStringLiteral("null");
        QTest::newRow("path /JOIN.html") << site(QStringLiteral("/x/JOIN.html")) << QStringLiteral("null");
        QTest::newRow("no path") << site(QString()) << QStringLiteral("null");
        QTest::newRow("relative /join link") << QStringLiteral("/join?chatId=g1#og1.") + kToken
                                             << QStringLiteral("g1|-|") + kToken + QStringLiteral("|-|-");
        QTest::newRow("relative a/b") << QStringLiteral("a/b") << QStringLiteral("b|-|-|-|-");

        QTest::newRow("json chat_id") << QStringLiteral(R"({"type":"am-chat","chat_id":"g1"})") << QStringLiteral("g1|-|-|-|-");
        // The repetition rule holds in JSON too: two spellings of the id give null although the
        // values are equal.
        QTest::newRow("json id and chatId") << QStringLiteral(R"({"id":"g1","chatId":"g1"})") << QStringLiteral("null");
        // The id has to be a JSON string, whereas a number as title is turned into text two rows
        // below.
        QTest::newRow("json chatId a number") << QStringLiteral(R"({"chatId":5})") << QStringLiteral("null");
        // The type may be left out, as the next row shows, but when given it has to fit: "am-chat"
        // passes, "chat" does not.
        QTest::newRow("json other type") << QStringLiteral(R"({"type":"chat","chatId":"g1"})") << QStringLiteral("null");
        QTest::newRow("json title a number") << QStringLiteral(R"({"chatId":"g1","title":5})") << QStringLiteral("g1|5|-|-|-");
        // A null member counts as absent, so shared_secret does not clash with key, and the secret
        // is " k " trimmed to "k".
        QTest::newRow("json secret and transport")
            << QStringLiteral(R"({"chatId":" g1 ","shared_secret":null,"key":" k ","transport":"oskel_group"})")
            << QStringLiteral("g1|-|-|k|oskel_group");
        QTest::newRow("json array") << QStringLiteral(R"([{"chatId":"g1"}])") << QStringLiteral("null");
        QTest::newRow("json broken") << QStringLiteral(R"({"chatId":"g1")") << QStringLiteral("null");

        QTest::newRow("bare id") << QStringLiteral("g1.team") << QStringLiteral("g1.team|-|-|-|-");
        // This text satisfies the chat id rule, yet on its own it is refused, so a pasted token is
        // not mistaken for a group.
        QTest::newRow("bare token-like text") << kToken << QStringLiteral("null");
        QTest::newRow("bare id starting with -") << QStringLiteral("-g1") << QStringLiteral("null");
        // Colons are allowed inside a chat id, but here "chat" reads as a URI scheme, and that
        // reading wins.
        QTest::newRow("bare chat:7 is a URI") << QStringLiteral("chat:7") << QStringLiteral("null");
    }
    void parse()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(describe(OskelChatInvite::parse(text)), expected);
    }

    void identifiers_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("chatId");
        QTest::addColumn<bool>("token");
        QTest::newRow("one letter") << QStringLiteral("a") << true << false;
        QTest::newRow("256 characters") << QString(256, u'a') << true << false;
        QTest::newRow("257 characters") << QString(257, u'a') << false << false;
        QTest::newRow("punctuation after the first") << QStringLiteral("a._:-") << true << false;
        // In a regular expression "$" also matches before a final newline, so this row needs a
        // check that reaches the true end of the text.
        QTest::newRow("trailing newline") << QStringLiteral("g1\n") << false << false;
        QTest::newRow("blank around") << QStringLiteral(" g1") << false << false;
        QTest::newRow("token") << kToken << true << true;
        // Still 43 characters, but the dot belongs to the chat id alphabet only.
        QTest::newRow("token with a dot") << kToken.chopped(1) + u'.' << true << false;
        QTest::newRow("token of 44") << kToken + u'a' << true << false;
    }
    // Neither check trims: " g1" fails here, although parse accepts blanks around its input.
    void identifiers()
    {
        QFETCH(QString, text);
        QFETCH(bool, chatId);
        QFETCH(bool, token);
        QCOMPARE(OskelChatInvite::isSupportedChatId(text), chatId);
        QCOMPARE(OskelChatInvite::isValidToken(text), token);
    }

    // A null QString() stands for a field left unset, while a blank string is a field set to
    // blanks.
    void inviteLink_data()
    {
        QTest::addColumn<QString>("chatId");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("transport");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("expected");
        QTest::newRow("blank title, token") << QStringLiteral("g1") << QStringLiteral("  ") << QStringLiteral("oskel_group")
                                            << kToken
                                            << site(QStringLiteral("/join?chatId=g1&transport=oskel_group#og1.")) + kToken;
        // The title is trimmed, then form-encoded: spaces become "+", "&" becomes %26 and "/"
        // becomes %2F, while ( ) ~ ! * ' stay as they are.
        QTest::newRow("title form-encoded") << QStringLiteral(" g1 ") << QStringLiteral(" Caf\u00e9 & co (1)/x~!*' ")
                                            << QString() << QString()
                                            << site(QStringLiteral("/join?chatId=g1&title=Caf%C3%A9+%26+co+(1)%2Fx~!*'"));
    }
    void inviteLink()
    {
        QFETCH(QString, chatId);
        QFETCH(QString, title);
        QFETCH(QString, transport);
        QFETCH(QString, token);
        QFETCH(QString, expected);
        OskelChatInvite invite;
        invite.chatId = chatId;
        if (!title.isNull())
            invite.title = title;
        if (!transport.isNull())
            invite.transport = transport;
        if (!token.isNull())
            invite.token = token;
        // Set in every row, so that a secret leaking into the link would break the exact
        // comparisons below.
        invite.sharedSecret = QStringLiteral("never-written");
        QCOMPARE(invite.toInviteLink(), expected);
        QCOMPARE(invite.toUri().toString(QUrl::FullyEncoded), expected);
        // What is written reads back the same, but for the secret.
        const auto back = OskelChatInvite::parse(expected);
        QVERIFY(back);
        QCOMPARE(back->chatId, chatId.trimmed());
        // A blank title is left out of the link, so it comes back as absent and not as an empty
        // string.
        QCOMPARE(back->title, invite.title && !title.trimmed().isEmpty() ? std::optional(title.trimmed()) : std::nullopt);
        QCOMPARE(back->token, invite.token);
        QVERIFY(!back->sharedSecret);
    }

    void inviteLinkRefusesWhatCannotBeWritten_data()
    {
        QTest::addColumn<QString>("chatId");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("message");
        // "-": no token.
        QTest::newRow("blank chat id") << QStringLiteral("  ") << QStringLiteral("-") << QStringLiteral("Invalid group identifier.");
        QTest::newRow("chat id with a slash") << QStringLiteral("g/1") << kToken << QStringLiteral("Invalid group identifier.");
        QTest::newRow("short token") << QStringLiteral("g1") << kToken.chopped(1) << QStringLiteral("Invalid group invitation.");
        // An empty token is set, not absent, and is therefore refused rather than dropped.
        QTest::newRow("empty token") << QStringLiteral("g1") << QStringLiteral("") << QStringLiteral("Invalid group invitation.");
    }
    void inviteLinkRefusesWhatCannotBeWritten()
    {
        QFETCH(QString, chatId);
        QFETCH(QString, token);
        QFETCH(QString, message);
        OskelChatInvite invite;
        invite.chatId = chatId;
        if (token != QLatin1String("-"))
            invite.token = token;
        // Both ways of writing have to refuse with the same message: round 0 calls toInviteLink,
        // round 1 calls toUri.
        for (int form = 0; form < 2; ++form) {
            try {
                if (form == 0)
                    invite.toInviteLink();
                else
                    invite.toUri();
                // Reached only when nothing was thrown.
                QFAIL("written");
            } catch (const FormatError &error) {
                QCOMPARE(QString::fromUtf8(error.what()), message);
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestOskelChatInvite)
#include "tst_oskel_chat_invite.moc"
