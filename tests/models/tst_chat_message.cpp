/*
 * Pins down how ChatMessage turns loosely shaped JSON into a record and writes it back in one
 * fixed form. Many cases send JSON text through JsonCodec::decode, ChatMessage::fromJson and
 * toJson and compare the encoded bytes, so a changed number format or member order shows up as a
 * failure. Others build records through the constructor or copyWith and check that the same rules
 * hold there. Written output has to be a fixed point: reading it and writing it again gives the
 * same bytes. The expected local times hold only in the zone that main sets before it makes the
 * application object.
 */
#include "core/json/json_codec.h"
#include "core/timestamp.h"
#include "models/chat_message.h"
#include "support/test_support.h"

#include <QCoreApplication>

namespace {

// Decodes with the same codec that encodes the results, so a test covers the way from text to
// record to text, including the difference between 42 and 1.5 that the id rows depend on.
Json parse(const QByteArray &text)
{
    return JsonCodec::decode(text);
}

// Reads and writes in one step. Unknown keys, snake_case names and unusable values do not survive
// it, so its result may differ from the input; comparing a second pass with the first is what
// shows that the form is stable.
QByteArray canonical(const Json &input)
{
    return JsonCodec::encode(ChatMessage::fromJson(input).toJson());
}

// The compact JSON text of one member of the message's canonical form, or
// the empty text when the writer leaves the member out.
QByteArray writtenMember(const Json &input, const char *key)
{
    // Kept in a named object because the iterator from find points into it; a temporary would be
    // gone before the encode call.
    const Json written = ChatMessage::fromJson(input).toJson();
    const auto it = written.find(key);
    // An empty result can only mean a missing member: a member holding empty text encodes as two
    // quote characters, so the rows can tell the two apart.
    return it == written.end() ? QByteArray() : JsonCodec::encode(*it);
}

// Local times in this test are those of a fixed zone at UTC+05:30.
const QByteArray kLocalEpoch = "\"1970-01-01T05:30:00.000\"";

} // namespace

// Qt Test runs initTestCase first and then the other private slots, calling a test once per row of
// the slot with the same name plus _data. The class has no fields, so no test leaves object state
// behind for the next one.
class TstChatMessage : public QObject
{
    Q_OBJECT

private slots:
    // Microsecond 0 has to print as 05:30 on the first of January 1970, which is the epoch seen
    // from UTC+05:30, and without a Z because it is a local time. If this fails, Qt Test does not
    // run the test functions, so a zone that did not take effect gives one clear failure.
    void initTestCase()
    {
        // Without the zone every local-time expectation below is meaningless.
        QCOMPARE(Timestamp::fromMicros(0, false).toIso8601(), QStringLiteral("1970-01-01T05:30:00.000"));
    }

    // One row is one rule: the input, the member to look at in the written form, and its exact
    // JSON text. Text is expected with its quotes and numbers without, so a row also fixes the
    // JSON type that is written.
    void readsLeniently_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("expected"); // empty: the key is not written

        // Text fields.
        QTest::newRow("numeric id as text") << QByteArray(R"({"id":42})") << QByteArray("id") << QByteArray(R"("42")");
        // A real keeps its fraction when it becomes text, in contrast to the integer fields
        // further down, which cut 12.9 to 12.
        QTest::newRow("real id keeps decimal form") << QByteArray(R"({"id":1.5})") << QByteArray("id") << QByteArray(R"("1.5")");
        QTest::newRow("boolean sender as text") << QByteArray(R"({"senderId":true})") << QByteArray("senderId") << QByteArray(R"("true")");
        // The members chatId, senderId and body are written even when they have nothing to say, so
        // a missing or null value shows as empty text and not as an absent member.
        QTest::newRow("missing chat id empty") << QByteArray(R"({"id":"m"})") << QByteArray("chatId") << QByteArray(R"("")");
        QTest::newRow("null body empty") << QByteArray(R"({"body":null})") << QByteArray("body") << QByteArray(R"("")");
        QTest::newRow("id not trimmed") << QByteArray(R"({"id":" m1 "})") << QByteArray("id") << QByteArray(R"(" m1 ")");
        QTest::newRow("body not trimmed") << QByteArray(R"({"body":"  hi  "})") << QByteArray("body") << QByteArray(R"("  hi  ")");
        // protocolMessageId is trimmed, and blank text counts as no value, so no member is
        // written. attachmentName keeps its spaces, and editId keeps even an empty text, because
        // for it empty and absent are two different states.
        QTest::newRow("protocol id trimmed") << QByteArray(R"({"protocolMessageId":" p1 "})") << QByteArray("protocolMessageId") << QByteArray(R"("p1")");
        QTest::newRow("blank protocol id absent") << QByteArray(R"({"protocolMessageId":"   "})") << QByteArray("protocolMessageId") << QByteArray();
        QTest::newRow("optional text not trimmed") << QByteArray(R"({"attachmentName":" a.png "})") << QByteArray("attachmentName") << QByteArray(R"(" a.png ")");
        QTest::newRow("optional text from number") << QByteArray(R"({"stickerId":7})") << QByteArray("stickerId") << QByteArray(R"("7")");
        QTest::newRow("optional empty text kept") << QByteArray(R"({"editId":""})") << QByteArray("editId") << QByteArray(R"("")");

        // Type.
        QTest::newRow("blank type is text, second key unread") << QByteArray(R"({"type":"   ","messageType":"voice"})") << QByteArray("type") << QByteArray(R"("text")");
        // messageType is looked at only when type is missing or null. In the row above, type holds
        // three spaces: it is present, so voice is not read, and trimming then leaves nothing,
        // which becomes text.
        QTest::newRow("messageType alone") << QByteArray(R"({"messageType":"voice"})") << QByteArray("type") << QByteArray(R"("voice")");
        QTest::newRow("null type falls back") << QByteArray(R"({"type":null,"messageType":"sticker"})") << QByteArray("type") << QByteArray(R"("sticker")");
        // Case is data here: Voice is stored as it came and, as typeIsReadFromItsText shows, does
        // not count as the voice type.
        QTest::newRow("type case kept") << QByteArray(R"({"type":"Voice"})") << QByteArray("type") << QByteArray(R"("Voice")");
        QTest::newRow("unknown type kept, trimmed") << QByteArray(R"({"type":" poll "})") << QByteArray("type") << QByteArray(R"("poll")");
        QTest::newRow("missing type is text") << QByteArray("{}") << QByteArray("type") << QByteArray(R"("text")");

        // Second keys: snake_case for the optional fields only.
        QTest::newRow("snake sticker pack") << QByteArray(R"({"sticker_pack_id":"p"})") << QByteArray("stickerPackId") << QByteArray(R"("p")");
        QTest::newRow("snake attachment path") << QByteArray(R"({"attachment_path":"/a"})") << QByteArray("attachmentPath") << QByteArray(R"("/a")");
        // The value found under the second key goes through the same integer rule as one under the
        // first, so the text comes out as a bare number.
        QTest::newRow("snake voice duration") << QByteArray(R"({"voice_duration_ms":"1500"})") << QByteArray("voiceDurationMs") << QByteArray("1500");
        QTest::newRow("snake delivered") << QByteArray(R"({"delivered_at":"2024-01-02T03:04:05Z"})") << QByteArray("deliveredAt") << QByteArray(R"("2024-01-02T03:04:05.000Z")");
        QTest::newRow("snake retry count") << QByteArray(R"({"retry_count":3})") << QByteArray("retryCount") << QByteArray("3");
        QTest::newRow("snake last error") << QByteArray(R"({"last_send_error":"offline"})") << QByteArray("lastSendError") << QByteArray(R"("offline")");
        QTest::newRow("snake created") << QByteArray(R"({"created_at":"2024-01-02T03:04:05Z"})") << QByteArray("createdAt") << QByteArray(R"("2024-01-02T03:04:05.000Z")");
        // Which key is read is settled by presence alone: the camelCase value wins unless it is
        // missing or null. Empty text is a value, so an empty voiceMime hides the audio/ogg under
        // voice_mime.
        QTest::newRow("camel wins over snake") << QByteArray(R"({"stickerId":"a","sticker_id":"b"})") << QByteArray("stickerId") << QByteArray(R"("a")");
        QTest::newRow("null camel falls back") << QByteArray(R"({"voicePath":null,"voice_path":"/v"})") << QByteArray("voicePath") << QByteArray(R"("/v")");
        QTest::newRow("empty camel does not fall back") << QByteArray(R"({"voiceMime":"","voice_mime":"audio/ogg"})") << QByteArray("voiceMime") << QByteArray(R"("")");
        // The snake_case names from here on are not read at all. chatId and senderId then come out
        // as empty text, and the optional members are left out, so an alias added by accident
        // would change a result.
        QTest::newRow("no snake protocol id") << QByteArray(R"({"protocol_message_id":"p"})") << QByteArray("protocolMessageId") << QByteArray();
        QTest::newRow("no snake chat id") << QByteArray(R"({"chat_id":"c"})") << QByteArray("chatId") << QByteArray(R"("")");
        QTest::newRow("no snake sender id") << QByteArray(R"({"sender_id":"s"})") << QByteArray("senderId") << QByteArray(R"("")");
        QTest::newRow("no snake media removed") << QByteArray(R"({"local_media_removed":true})") << QByteArray("localMediaRemoved") << QByteArray();
        QTest::newRow("no snake edited") << QByteArray(R"({"edited_at":"2024-01-02T03:04:05Z"})") << QByteArray("editedAt") << QByteArray();
        QTest::newRow("no snake edit id") << QByteArray(R"({"edit_id":"e"})") << QByteArray("editId") << QByteArray();
        QTest::newRow("no snake edit pending") << QByteArray(R"({"edit_pending":true})") << QByteArray("editPending") << QByteArray();

        // Integers.
        QTest::newRow("real truncated") << QByteArray(R"({"attachmentSize":12.9})") << QByteArray("attachmentSize") << QByteArray("12");
        // Truncation goes toward zero; rounding down would give -13.
        QTest::newRow("negative real truncated toward zero") << QByteArray(R"({"retryCount":-12.9})") << QByteArray("retryCount") << QByteArray("-12");
        QTest::newRow("text trimmed") << QByteArray(R"({"attachmentSize":" 42 "})") << QByteArray("attachmentSize") << QByteArray("42");
        QTest::newRow("text with sign") << QByteArray(R"({"attachmentSize":"+42"})") << QByteArray("attachmentSize") << QByteArray("42");
        // Hexadecimal needs the 0x prefix, with the sign in front of it, so -0x10 is -16. A
        // leading zero does not mean octal: 010 is 10 and not 8.
        QTest::newRow("hexadecimal text") << QByteArray(R"({"attachmentSize":"0x1F"})") << QByteArray("attachmentSize") << QByteArray("31");
        QTest::newRow("negative hexadecimal text") << QByteArray(R"({"retryCount":"-0x10"})") << QByteArray("retryCount") << QByteArray("-16");
        QTest::newRow("leading zero is decimal") << QByteArray(R"({"attachmentSize":"010"})") << QByteArray("attachmentSize") << QByteArray("10");
        // Text has to be an integer from end to end. The number 12.9 is cut to 12, but the text
        // 4.5 is dropped, and 1e3 is not read as 1000.
        QTest::newRow("letters absent") << QByteArray(R"({"attachmentSize":"abc"})") << QByteArray("attachmentSize") << QByteArray();
        QTest::newRow("decimal text absent") << QByteArray(R"({"attachmentSize":"4.5"})") << QByteArray("attachmentSize") << QByteArray();
        QTest::newRow("exponent text absent") << QByteArray(R"({"attachmentSize":"1e3"})") << QByteArray("attachmentSize") << QByteArray();
        QTest::newRow("bare 0x absent") << QByteArray(R"({"attachmentSize":"0x"})") << QByteArray("attachmentSize") << QByteArray();
        // Both ends of the signed 64-bit range are kept exactly, which rules out a detour through
        // double: 9223372036854775807 would be rounded to 9223372036854775808 there.
        QTest::newRow("largest integer text") << QByteArray(R"({"attachmentSize":"9223372036854775807"})") << QByteArray("attachmentSize") << QByteArray("9223372036854775807");
        QTest::newRow("smallest integer text") << QByteArray(R"({"retryCount":"-9223372036854775808"})") << QByteArray("retryCount") << QByteArray("-9223372036854775808");
        // One past the largest value is dropped; it neither wraps nor stops at the limit. The
        // hexadecimal row holds 2 to the power of 64, and the unsigned row one less than that,
        // which would turn into -1 if it were cast to a signed type.
        QTest::newRow("overflowing text absent") << QByteArray(R"({"attachmentSize":"9223372036854775808"})") << QByteArray("attachmentSize") << QByteArray();
        QTest::newRow("overflowing hex absent") << QByteArray(R"({"attachmentSize":"0x10000000000000000"})") << QByteArray("attachmentSize") << QByteArray();
        QTest::newRow("overflowing unsigned absent") << QByteArray(R"({"attachmentSize":18446744073709551615})") << QByteArray("attachmentSize") << QByteArray();
        QTest::newRow("huge real absent") << QByteArray(R"({"attachmentSize":1e300})") << QByteArray("attachmentSize") << QByteArray();
        // A value of the wrong kind still counts as present, so the 7 under attachment_size is not
        // used.
        QTest::newRow("boolean absent, no fallback") << QByteArray(R"({"attachmentSize":true,"attachment_size":7})") << QByteArray("attachmentSize") << QByteArray();
        QTest::newRow("list absent") << QByteArray(R"({"voiceDurationMs":[1]})") << QByteArray("voiceDurationMs") << QByteArray();
        QTest::newRow("snake text used when camel missing") << QByteArray(R"({"attachment_size":"7"})") << QByteArray("attachmentSize") << QByteArray("7");

        // Inline flag: the only field that falls back past a present value.
        QTest::newRow("inline text falls back to false") << QByteArray(R"({"attachmentInline":"yes","attachment_inline":false})") << QByteArray("attachmentInline") << QByteArray("false");
        // This flag has three states, so false is written and only a missing value leaves the
        // member out. The plain flags further down write nothing for false.
        QTest::newRow("inline false written") << QByteArray(R"({"attachmentInline":false})") << QByteArray("attachmentInline") << QByteArray("false");
        QTest::newRow("inline camel wins") << QByteArray(R"({"attachmentInline":true,"attachment_inline":false})") << QByteArray("attachmentInline") << QByteArray("true");
        QTest::newRow("inline missing absent") << QByteArray("{}") << QByteArray("attachmentInline") << QByteArray();
        QTest::newRow("inline number absent") << QByteArray(R"({"attachmentInline":1})") << QByteArray("attachmentInline") << QByteArray();

        // Flags: only the literal true.
        QTest::newRow("flag true") << QByteArray(R"({"localMediaRemoved":true})") << QByteArray("localMediaRemoved") << QByteArray("true");
        // The text "true" and the number 1 read as false, and since false is not written, these
        // rows look the same as a flag that was never given.
        QTest::newRow("flag text true") << QByteArray(R"({"localMediaRemoved":"true"})") << QByteArray("localMediaRemoved") << QByteArray();
        QTest::newRow("flag number one") << QByteArray(R"({"editPending":1})") << QByteArray("editPending") << QByteArray();
        QTest::newRow("flag false left out") << QByteArray(R"({"editPending":false})") << QByteArray("editPending") << QByteArray();

        // Times.
        QTest::newRow("created missing is local epoch") << QByteArray("{}") << QByteArray("createdAt") << kLocalEpoch;
        // createdAt is written in each case and so needs a default: microsecond 0 as a local time,
        // hence 05:30 and no Z. A bare number is not taken as a count since the epoch.
        QTest::newRow("created unreadable is local epoch") << QByteArray(R"({"createdAt":"yesterday"})") << QByteArray("createdAt") << kLocalEpoch;
        QTest::newRow("created number is local epoch") << QByteArray(R"({"createdAt":1700000000000})") << QByteArray("createdAt") << kLocalEpoch;
        // The unreadable camelCase text is present, so the good created_at is ignored: the key is
        // chosen before the text is parsed.
        QTest::newRow("unreadable camel time, no fallback") << QByteArray(R"({"createdAt":"x","created_at":"2024-01-02T03:04:05Z"})") << QByteArray("createdAt") << kLocalEpoch;
        QTest::newRow("date alone is local") << QByteArray(R"({"createdAt":"2024-01-02"})") << QByteArray("createdAt") << QByteArray(R"("2024-01-02T00:00:00.000")");
        QTest::newRow("space separator") << QByteArray(R"({"createdAt":"2024-01-02 03:04:05"})") << QByteArray("createdAt") << QByteArray(R"("2024-01-02T03:04:05.000")");
        // Three fraction digits are written when nothing is left below the millisecond, otherwise
        // six: .120000 becomes .120, and .123456 stays.
        QTest::newRow("microseconds kept") << QByteArray(R"({"createdAt":"2024-01-02T03:04:05.123456Z"})") << QByteArray("createdAt") << QByteArray(R"("2024-01-02T03:04:05.123456Z")");
        QTest::newRow("zero microseconds left out") << QByteArray(R"({"createdAt":"2024-01-02T03:04:05.120000Z"})") << QByteArray("createdAt") << QByteArray(R"("2024-01-02T03:04:05.120Z")");
        // An offset is applied and then forgotten: 03:04:05 at +02:00 is 01:04:05 in UTC, written
        // with Z. A time without a zone stays local and gets no Z.
        QTest::newRow("offset gives utc") << QByteArray(R"({"readAt":"2024-01-02T03:04:05+02:00"})") << QByteArray("readAt") << QByteArray(R"("2024-01-02T01:04:05.000Z")");
        QTest::newRow("local time stays local") << QByteArray(R"({"queuedAt":"2024-01-02T03:04:05"})") << QByteArray("queuedAt") << QByteArray(R"("2024-01-02T03:04:05.000")");
        // editedAt is turned into UTC on writing, unlike queuedAt above. Taking five and a half
        // hours from 03:04:05 gives 21:34:05 on the day before.
        QTest::newRow("edited local written in utc") << QByteArray(R"({"editedAt":"2024-01-02T03:04:05"})") << QByteArray("editedAt") << QByteArray(R"("2024-01-01T21:34:05.000Z")");
        // A year of more than four digits carries a sign and six digits, both when read and when
        // written.
        QTest::newRow("wide year") << QByteArray(R"({"failedAt":"+012345-01-02T00:00:00Z"})") << QByteArray("failedAt") << QByteArray(R"("+012345-01-02T00:00:00.000Z")");
        // An optional time has an absent state, so unreadable text leaves it out where createdAt
        // would get the local epoch.
        QTest::newRow("unreadable optional time absent") << QByteArray(R"({"submittedAt":"2024-13"})") << QByteArray("submittedAt") << QByteArray();

        // Reactions.
        QTest::newRow("reactions object reads empty") << QByteArray(R"({"reactions":{"emoji":"x","senderId":"u"}})") << QByteArray("reactions") << QByteArray();
        // Bad elements are dropped one by one without losing the list: the first has no emoji, the
        // second a blank senderId, the third is a number. The fourth survives, trimmed and read in
        // part from snake_case keys.
        QTest::newRow("bad reactions dropped") << QByteArray(R"({"reactions":[{"senderId":"u"},{"emoji":"x","senderId":"  "},7,{"emoji":" x ","sender_id":" u ","created_at":"2024-01-02T03:04:05Z"}]})")
                                               << QByteArray("reactions") << QByteArray(R"([{"emoji":"x","senderId":"u","createdAt":"2024-01-02T03:04:05.000Z"}])");
        // A missing time is no reason to drop a reaction; it gets the same default as the
        // createdAt of the message.
        QTest::newRow("reaction without time is local epoch") << QByteArray(R"({"reactions":[{"emoji":"x","senderId":"u"}]})")
                                                              << QByteArray("reactions") << QByteArray(R"([{"emoji":"x","senderId":"u","createdAt":"1970-01-01T05:30:00.000"}])");
        QTest::newRow("no snake reactions") << QByteArray(R"({"reactions_list":[{"emoji":"x","senderId":"u"}]})") << QByteArray("reactions") << QByteArray();

        // Reply preview.
        QTest::newRow("reply with blank sender is none") << QByteArray(R"({"replyTo":{"messageId":"m","senderId":" "}})") << QByteArray("replyTo") << QByteArray();
        // The aliases work inside the preview too. Its missing type and previewText are filled in
        // and written, as "text" and as empty text.
        QTest::newRow("reply from snake keys") << QByteArray(R"({"replyTo":{"messageId":"m","sender_id":"u"}})")
                                               << QByteArray("replyTo") << QByteArray(R"({"messageId":"m","senderId":"u","type":"text","previewText":""})");
        // The ids and the type of a preview are trimmed, while the preview text keeps its spaces.
        QTest::newRow("reply under snake key, fields trimmed") << QByteArray(R"({"reply_to":{"message_id":" m ","senderId":" u ","type":" voice ","preview_text":" hi "}})")
                                                               << QByteArray("replyTo") << QByteArray(R"({"messageId":"m","senderId":"u","type":"voice","previewText":" hi "})");
        QTest::newRow("reply blank type is text") << QByteArray(R"({"replyTo":{"messageId":"m","senderId":"u","type":"  "}})")
                                                  << QByteArray("replyTo") << QByteArray(R"({"messageId":"m","senderId":"u","type":"text","previewText":""})");
        QTest::newRow("reply as text is none") << QByteArray(R"({"replyTo":"m"})") << QByteArray("replyTo") << QByteArray();

        // Waveform.
        QTest::newRow("waveform integers become reals") << QByteArray(R"({"voiceWaveform":[0,1]})") << QByteArray("voiceWaveform") << QByteArray("[0.0,1.0]");
        QTest::newRow("waveform snake key") << QByteArray(R"({"voice_waveform":[0.5]})") << QByteArray("voiceWaveform") << QByteArray("[0.5]");
        // One bad level discards the whole waveform; nothing is clamped or cut out. Here 1.01
        // takes the valid 0.5 with it. The bounds themselves are allowed, as 0 and 1 in the first
        // waveform row show.
        QTest::newRow("waveform above one") << QByteArray(R"({"voiceWaveform":[0.5,1.01]})") << QByteArray("voiceWaveform") << QByteArray();
        QTest::newRow("waveform negative") << QByteArray(R"({"voiceWaveform":[-0.1]})") << QByteArray("voiceWaveform") << QByteArray();
        // Levels are not converted the way text and integer fields are: neither the text "0.5" nor
        // true counts as a number here.
        QTest::newRow("waveform text element") << QByteArray(R"({"voiceWaveform":[0.5,"0.5"]})") << QByteArray("voiceWaveform") << QByteArray();
        QTest::newRow("waveform boolean element") << QByteArray(R"({"voiceWaveform":[true]})") << QByteArray("voiceWaveform") << QByteArray();
        // An empty list counts as no waveform, so a waveform that is present has at least one
        // level.
        QTest::newRow("waveform empty") << QByteArray(R"({"voiceWaveform":[]})") << QByteArray("voiceWaveform") << QByteArray();
        QTest::newRow("waveform not a list") << QByteArray(R"({"voiceWaveform":0.5})") << QByteArray("voiceWaveform") << QByteArray();
    }
    void readsLeniently()
    {
        // Each row takes the same path: decode the input, build and write the record, pick out one
        // member. An absent member and an empty expected column meet as equal empty byte arrays.
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, expected);
        QCOMPARE(writtenMember(parse(input), key.constData()), expected);
    }

    // A waveform may have 96 levels at most. With 97 the list is dropped whole and not shortened
    // to 96.
    void waveformLength_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("kept");
        QTest::newRow("one") << 1 << true;
        QTest::newRow("ninety-six") << 96 << true;
        QTest::newRow("ninety-seven") << 97 << false;
    }
    void waveformLength()
    {
        QFETCH(int, count);
        QFETCH(bool, kept);
        // The level 0.25 lies inside the permitted range, so the count is the only thing that can
        // decide whether the list is kept.
        Json levels = Json::array();
        QList<double> list;
        for (int i = 0; i < count; ++i) {
            levels.push_back(0.25);
            list.append(0.25);
        }
        // The rule holds for every way a message is made.
        const ChatMessage read = ChatMessage::fromJson(Json{{"voiceWaveform", levels}});
        const ChatMessage made({.voiceWaveform = list});
        // The copy names only the body, so the waveform has to be carried over as it stands:
        // present with 1 or 96 levels, absent with 97, where the constructor has already dropped
        // it.
        const ChatMessage copied = made.copyWith({.body = QStringLiteral("b")});
        for (const ChatMessage *message : {&read, &made, &copied}) {
            QCOMPARE(message->voiceWaveform().has_value(), kept);
            // The size is read only where a value is expected, since the optional is empty in the
            // 97 case and must not be dereferenced.
            if (kept)
                QCOMPARE(message->voiceWaveform()->size(), count);
        }
    }

    // JSON has no notation for NaN or infinity, so those levels are handed to the constructor
    // directly.
    void constructorRejectsBadWaveform()
    {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double infinity = std::numeric_limits<double>::infinity();
        // NaN compares false with everything, so a check for below 0 or above 1 would let it pass;
        // the range has to be tested in a form that NaN fails. It sits behind a valid 0.1 here, so
        // looking at the first level is not enough.
        for (const QList<double> &levels : {QList<double>{}, QList<double>{0.1, nan}, QList<double>{infinity},
                                            QList<double>{1.5}}) {
            QVERIFY(!ChatMessage({.voiceWaveform = levels}).voiceWaveform().has_value());
        }
    }

    // A record with everything filled in fixes the order and form of the members, and a small one
    // fixes what is left out.
    void writesCanonically()
    {
        // Designated initializers have to follow the order in which the members are declared, so a
        // new field goes in at its declared place. attachmentPath holds a null QString: the
        // optional still has a value, so "" is written and the member is not left out.
        // attachmentInline is written as false for the same reason.
        const ChatMessage message({
            .id = QStringLiteral("m1"),
            .protocolMessageId = QStringLiteral("p1"),
            .chatId = QStringLiteral("direct:u2"),
            .senderId = QStringLiteral("local"),
            .type = QStringLiteral("attachment"),
            .body = QStringLiteral("caption"),
            .localMediaRemoved = true,
            .editedAt = Timestamp::parse(QStringLiteral("2024-05-06T07:08:09.010")),
            .editId = QStringLiteral("e1"),
            .editPending = true,
            .stickerPackId = QStringLiteral("sp"),
            .stickerId = QStringLiteral("s"),
            .stickerVariant = QStringLiteral("v"),
            .attachmentId = QStringLiteral("a1"),
            .attachmentName = QStringLiteral("photo.png"),
            .attachmentMime = QStringLiteral("image/png"),
            .attachmentSize = 1234,
            .attachmentPath = QString(),
            .attachmentInline = false,
            .voicePath = QStringLiteral("/v"),
            .voiceMime = QStringLiteral("audio/ogg"),
            .voiceDurationMs = 1500,
            .voiceWaveform = QList<double>{0.0, 0.5, 1.0},
            .replyTo = MessageReplyPreview(QStringLiteral("m0"), QStringLiteral("u2"), QStringLiteral("text"),
                                           QStringLiteral("hello")),
            .reactions = {MessageReaction(QStringLiteral("+1"), QStringLiteral("u2"),
                                          Timestamp::parse(QStringLiteral("2024-05-06T07:08:09Z")))},
            .deliveredAt = Timestamp::parse(QStringLiteral("2024-05-06T07:08:10Z")),
            .readAt = Timestamp::parse(QStringLiteral("2024-05-06T07:08:11Z")),
            .queuedAt = Timestamp::parse(QStringLiteral("2024-05-06T07:08:12")),
            .retryingAt = Timestamp::parse(QStringLiteral("2024-05-06T07:08:13Z")),
            .failedAt = Timestamp::parse(QStringLiteral("2024-05-06T07:08:14Z")),
            .submittedAt = Timestamp::parse(QStringLiteral("2024-05-06T07:08:15.000001Z")),
            .retryCount = 2,
            .lastSendError = QStringLiteral("offline"),
            .createdAt = Timestamp::parse(QStringLiteral("2024-05-06T07:08:00")),
        });
        // The adjacent raw strings are joined into one text, so the order of members is part of
        // the check. editedAt moves to UTC, from 07:08:09.010 to 01:38:09.010Z, while queuedAt and
        // createdAt stay local without a Z. submittedAt has a single microsecond and therefore
        // prints six fraction digits.
        const QByteArray expected =
            R"({"id":"m1","protocolMessageId":"p1","chatId":"direct:u2","senderId":"local","type":"attachment",)"
            R"("body":"caption","localMediaRemoved":true,"editedAt":"2024-05-06T01:38:09.010Z","editId":"e1",)"
            R"("editPending":true,"stickerPackId":"sp","stickerId":"s","stickerVariant":"v","attachmentId":"a1",)"
            R"("attachmentName":"photo.png","attachmentMime":"image/png","attachmentSize":1234,"attachmentPath":"",)"
            R"("attachmentInline":false,"voicePath":"/v","voiceMime":"audio/ogg","voiceDurationMs":1500,)"
            R"("voiceWaveform":[0.0,0.5,1.0],"replyTo":{"messageId":"m0","senderId":"u2","type":"text",)"
            R"("previewText":"hello"},"reactions":[{"emoji":"+1","senderId":"u2","createdAt":"2024-05-06T07:08:09.000Z"}],)"
            R"("deliveredAt":"2024-05-06T07:08:10.000Z","readAt":"2024-05-06T07:08:11.000Z",)"
            R"("queuedAt":"2024-05-06T07:08:12.000","retryingAt":"2024-05-06T07:08:13.000Z",)"
            R"("failedAt":"2024-05-06T07:08:14.000Z","submittedAt":"2024-05-06T07:08:15.000001Z","retryCount":2,)"
            R"("lastSendError":"offline","createdAt":"2024-05-06T07:08:00.000"})";
        QCOMPARE(JsonCodec::encode(message.toJson()), expected);
        // Reading the canonical form back gives the same form, key for key.
        QCOMPARE(canonical(parse(expected)), expected);

        // Flags left false, an empty reaction list and optionals without a value leave no member
        // behind. type is written as "text" although it was not set.
        const ChatMessage minimal({.id = QStringLiteral("m2"), .chatId = QStringLiteral("c"),
                                   .senderId = QStringLiteral("u"), .body = QStringLiteral("hi"),
                                   .createdAt = Timestamp::parse(QStringLiteral("2024-05-06T07:08:00Z"))});
        QCOMPARE(JsonCodec::encode(minimal.toJson()),
                 QByteArray(R"({"id":"m2","chatId":"c","senderId":"u","type":"text","body":"hi","createdAt":"2024-05-06T07:08:00.000Z"})"));
    }

    // These rows hold input of the wrong shape, size or range. They have no expected output; the
    // rule is that reading gets through and that the result settles after one pass.
    void hostileInputNeverFails_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("list") << QByteArray("[1,2]");
        QTest::newRow("null") << QByteArray("null");
        QTest::newRow("text") << QByteArray(R"("message")");
        QTest::newRow("extra keys") << QByteArray(R"({"id":"m","x":{"y":[1,{"z":null}]},"__proto__":1})");
        QTest::newRow("nested everywhere") << QByteArray(R"({"id":{"a":[1,2]},"chatId":[[]],"body":{"b":{}},"type":[],"createdAt":{}})");
        // The load here is on the decoder, which has to get through 500 levels. The next row puts
        // 300 levels under replyTo, a member that the reader does look at.
        QTest::newRow("deep nesting") << QByteArray(500, '[') + QByteArray(500, ']');
        QTest::newRow("deep reply") << QByteArray(R"({"replyTo":)") + QByteArray(300, '[') + QByteArray(300, ']') + "}";
        // -9223372036854775809 is one below the smallest signed 64-bit value, and 1e308 fits a
        // double but no integer field. id takes its number as text, so that text has to come back
        // unchanged on the second reading.
        QTest::newRow("huge numbers") << QByteArray(R"({"id":1e308,"attachmentSize":-1e308,"retryCount":-9223372036854775809,"voiceDurationMs":99999999999999999999999})");
        // The first two times use years at the far ends of the six-digit form. The third has the
        // right pattern but a month, day and hour that do not exist.
        QTest::newRow("huge times") << QByteArray(R"({"createdAt":"999999-12-31T23:59:59.999999Z","readAt":"-999999-01-01","queuedAt":"2024-99-99T99:99:99"})");
        // The fraction has 10000 digits, of which a time in microseconds can hold six.
        QTest::newRow("long fraction") << QByteArray(R"({"createdAt":"2024-01-02T03:04:05.)") + QByteArray(10000, '9') + "Z\"}";
    }
    void hostileInputNeverFails()
    {
        QFETCH(QByteArray, input);
        // The first output is compared with its own second pass and not with the input, which may
        // lose members on the way. Because the first output is decoded again, it also has to be
        // JSON that the decoder accepts.
        const Json value = parse(input);
        const QByteArray once = canonical(value);
        QCOMPARE(canonical(parse(once)), once);
    }

    // Every key the reader knows, with every kind of JSON value: the reader
    // never fails and its output is a fixed point of read-then-write.
    void everyKeyWithEveryValueType()
    {
        // Both spellings are listed where the reader knows two. A field or alias added to the
        // reader is covered here only once its name is in this list.
        const char *keys[] = {
            "id", "protocolMessageId", "chatId", "senderId", "type", "messageType", "body", "localMediaRemoved",
            "editedAt", "editId", "editPending", "stickerPackId", "sticker_pack_id", "stickerId", "sticker_id",
            "stickerVariant", "sticker_variant", "attachmentId", "attachment_id", "attachmentName",
            "attachment_name", "attachmentMime", "attachment_mime", "attachmentSize", "attachment_size",
            "attachmentPath", "attachment_path", "attachmentInline", "attachment_inline", "voicePath", "voice_path",
            "voiceMime", "voice_mime", "voiceDurationMs", "voice_duration_ms", "voiceWaveform", "voice_waveform",
            "replyTo", "reply_to", "reactions", "deliveredAt", "delivered_at", "readAt", "read_at", "queuedAt",
            "queued_at", "retryingAt", "retrying_at", "failedAt", "failed_at", "submittedAt", "submitted_at",
            "retryCount", "retry_count", "lastSendError", "last_send_error", "createdAt", "created_at"};
        // Several values sit at the edges of the reading rules: 18446744073709551615 is too large
        // for an integer field, 0x7fffffffffffffff is the largest value that fits, and "  "
        // becomes nothing once trimmed. The lists and objects include one complete reaction list
        // and one complete reply preview.
        const Json values = parse(
            R"([null,true,false,0,-1,1.5,1e308,18446744073709551615,"","  ","x","2024-01-02","0x7fffffffffffffff",)"
            R"([],[0.5],[{}],[{"emoji":"x","senderId":"u"}],{},{"messageId":"m","senderId":"u"},{"a":{"b":[]}}])");
        // Each key is tried alone, so a failure has a single cause. How two spellings of one field
        // compete is left to the rows of readsLeniently.
        for (const char *key : keys) {
            for (const Json &value : values) {
                // The nested braces make an object with one member and not a list of two values.
                const Json input = Json{{key, value}};
                const QByteArray once = canonical(input);
                const QByteArray twice = canonical(parse(once));
                // The comparison is done by hand so that the failure can name the input; QCOMPARE
                // would show only the two outputs. QFAIL returns from the function, so the first
                // unstable pair ends the test.
                if (once != twice)
                    QFAIL(qPrintable(QStringLiteral("not stable for %1").arg(QString::fromUtf8(JsonCodec::encode(input)))));
            }
        }
    }

    // Covers the three things a copy can do with a field: keep it, replace it or clear it.
    void copyWithReplacesAndClears()
    {
        // The send-state fields from deliveredAt to lastSendError start out filled, except readAt,
        // so a kept field can be told from a cleared one.
        const ChatMessage original = ChatMessage::fromJson(parse(
            R"({"id":"m","chatId":"c","senderId":"local","type":"voice","body":"Voice message","voicePath":"/v",)"
            R"("attachmentPath":"/a","voiceWaveform":[0.5],"deliveredAt":"2024-01-01T00:00:01Z",)"
            R"("queuedAt":"2024-01-01T00:00:02Z","retryingAt":"2024-01-01T00:00:03Z","failedAt":"2024-01-01T00:00:04Z",)"
            R"("submittedAt":"2024-01-01T00:00:05Z","retryCount":2,"lastSendError":"offline","createdAt":"2024-01-01T00:00:00Z"})"));

        // Nothing given: an equal record.
        QCOMPARE(JsonCodec::encode(original.copyWith({}).toJson()), JsonCodec::encode(original.toJson()));

        // None for a send-state field clears it; none elsewhere keeps.
        const ChatMessage cleared = original.copyWith({.deliveredAt = std::nullopt, .failedAt = std::nullopt,
                                                        .retryCount = std::nullopt});
        // A field that was not named differs from one named with nullopt. failedAt and retryCount
        // were named and are cleared; queuedAt, retryingAt, submittedAt and lastSendError were not
        // named and stay. deliveredAt was named with nullopt and stays as well, because it is not
        // one of the fields cleared this way.
        QVERIFY(!cleared.failedAt());
        QVERIFY(!cleared.retryCount());
        QVERIFY(cleared.deliveredAt());
        QVERIFY(cleared.queuedAt());
        QVERIFY(cleared.retryingAt());
        QVERIFY(cleared.submittedAt());
        QCOMPARE(cleared.lastSendError(), std::optional<QString>(QStringLiteral("offline")));

        const Timestamp later = Timestamp::parse(QStringLiteral("2024-02-01T00:00:00Z"));
        // A path is emptied by giving an empty QString, which replaces the old value and is still
        // written as "". Giving nullopt there would keep the old path, by the rule checked above.
        const ChatMessage changed = original.copyWith({
            .body = QStringLiteral("edited"),
            .localMediaRemoved = true,
            .editedAt = later,
            .editId = QStringLiteral("e"),
            .editPending = true,
            .attachmentPath = QString(),
            .voicePath = QString(),
            .reactions = QList<MessageReaction>{MessageReaction(QStringLiteral("x"), QStringLiteral("u"), later)},
            .readAt = later,
            .queuedAt = later,
            .retryingAt = std::nullopt,
            .submittedAt = std::nullopt,
            .lastSendError = std::nullopt,
        });
        // retryingAt, submittedAt and lastSendError have gone, while failedAt, retryCount and
        // deliveredAt were not named and keep their values. The waveform stays too: emptying
        // voicePath does not touch it.
        QCOMPARE(JsonCodec::encode(changed.toJson()),
                 QByteArray(R"({"id":"m","chatId":"c","senderId":"local","type":"voice","body":"edited",)"
                            R"("localMediaRemoved":true,"editedAt":"2024-02-01T00:00:00.000Z","editId":"e","editPending":true,)"
                            R"("attachmentPath":"","voicePath":"","voiceWaveform":[0.5],)"
                            R"("reactions":[{"emoji":"x","senderId":"u","createdAt":"2024-02-01T00:00:00.000Z"}],)"
                            R"("deliveredAt":"2024-01-01T00:00:01.000Z","readAt":"2024-02-01T00:00:00.000Z",)"
                            R"("queuedAt":"2024-02-01T00:00:00.000Z","failedAt":"2024-01-01T00:00:04.000Z",)"
                            R"("retryCount":2,"createdAt":"2024-01-01T00:00:00.000Z"})"));
        // The original is untouched.
        QCOMPARE(original.body(), QStringLiteral("Voice message"));
    }

    // A kind asks for more than the type word. An attachment or a voice note needs its path or a
    // set localMediaRemoved, and a sticker needs both of its ids. Blank text does not count, as
    // the rows for the attachment path and the sticker id show.
    void kinds_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<bool>("attachment");
        QTest::addColumn<bool>("voice");
        QTest::addColumn<bool>("sticker");
        QTest::newRow("attachment with path") << QByteArray(R"({"type":"attachment","attachmentPath":"/a"})") << true << false << false;
        QTest::newRow("attachment removed, empty path") << QByteArray(R"({"type":"attachment","localMediaRemoved":true,"attachmentPath":""})") << true << false << false;
        QTest::newRow("attachment, blank path") << QByteArray(R"({"type":"attachment","attachmentPath":"  "})") << false << false << false;
        QTest::newRow("attachment, no path") << QByteArray(R"({"type":"attachment"})") << false << false << false;
        QTest::newRow("voice with path") << QByteArray(R"({"type":"voice","voicePath":"/v"})") << false << true << false;
        // There is no voicePath here: once the media is marked as removed the path is not
        // required, and the message still counts as a voice note.
        QTest::newRow("voice removed") << QByteArray(R"({"type":"voice","localMediaRemoved":true})") << false << true << false;
        QTest::newRow("capital voice") << QByteArray(R"({"type":"Voice","voicePath":"/v"})") << false << false << false;
        // The type word has to match first; the complete members of the other three kinds do not
        // make up for it.
        QTest::newRow("text with paths") << QByteArray(R"({"type":"text","voicePath":"/v","attachmentPath":"/a","stickerPackId":"p","stickerId":"s"})") << false << false << false;
        QTest::newRow("sticker") << QByteArray(R"({"type":"sticker","stickerPackId":"p","stickerId":"s"})") << false << false << true;
        QTest::newRow("sticker, blank id") << QByteArray(R"({"type":"sticker","stickerPackId":"p","stickerId":" "})") << false << false << false;
        QTest::newRow("sticker, no pack") << QByteArray(R"({"type":"sticker","stickerId":"s"})") << false << false << false;
    }
    void kinds()
    {
        QFETCH(QByteArray, input);
        QFETCH(bool, attachment);
        QFETCH(bool, voice);
        QFETCH(bool, sticker);
        const ChatMessage message = ChatMessage::fromJson(parse(input));
        // All three answers are checked in each row, so a message that claims a second kind fails
        // as well.
        QCOMPARE(message.isAttachment(), attachment);
        QCOMPARE(message.isVoiceNote(), voice);
        QCOMPARE(message.isSticker(), sticker);
    }

    // The type is read from its text once, when the record is made; the text
    // stays what is stored, whatever it reads as.
    void typeIsReadFromItsText_data()
    {
        // The enum travels as an int, which needs no metatype declaration and prints as a number
        // when a row fails.
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("stored");
        QTest::newRow("text") << QByteArray(R"({"type":"text"})") << int(MessageType::Text) << "text";
        QTest::newRow("sticker") << QByteArray(R"({"type":"sticker"})") << int(MessageType::Sticker) << "sticker";
        QTest::newRow("voice") << QByteArray(R"({"type":"voice"})") << int(MessageType::Voice) << "voice";
        QTest::newRow("attachment") << QByteArray(R"({"type":"attachment"})") << int(MessageType::Attachment)
                                    << "attachment";
        QTest::newRow("no type") << QByteArray("{}") << int(MessageType::Text) << "text";
        QTest::newRow("spaces around") << QByteArray(R"({"type":" voice "})") << int(MessageType::Voice) << "voice";
        // A word that does not match exactly reads as Other, but the stored text is not replaced,
        // so Voice and poll are written back as they came. The row before matches because its
        // spaces are trimmed first.
        QTest::newRow("capital") << QByteArray(R"({"type":"Voice"})") << int(MessageType::Other) << "Voice";
        QTest::newRow("another type") << QByteArray(R"({"messageType":"poll"})") << int(MessageType::Other) << "poll";
    }
    void typeIsReadFromItsText()
    {
        QFETCH(QByteArray, input);
        QFETCH(int, type);
        QFETCH(QString, stored);
        const ChatMessage message = ChatMessage::fromJson(parse(input));
        QCOMPARE(int(message.messageType()), type);
        // The written member is JSON text, so the stored word is put in quotes before the
        // comparison. This works because none of the words in the table needs escaping.
        QCOMPARE(writtenMember(parse(input), "type"), QByteArray('"' + stored.toUtf8() + '"'));
        // A copy, and below it a record rebuilt from fields(), have to arrive at the same enum
        // value as the first record, though the copy changes only the body.
        const ChatMessage copy = message.copyWith({.body = QStringLiteral("changed")});
        QCOMPARE(int(copy.messageType()), type);
        QCOMPARE(copy.type(), stored);
        QCOMPARE(int(ChatMessage(message.fields()).messageType()), type);
    }

    void receiptAndReactionWords_data()
    {
        // Each word goes to both parsers, so a row for one kind also shows that the other parser
        // refuses the word.
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("receipt");  // -1: not a receipt kind
        QTest::addColumn<int>("reaction"); // -1: not a reaction action
        QTest::newRow("delivered") << "delivered" << int(ReceiptKind::Delivered) << -1;
        // Spaces around the word and capitals do not matter here, in contrast to the message type,
        // where Voice is not voice.
        QTest::newRow("read, spaces and capitals") << " READ " << int(ReceiptKind::Read) << -1;
        QTest::newRow("add") << "add" << -1 << int(ReactionAction::Add);
        QTest::newRow("remove, spaces and capitals") << " Remove " << -1 << int(ReactionAction::Remove);
        QTest::newRow("another word") << "seen" << -1 << -1;
        // "reader" begins with "read", so a match on the beginning would accept it; the whole
        // trimmed word has to agree.
        QTest::newRow("a word inside") << "reader" << -1 << -1;
        QTest::newRow("blank") << "  " << -1 << -1;
    }
    void receiptAndReactionWords()
    {
        QFETCH(QString, text);
        QFETCH(int, receipt);
        QFETCH(int, reaction);
        const std::optional<ReceiptKind> kind = receiptKindFromText(text);
        // An empty optional becomes -1 so that one int column can hold both outcomes. This needs
        // enums that do not use -1 as a value.
        QCOMPARE(kind ? int(*kind) : -1, receipt);
        const std::optional<ReactionAction> action = reactionActionFromText(text);
        QCOMPARE(action ? int(*action) : -1, reaction);
    }

    // Sends a record through the devtool and expects exactly the bytes that canonical gives in
    // this process, so the command and the reader cannot drift apart unnoticed.
    void devtoolNormalizes()
    {
        TestSupport::TempHome home;
        // The input touches several rules at once: 7 becomes the text "7", chat_id is not read,
        // attachment_size gives the number 9, and extra is dropped. createdAt carries a Z, so the
        // result does not depend on the zone the tool runs in.
        const QByteArray input = R"({"id":7,"chat_id":"x","chatId":"c","attachment_size":"9","createdAt":"2024-01-02T03:04:05Z","extra":1})";
        const auto result = TestSupport::runDevtool({QStringLiteral("record-normalize"), QStringLiteral("chat-message")}, input);
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.out, canonical(parse(input)));

        // The command is stricter than the reader: a list at the top ends with exit code 1 and an
        // error object, whereas ChatMessage::fromJson takes such a list in hostileInputNeverFails.
        const auto refused = TestSupport::runDevtool({QStringLiteral("record-normalize"), QStringLiteral("chat-message")}, "[1]");
        QCOMPARE(refused.exitCode, 1);
        // If the error object has no type, value gives the empty default and the comparison fails
        // in the ordinary way.
        QCOMPARE(parse(refused.out).value("type", std::string()), std::string("FormatException"));
    }
};

// Takes the place of the QTEST_MAIN macro, which would make the application object before TZ could
// be set. POSIX counts offsets westward, so -5:30 means five and a half hours ahead of UTC, and
// noon in UTC is 17:30 local time.
int main(int argc, char **argv)
{
    // A fixed zone away from UTC (POSIX form, no zone database needed), so
    // that local and UTC times are told apart.
    qputenv("TZ", "XST-5:30");
    // Whatever converts a local time has to come after the zone is set, since the zone may be read
    // once and then kept for the rest of the run.
    QCoreApplication app(argc, argv);
    TstChatMessage test;
    // qExec returns 0 only when no test failed, and that value becomes the exit code of the
    // process.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_chat_message.moc"
