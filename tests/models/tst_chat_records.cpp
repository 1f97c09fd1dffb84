/*
 * Checks how chat threads, contacts, appearance records and attachment captions are read from JSON
 * and written back, comparing exact bytes so that key order, spacing and number form count. Input
 * text goes through the codec into a record with fromJson, then out again through toJson and the
 * codec. Data functions fill the rows that the test function of the same name runs once per row.
 * Two further tests drive the same normalization through the devtool command. The expected local
 * times hold only under the time zone that main sets before any test runs.
 */
#include "core/json/json_codec.h"
#include "core/messages/attachment_caption.h"
#include "models/chat_appearance.h"
#include "models/chat_message.h"
#include "models/chat_thread.h"
#include "models/contact.h"
#include "models/contact_appearance.h"
#include "support/test_support.h"

#include <QCoreApplication>

namespace {

Json parse(const QByteArray &text)
{
    return JsonCodec::decode(text);
}

// Reads the text into a chat thread and writes it straight back, so a result shows both what the
// reader accepted and what the writer kept. The secret is written unless the caller passes false.
QByteArray chatOut(const QByteArray &input, bool includeSharedSecret = true)
{
    return JsonCodec::encode(ChatThread::fromJson(parse(input)).toJson(includeSharedSecret));
}

QByteArray contactOut(const QByteArray &input)
{
    return JsonCodec::encode(Contact::fromJson(parse(input)).toJson());
}

} // namespace

// Qt Test finds the private slots through the meta-object, so a new test must be a slot here. A
// slot ending in _data supplies rows for its namesake and is not run as a test itself.
class TstChatRecords : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this first and skips the other tests if it fails. It proves the zone is in
    // force: microsecond 0 as a local time must read 05:30 with no trailing Z. Without this, a
    // wrong zone would show up as many confusing row failures.
    void initTestCase()
    {
        QCOMPARE(Timestamp::fromMicros(0, false).toIso8601(), QStringLiteral("1970-01-01T05:30:00.000"));
    }

    void chatReadAndWritten_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");
        // The smallest chat record: id, title, createdAt and category are written even when the
        // input lacks them, while the secret, contact id and flags are left out. The missing date
        // becomes the epoch in local time.
        QTest::newRow("empty object") << QByteArray("{}")
                                      << QByteArray(R"({"id":"","title":"Radivaz Uzerovo","createdAt":"1970-01-01T05:30:00.000","category":""})");
        // Valid JSON of the wrong shape is read as if it were an empty object, not refused.
        QTest::newRow("not an object") << QByteArray("[1]")
                                       << QByteArray(R"({"id":"","title":"Radivaz Uzerovo","createdAt":"1970-01-01T05:30:00.000","category":""})");
        // Output order is fixed, so pinned moves from first to last. Title, category, secret and
        // contact id are trimmed, the unknown key extra is dropped, and the UTC date keeps its Z
        // and gains milliseconds.
        QTest::newRow("full") << QByteArray(R"({"pinned":true,"id":"direct:u2","title":" Ann ","createdAt":"2024-01-02T03:04:05Z","category":" Work ","sharedSecret":" s3 ","contactId":" u2 ","archived":true,"extra":[1]})")
                              << QByteArray(R"({"id":"direct:u2","title":"Ann","createdAt":"2024-01-02T03:04:05.000Z","category":"Work","sharedSecret":"s3","contactId":"u2","archived":true,"pinned":true})");
        QTest::newRow("blank title") << QByteArray(R"({"id":"g","title":"   "})")
                                     << QByteArray(R"({"id":"g","title":"Radivaz Uzerovo","createdAt":"1970-01-01T05:30:00.000","category":""})");
        QTest::newRow("numbers as text") << QByteArray(R"({"id":12,"title":3.5,"category":7})")
                                         << QByteArray(R"({"id":"12","title":"3.5","createdAt":"1970-01-01T05:30:00.000","category":"7"})");
        // The text is trimmed before it is compared, so the padded word also becomes an empty
        // category.
        QTest::newRow("uncategorized is none") << QByteArray(R"({"id":"g","title":"t","category":" Uncategorized "})")
                                               << QByteArray(R"({"id":"g","title":"t","createdAt":"1970-01-01T05:30:00.000","category":""})");
        QTest::newRow("lower-case uncategorized kept") << QByteArray(R"({"id":"g","title":"t","category":"uncategorized"})")
                                                       << QByteArray(R"({"id":"g","title":"t","createdAt":"1970-01-01T05:30:00.000","category":"uncategorized"})");
        QTest::newRow("snake secret when camel missing") << QByteArray(R"({"id":"g","title":"t","shared_secret":" s "})")
                                                         << QByteArray(R"({"id":"g","title":"t","createdAt":"1970-01-01T05:30:00.000","category":"","sharedSecret":"s"})");
        // A null counts as missing here, so the snake-case key is used, unlike an empty string in
        // the next row.
        QTest::newRow("snake secret when camel null") << QByteArray(R"({"id":"g","title":"t","sharedSecret":null,"shared_secret":"s"})")
                                                      << QByteArray(R"({"id":"g","title":"t","createdAt":"1970-01-01T05:30:00.000","category":"","sharedSecret":"s"})");
        // The camel-case key is present, so its empty value wins over the snake-case one. The
        // resulting empty secret is then left out of the output.
        QTest::newRow("empty camel secret, no fallback") << QByteArray(R"({"id":"g","title":"t","sharedSecret":"","shared_secret":"s"})")
                                                         << QByteArray(R"({"id":"g","title":"t","createdAt":"1970-01-01T05:30:00.000","category":""})");
        QTest::newRow("blank contact is group") << QByteArray(R"({"id":"g","title":"t","contactId":"  "})")
                                                << QByteArray(R"({"id":"g","title":"t","createdAt":"1970-01-01T05:30:00.000","category":""})");
        // Only the secret has a snake-case spelling; contact_id is ignored, and the thread is
        // written without a contact.
        QTest::newRow("no snake contact id") << QByteArray(R"({"id":"g","title":"t","contact_id":"u"})")
                                             << QByteArray(R"({"id":"g","title":"t","createdAt":"1970-01-01T05:30:00.000","category":""})");
        // Only a real JSON true sets a flag. The text "true" and the number 1 both read as false,
        // and false flags are not written.
        QTest::newRow("flags from text and number") << QByteArray(R"({"id":"g","title":"t","archived":"true","pinned":1})")
                                                    << QByteArray(R"({"id":"g","title":"t","createdAt":"1970-01-01T05:30:00.000","category":""})");
        // A date without a zone stays local and gets no Z. The fraction grows to six digits
        // because there is a stray microsecond; whole milliseconds are written with three.
        QTest::newRow("local time kept local") << QByteArray(R"({"id":"g","title":"t","createdAt":"2024-01-02 03:04:05.000001"})")
                                               << QByteArray(R"({"id":"g","title":"t","createdAt":"2024-01-02T03:04:05.000001","category":""})");
        // Lists and objects in text fields turn into their JSON text, so an empty list becomes the
        // two characters [] and counts as a filled-in secret. A wrong type for the date gives the
        // epoch, and for the flags gives false.
        QTest::newRow("wrong types") << QByteArray(R"({"id":[1],"title":[],"createdAt":true,"category":{},"sharedSecret":[],"contactId":{},"archived":{},"pinned":[]})")
                                     << QByteArray(R"({"id":"[1]","title":"[]","createdAt":"1970-01-01T05:30:00.000","category":"{}","sharedSecret":"[]","contactId":"{}"})");
    }
    void chatReadAndWritten()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        QCOMPARE(chatOut(input), expected);
        // Feeding the written form back in must change nothing, so repeated loading and saving
        // cannot make a record drift.
        QCOMPARE(chatOut(expected), expected);
    }

    void chatSecretKeptOutOnRequest()
    {
        const QByteArray input = R"({"id":"direct:u","title":"t","createdAt":"2024-01-02T03:04:05Z","sharedSecret":"s","contactId":"u"})";
        QCOMPARE(chatOut(input, false),
                 QByteArray(R"({"id":"direct:u","title":"t","createdAt":"2024-01-02T03:04:05.000Z","category":"","contactId":"u"})"));
        // Shows that the secret was really read from this input; otherwise the check above could
        // pass merely because the reader had lost it.
        QVERIFY(chatOut(input).contains(R"("sharedSecret":"s")"));
    }

    void categoryNormalized_data()
    {
        // The optional lets a row tell no value at all from blank text; both must give an empty
        // category.
        QTest::addColumn<std::optional<QString>>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("missing") << std::optional<QString>() << QString();
        QTest::newRow("blank") << std::optional<QString>(QStringLiteral(" \t ")) << QString();
        QTest::newRow("uncategorized") << std::optional<QString>(QStringLiteral("Uncategorized")) << QString();
        QTest::newRow("uncategorized padded") << std::optional<QString>(QStringLiteral("  Uncategorized\n")) << QString();
        // The special word is matched with its exact case, so other spellings remain ordinary
        // category names.
        QTest::newRow("other case kept") << std::optional<QString>(QStringLiteral("UNCATEGORIZED")) << QStringLiteral("UNCATEGORIZED");
        QTest::newRow("trimmed") << std::optional<QString>(QStringLiteral(" Family ")) << QStringLiteral("Family");
    }
    void categoryNormalized()
    {
        QFETCH(std::optional<QString>, value);
        QFETCH(QString, expected);
        QCOMPARE(ChatThread::normalize(value), expected);
    }

    // Besides the written form, these rows give the name to show and whether a local name counts
    // as set, since both can differ from the stored fields.
    void contactReadAndWritten_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<QString>("effectiveName");
        QTest::addColumn<bool>("hasLocalName");
        QTest::newRow("empty object") << QByteArray("{}")
                                      << QByteArray(R"({"id":"","displayName":"Unknown","handle":"","addedAt":"1970-01-01T05:30:00.000"})")
                                      << QStringLiteral("Unknown") << false;
        // Trimming is uneven on purpose of the record's rules: the contact's own display name
        // keeps its spaces, while the local name and category lose theirs.
        QTest::newRow("full") << QByteArray(R"({"id":"u1","displayName":" Ann ","localDisplayName":"  Annie  ","handle":"@ann","addedAt":"2024-01-02T03:04:05Z","category":" Friends "})")
                              << QByteArray(R"({"id":"u1","displayName":" Ann ","localDisplayName":"Annie","handle":"@ann","addedAt":"2024-01-02T03:04:05.000Z","category":"Friends"})")
                              << QStringLiteral("Annie") << true;
        // The stored name stays empty, and the fallback appears only in the effective name. With
        // null, in the next row, the fallback is stored in the record itself.
        QTest::newRow("empty display name stays empty") << QByteArray(R"({"id":"u1","displayName":""})")
                                                        << QByteArray(R"({"id":"u1","displayName":"","handle":"","addedAt":"1970-01-01T05:30:00.000"})")
                                                        << QStringLiteral("Unknown") << false;
        QTest::newRow("null display name is unknown") << QByteArray(R"({"id":"u1","displayName":null})")
                                                      << QByteArray(R"({"id":"u1","displayName":"Unknown","handle":"","addedAt":"1970-01-01T05:30:00.000"})")
                                                      << QStringLiteral("Unknown") << false;
        // The blank local name is dropped, so the own name is used. It is trimmed for display,
        // giving "Ann", while the record still holds " Ann ".
        QTest::newRow("blank local name falls back to own name") << QByteArray(R"({"id":"u1","displayName":" Ann ","localDisplayName":"   "})")
                                                                 << QByteArray(R"({"id":"u1","displayName":" Ann ","handle":"","addedAt":"1970-01-01T05:30:00.000"})")
                                                                 << QStringLiteral("Ann") << false;
        // Chats write a blank category as an empty string; contacts leave the key out.
        QTest::newRow("blank category left out") << QByteArray(R"({"id":"u1","displayName":"A","category":"   "})")
                                                 << QByteArray(R"({"id":"u1","displayName":"A","handle":"","addedAt":"1970-01-01T05:30:00.000"})")
                                                 << QStringLiteral("A") << false;
        // The chat rule that turns this word into no category does not apply to contacts.
        QTest::newRow("uncategorized kept for contacts") << QByteArray(R"({"id":"u1","displayName":"A","category":"Uncategorized"})")
                                                         << QByteArray(R"({"id":"u1","displayName":"A","handle":"","addedAt":"1970-01-01T05:30:00.000","category":"Uncategorized"})")
                                                         << QStringLiteral("A") << false;
        QTest::newRow("no snake keys") << QByteArray(R"({"id":"u1","display_name":"A","local_display_name":"B","added_at":"2024-01-02T03:04:05Z"})")
                                       << QByteArray(R"({"id":"u1","displayName":"Unknown","handle":"","addedAt":"1970-01-01T05:30:00.000"})")
                                       << QStringLiteral("Unknown") << false;
        // A date without a time becomes midnight local time, hence no Z.
        QTest::newRow("numbers as text") << QByteArray(R"({"id":5,"displayName":6,"handle":7.25,"addedAt":"2024-01-02"})")
                                         << QByteArray(R"({"id":"5","displayName":"6","handle":"7.25","addedAt":"2024-01-02T00:00:00.000"})")
                                         << QStringLiteral("6") << false;
        // The empty object becomes the text {}, which is not blank, so it counts as a local name
        // and wins over the display name. A null handle becomes empty text.
        QTest::newRow("wrong types") << QByteArray(R"({"id":[],"displayName":false,"localDisplayName":{},"handle":null,"addedAt":[],"category":[1]})")
                                     << QByteArray(R"({"id":"[]","displayName":"false","localDisplayName":"{}","handle":"","addedAt":"1970-01-01T05:30:00.000","category":"[1]"})")
                                     << QStringLiteral("{}") << true;
    }
    void contactReadAndWritten()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        QFETCH(QString, effectiveName);
        QFETCH(bool, hasLocalName);
        const Contact contact = Contact::fromJson(parse(input));
        QCOMPARE(JsonCodec::encode(contact.toJson()), expected);
        QCOMPARE(contact.effectiveDisplayName(), effectiveName);
        QCOMPARE(contact.hasLocalDisplayName(), hasLocalName);
        QCOMPARE(contactOut(expected), expected);
    }

    void contactWriterTrimsMadeRecords()
    {
        // A record made in memory, not read: the writer still trims the
        // local name and category and drops them when blank.
        const Contact padded({.id = QStringLiteral("u"), .displayName = QStringLiteral(" A "),
                              .localDisplayName = QStringLiteral(" B "), .handle = QStringLiteral("h"),
                              .addedAt = Timestamp::parse(QStringLiteral("2024-01-02T03:04:05Z")),
                              .category = QStringLiteral(" C ")});
        QCOMPARE(JsonCodec::encode(padded.toJson()),
                 QByteArray(R"({"id":"u","displayName":" A ","localDisplayName":"B","handle":"h","addedAt":"2024-01-02T03:04:05.000Z","category":"C"})"));
        const Contact blank({.id = QStringLiteral("u"), .displayName = QStringLiteral("   "),
                             .localDisplayName = QStringLiteral(" "), .category = QStringLiteral(" ")});
        // The blank local name did not pass through fromJson, yet it must still count as unset.
        QVERIFY(!blank.hasLocalDisplayName());
        QCOMPARE(blank.effectiveDisplayName(), QStringLiteral("Unknown"));
        QVERIFY(!blank.toJson().contains("localDisplayName"));
        QVERIFY(!blank.toJson().contains("category"));
    }

    // Unset appearance values are written as null instead of being left out, unlike the optional
    // keys of chats and contacts. Whole doubles keep their decimal point, so 12.0 is not shortened
    // to 12.
    void appearanceWritesEveryKey()
    {
        const ChatAppearance toneOnly({.toneUri = QStringLiteral("tone:a"), .toneName = QStringLiteral("A")});
        QCOMPARE(JsonCodec::encode(toneOnly.toJson()),
                 QByteArray(R"({"backgroundUri":null,"backgroundBrightness":null,"backgroundBlur":null,"toneUri":"tone:a","toneName":"A"})"));
        const ChatAppearance full({.backgroundUri = QStringLiteral("file:b.png"), .backgroundBrightness = 0.5,
                                   .backgroundBlur = 12.0});
        QCOMPARE(JsonCodec::encode(full.toJson()),
                 QByteArray(R"({"backgroundUri":"file:b.png","backgroundBrightness":0.5,"backgroundBlur":12.0,"toneUri":null,"toneName":null})"));
        QCOMPARE(JsonCodec::encode(ContactAppearance({}).toJson()), QByteArray(R"({"toneUri":null,"toneName":null})"));
        QCOMPARE(JsonCodec::encode(ContactAppearance({.toneName = QStringLiteral("Bell")}).toJson()),
                 QByteArray(R"({"toneUri":null,"toneName":"Bell"})"));
    }

    // A caption is the trimmed body of an attachment message, unless that body is just the
    // automatic label, either alone or followed by the attachment's own name.
    void captionOfAttachment_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("caption");
        QTest::newRow("fixed label") << QByteArray(R"({"type":"attachment","attachmentPath":"/a","body":"Attachment"})") << QString();
        // Name and body are both trimmed before comparing: " a.png " gives the label "Attachment:
        // a.png", which equals the trimmed body, so there is no caption.
        QTest::newRow("label with name") << QByteArray(R"({"type":"attachment","attachmentPath":"/a","attachmentName":" a.png ","body":" Attachment: a.png "})") << QString();
        // The label names a different file, so it is taken as text somebody typed and kept whole.
        QTest::newRow("label with other name") << QByteArray(R"({"type":"attachment","attachmentPath":"/a","attachmentName":"a.png","body":"Attachment: b.png"})") << QStringLiteral("Attachment: b.png");
        QTest::newRow("typed caption trimmed") << QByteArray(R"({"type":"attachment","attachmentPath":"/a","body":"  look at this  "})") << QStringLiteral("look at this");
        QTest::newRow("blank body") << QByteArray(R"({"type":"attachment","attachmentPath":"/a","body":"  "})") << QString();
        // With no path, the removed-media flag is enough for the message to count as an
        // attachment. The last row has neither, and its body gives no caption.
        QTest::newRow("removed media still captioned") << QByteArray(R"({"type":"attachment","localMediaRemoved":true,"body":"hi"})") << QStringLiteral("hi");
        QTest::newRow("label case matters") << QByteArray(R"({"type":"attachment","attachmentPath":"/a","body":"attachment"})") << QStringLiteral("attachment");
        QTest::newRow("not an attachment") << QByteArray(R"({"type":"text","body":"hello"})") << QString();
        QTest::newRow("attachment without file") << QByteArray(R"({"type":"attachment","body":"hello"})") << QString();
    }
    void captionOfAttachment()
    {
        QFETCH(QByteArray, message);
        QFETCH(QString, caption);
        QCOMPARE(attachmentCaption(ChatMessage::fromJson(parse(message))), caption);
    }

    void devtoolNormalizes_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");
        // The command leaves the secret out, unlike the default of chatOut above, and still
        // applies the title fallback.
        QTest::newRow("chat, secret left out") << QStringLiteral("chat-thread")
                                               << QByteArray(R"({"id":"direct:u","title":" ","createdAt":"2024-01-02T03:04:05Z","sharedSecret":"s","contactId":"u","archived":true})")
                                               << QByteArray(R"({"id":"direct:u","title":"Radivaz Uzerovo","createdAt":"2024-01-02T03:04:05.000Z","category":"","contactId":"u","archived":true})");
        QTest::newRow("contact") << QStringLiteral("contact")
                                 << QByteArray(R"({"id":"u","localDisplayName":" B ","addedAt":"2024-01-02T03:04:05Z","x":1})")
                                 << QByteArray(R"({"id":"u","displayName":"Unknown","localDisplayName":"B","handle":"","addedAt":"2024-01-02T03:04:05.000Z"})");
    }
    void devtoolNormalizes()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        // Lives until the function returns, so it covers the whole devtool run, and each row gets
        // its own.
        TestSupport::TempHome home;
        const auto result = TestSupport::runDevtool({QStringLiteral("record-normalize"), kind}, input);
        // Checked before the output, so a failed run is reported by its exit code and not as a
        // text mismatch.
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.out, expected);
    }

    // The kind must match in full: "chat" is no short form of "chat-thread". The refusal comes as
    // exit code 1 with a JSON error object on the output.
    void devtoolRefusesUnknownKind()
    {
        TestSupport::TempHome home;
        const auto result = TestSupport::runDevtool({QStringLiteral("record-normalize"), QStringLiteral("chat")}, "{}");
        QCOMPARE(result.exitCode, 1);
        // The empty default makes a missing type key fail the comparison.
        QCOMPARE(parse(result.out).value("type", std::string()), std::string("ArgumentError"));
    }
};

// The zone is set before the application object and the tests, so no time is converted under the
// machine's own zone. POSIX offsets count westward, so -5:30 means five and a half hours ahead of
// UTC, which is why the epoch reads 05:30 in the expected texts.
int main(int argc, char **argv)
{
    // A fixed zone away from UTC (POSIX form, no zone database needed), so
    // that local and UTC times are told apart.
    qputenv("TZ", "XST-5:30");
    QCoreApplication app(argc, argv);
    TstChatRecords test;
    // The result is nonzero when tests fail, and it becomes the exit code that a test runner sees.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_chat_records.moc"
