/*
 * Checks how relay messages are turned into JSON payloads and back, and which message id a read
 * receipt should name. Messages built by the helpers go through payloadMapForMessage, and for
 * sending through encodePaddedClearPayloadBytes. They are read back by one of three entries:
 * decodeClearPayloadString for text, decodePayloadBytes for raw bytes and
 * relayMessageFromPayloadMap for a parsed map. The tests share only the constants and helpers at
 * the top, so they need no particular order. The last test uses a stand-alone coroutine with a
 * fake journal lookup in place of the relay client.
 */
#include "core/relay/read_receipt_target.h"
#include "core/relay/relay_client.h"
#include "support/test_support.h"

#include <QRegularExpression>
#include <QtTest>

using TestSupport::await;

namespace {

// This instant is 2023-11-14T22:13:20Z, the same one the JSON literals below spell out, so a
// change here needs the same change in the expected texts.
const Timestamp kCreated = Timestamp::fromMillis(1700000000000, true);
// Differs from kCreated by 100000000000 ms, so a test can tell a time read from the payload from
// one that was filled in by the decoder.
const Timestamp kFallback = Timestamp::fromMillis(1600000000000, true);

// Builds a message without setting a payload kind, and the tests below expect it to be written as
// "text". The one-letter ids keep the JSON short, and paddingSizes counts on their exact lengths:
// a longer id here would shift each size in its table.
RelayMessage textMessage(qsizetype bodyLength)
{
    RelayMessage message;
    message.messageId = QStringLiteral("m");
    message.chatId = QStringLiteral("c");
    message.senderId = QStringLiteral("s");
    message.body = QString(bodyLength, QLatin1Char('x'));
    message.createdAt = kCreated;
    return message;
}

// Goes in through the text entry, where fromUtf8 has already replaced malformed bytes. Input that
// must reach the decoder as broken UTF-8 therefore belongs in payloadBytes, which hands over the
// raw bytes. The fallback id and time show up in the result when the JSON carries none of its own.
RelayDecodeResult decode(const QByteArray &json, bool encrypted = false)
{
    return RelayClient::decodeClearPayloadString(QString::fromUtf8(json), kFallback, QStringLiteral("fallback-id"), encrypted);
}

// Makes a valid text payload of exactly `size` bytes by stretching its body. The four letters of
// BODY disappear in the replacement, hence the + 4: a shape of 60 bytes and a wanted size of 100
// would need 44 fill bytes. The replacement is case-sensitive, so the "body" key stays. `size`
// must not be below the length of the shape without BODY.
QByteArray payloadOfSize(qsizetype size)
{
    const QByteArray shape(R"({"chatId":"c","senderId":"s","messageId":"m","body":"BODY"})");
    return QByteArray(shape).replace("BODY", QByteArray(size - shape.size() + 4, 'y'));
}

// Only the protocol id varies between callers. The id "env-1" is what readReceiptTarget expects
// back whenever no better id is found, and "chat" and "bob" are what a journal entry has to match.
ChatMessagePtr chatMessage(std::optional<QString> protocolId)
{
    ChatMessage::Fields fields;
    fields.id = QStringLiteral("env-1");
    fields.chatId = QStringLiteral("chat");
    fields.senderId = QStringLiteral("bob");
    fields.body = QStringLiteral("hi");
    fields.protocolMessageId = std::move(protocolId);
    return std::make_shared<const ChatMessage>(fields);
}

// A missing value becomes "-", so it can be told from a present but empty one in the joined texts.
// Test values should not be "-" themselves, or the two would look alike.
QString opt(const std::optional<QString> &text)
{
    return text.value_or(QStringLiteral("-"));
}

QString opt(const std::optional<qint64> &value)
{
    return value ? QString::number(*value) : QStringLiteral("-");
}

// The fields of a message's kind, as one text.
struct KindFields
{
    QString operator()(const RelayTextPayload &) const { return {}; }
    QString operator()(const RelayOtherPayload &) const { return {}; }
    QString operator()(const RelayProfilePhotoRequestPayload &) const { return {}; }
    QString operator()(const RelayVoicePayload &p) const
    {
        // value_or returns the list by value, so the loop keeps it alive although the optional it
        // came from is a temporary. A missing waveform and an empty one both leave nothing after
        // the last space.
        QStringList levels;
        for (const double level : p.voiceWaveform().value_or(QList<double>()))
            levels << QString::number(level);
        return p.voiceB64 + QLatin1Char(' ') + opt(p.voiceMime) + QLatin1Char(' ') + opt(p.voiceDurationMs)
            + QLatin1Char(' ') + levels.join(QLatin1Char(','));
    }
    QString operator()(const RelayStickerPayload &p) const { return p.stickerPackId + QLatin1Char(' ') + p.stickerId + QLatin1Char(' ') + opt(p.stickerVariant); }
    QString operator()(const RelayAttachmentChunkPayload &p) const
    {
        // Index and count are written as "0/1", with "-" in place of a missing count. The inline
        // flag has three outcomes: "1", "0" and "-" when it is absent, so a lost flag is not
        // mistaken for false.
        return p.attachmentId + QLatin1Char(' ') + opt(p.attachmentName) + QLatin1Char(' ') + opt(p.attachmentSize)
            + QLatin1Char(' ') + QString::number(p.attachmentChunkIndex) + QLatin1Char('/') + opt(p.attachmentChunkCount)
            + QLatin1Char(' ') + p.attachmentChunkB64 + QLatin1Char(' ')
            + (p.attachmentInline ? QString::number(*p.attachmentInline) : QStringLiteral("-"));
    }
    QString operator()(const RelayAttachmentManifestPayload &p) const
    {
        // Name and size are not part of this text. For manifests they are compared in
        // recordedPayloadsRoundTrip, through the encoded bytes.
        return p.attachmentId + QLatin1Char(' ') + opt(p.attachmentChunkCount) + QLatin1Char(' ') + p.attachmentHash
            + QLatin1Char(' ') + opt(p.attachmentKeyB64) + QLatin1Char(' ')
            + (p.attachmentInline ? QString::number(*p.attachmentInline) : QStringLiteral("-"));
    }
    // The id here belongs to the message being acknowledged. It is separate from
    // RelayMessage::messageId, which names the receipt itself.
    QString operator()(const RelayReceiptPayload &p) const { return receiptKindText(p.kind) + QLatin1Char(' ') + p.messageId; }
    QString operator()(const RelayReactionPayload &p) const
    {
        return reactionActionText(p.action) + QLatin1Char(' ') + p.emoji + QLatin1Char(' ') + p.targetMessageId;
    }
    // This body is the replacement text held by the edit payload. The message's own body is a
    // different field and stays empty for an edit.
    QString operator()(const RelayEditPayload &p) const { return p.targetMessageId + QLatin1Char(' ') + p.body; }
    QString operator()(const RelayTypingPayload &p) const { return p.active ? QStringLiteral("true") : QStringLiteral("false"); }
    QString operator()(const RelayProfilePhotoPayload &p) const { return QString::number(p.revision) + QLatin1Char(' ') + opt(p.photoB64); }
};

// The kind name comes first because several kinds have no fields to show: a plain text gives
// "text|" and a photo request "profile_photo_request|", which would otherwise both be empty.
QString kindFields(const RelayMessage &message)
{
    return message.kindText() + QLatin1Char('|') + std::visit(KindFields{}, message.payload);
}

} // namespace

// Qt Test runs each private slot as a test, and a slot with a matching _data slot once per row of
// that table. QFETCH looks columns up by name and type, so both must agree with addColumn. A
// failing QVERIFY or QCOMPARE returns from the slot, which is why the tests check an optional
// before they dereference it.
class TstRelayPayload : public QObject
{
    Q_OBJECT

private slots:
    // Sizes measured with an empty "_pad" member: exactly at a step the
    // payload goes out without the member, 10 bytes short; above it, padded
    // to the next step.
    void paddingSizes_data()
    {
        // `base` is the length with an empty pad member, and `size` the length expected on the
        // wire. With an empty body the base is 181, so a body of 75 gives 256 and one of 76 gives
        // 257. In these rows the steps above 1024 lie 512 apart: 1025 goes to 1536 and 1537 to
        // 2048.
        QTest::addColumn<int>("bodyLength");
        QTest::addColumn<int>("base");
        QTest::addColumn<int>("size");
        QTest::newRow("256 exactly") << 75 << 256 << 246;
        QTest::newRow("257") << 76 << 257 << 512;
        QTest::newRow("short") << 0 << 181 << 256;
        QTest::newRow("512 exactly") << 331 << 512 << 502;
        QTest::newRow("1024 exactly") << 843 << 1024 << 1014;
        QTest::newRow("1025") << 844 << 1025 << 1536;
        QTest::newRow("1536 exactly") << 1355 << 1536 << 1526;
        QTest::newRow("1537") << 1356 << 1537 << 2048;
    }
    void paddingSizes()
    {
        QFETCH(int, bodyLength);
        QFETCH(int, base);
        QFETCH(int, size);
        // Encoding starts from a message with a body of ASCII letters, so one more character is
        // exactly one more byte. Characters that need escaping or several UTF-8 bytes would break
        // the table's arithmetic.
        const QByteArray padded = RelayClient::encodePaddedClearPayloadBytes(textMessage(bodyLength));
        QCOMPARE(padded.size(), size);
        const Json map = JsonCodec::decode(padded);
        const QByteArray unpadded = JsonCodec::encode(RelayClient::payloadMapForMessage(textMessage(bodyLength)));
        // The 10 bytes are the text ,\"_pad\":\"\" without its backslashes: a comma, six for the
        // quoted key, a colon and two quotes. For the empty body the unpadded payload has 171
        // bytes and the base is 181.
        QCOMPARE(unpadded.size() + 10, base);
        // A size 10 below the base marks the rows that sit exactly on a step. There the pad would
        // be empty, so the member is left out and the output must equal the plain encoding byte
        // for byte.
        if (size == base - 10) {
            QCOMPARE(padded, unpadded);
            return;
        }
        // The pad is the last member, of a-z and 0-9 only, and nothing else changed.
        QCOMPARE(map.back().get<std::string>().size(), std::size_t(size - base));
        // Walking to the end gives the key of the last member. This also relies on the JSON object
        // keeping the order of the text: sorted by key, "_pad" would come first, because an
        // underscore sorts before the lower-case letters.
        std::string lastKey;
        for (auto it = map.begin(); it != map.end(); ++it)
            lastKey = it.key();
        QCOMPARE(lastKey, std::string("_pad"));
        static const QRegularExpression alphabet(QStringLiteral("^[a-z0-9]*$"));
        QVERIFY(alphabet.match(JsonCodec::toQString(map.back())).hasMatch());
        // chopped(1) drops the closing brace, so the padded text must continue exactly where the
        // last real member ended. This catches a reordered or rewritten member, which the length
        // checks would not notice.
        QVERIFY(padded.startsWith(unpadded.chopped(1) + ",\"_pad\":\""));
    }

    void knownPayloadText()
    {
        // A body of 75 characters lands on the 256 step, so no pad is added and the whole output
        // can be compared with a fixed text. An empty sender name is still written, while the
        // missing peer and reply members are left out.
        QCOMPARE(RelayClient::encodePaddedClearPayloadBytes(textMessage(75)),
                 QByteArray(R"({"chatId":"c","senderId":"s","senderName":"","body":"BODY","createdAt":"2023-11-14T22:13:20.000Z","timestamp":1700000000000,"messageId":"m","type":"text","messageType":"text"})")
                     .replace("BODY", QByteArray(75, 'x')));

        // Every member of a reply, with its snake_case twin; non-ASCII as UTF-8.
        RelayMessage reply = textMessage(0);
        // The spaces show which values are trimmed. The peer id and the reply's message id lose
        // them, while the sender name and the preview keep them. The blank reply type is dropped
        // together with its twin.
        reply.body = QString::fromUtf8("caf\xc3\xa9");
        reply.senderName = QStringLiteral(" Ann ");
        reply.directPeerId = QStringLiteral(" bob ");
        reply.replyToMessageId = QStringLiteral(" r1 ");
        reply.replyToPreview = QStringLiteral(" quoted ");
        reply.replyToType = QStringLiteral("  ");
        // The two time members differ in precision: createdAt keeps all six digits, .123456, while
        // timestamp holds whole milliseconds, 1700000000123.
        reply.createdAt = Timestamp::fromMicros(1700000000123456, true);
        QCOMPARE(JsonCodec::encode(RelayClient::payloadMapForMessage(reply)),
                 QByteArray(R"({"chatId":"c","senderId":"s","senderName":" Ann ","directPeerId":"bob","peerId":"bob","body":"BODY","createdAt":"2023-11-14T22:13:20.123456Z","timestamp":1700000000123,"messageId":"m","type":"text","messageType":"text","replyToMessageId":"r1","reply_to_message_id":"r1","replyToPreview":" quoted ","reply_to_preview":" quoted "})")
                     .replace("BODY", "caf\xc3\xa9"));
    }

    void directRecipient()
    {
        RelayMessage message = textMessage(3);
        message.directPeerId = QStringLiteral("bob");
        // Reads both peer members, since they are meant to carry the same name. "-" stands for a
        // member that is absent, which is not the same as one that holds an empty string.
        const auto peers = [](const QByteArray &bytes) {
            const Json map = JsonCodec::decode(bytes);
            return QStringList{map.contains("directPeerId") ? JsonCodec::toQString(map["directPeerId"]) : QStringLiteral("-"),
                               map.contains("peerId") ? JsonCodec::toQString(map["peerId"]) : QStringLiteral("-")};
        };
        // Without a second argument the message's own peer is used. The extra parentheses round
        // the list are needed because the macro would otherwise split its arguments at the comma
        // inside the braces.
        QCOMPARE(peers(RelayClient::encodePaddedClearPayloadBytes(message)), (QStringList{"bob", "bob"}));
        // Passing a null QString is not the same as passing nothing: it removes both peer members
        // although the message has a peer.
        QCOMPARE(peers(RelayClient::encodePaddedClearPayloadBytes(message, QString())), (QStringList{"-", "-"}));
        // A name given here replaces the message's peer and is written as it stands, spaces
        // included, unlike the message's own peer id, which knownPayloadText shows being trimmed.
        QCOMPARE(peers(RelayClient::encodePaddedClearPayloadBytes(message, QStringLiteral(" carol "))),
                 (QStringList{" carol ", " carol "}));
        QCOMPARE(peers(RelayClient::encodePaddedClearPayloadBytes(textMessage(3), QStringLiteral("dan"))),
                 (QStringList{"dan", "dan"}));
    }

    // The decoder's table, kind by kind. `expected` is "type|body|detail"
    // for an accepted payload, empty for a refused one.
    void decoderRules_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("expected");
        // The spaces round the chat id are deliberate: decoderRules checks that an accepted
        // message holds it trimmed.
        const QByteArray c(R"("chatId":" c ","senderId":"s","messageId":"m")");
        QTest::newRow("text") << "{" + c + R"(,"body":" hi "})" << "text| hi |";
        QTest::newRow("no type, blank body") << "{" + c + R"(,"body":"  "})" << "";
        QTest::newRow("blank chat") << QByteArray(R"({"chatId":" ","senderId":"s","body":"hi"})") << "";
        QTest::newRow("sender missing") << QByteArray(R"({"chatId":"c","body":"hi"})") << "";
        // Numbers and booleans are accepted where text is expected, so a body of 7 becomes "7".
        // This leniency does not hold for each member: typingActive and profilePhotoRevision below
        // are strict about their type.
        QTest::newRow("numbers as text") << QByteArray(R"({"chatId":5,"senderId":true,"body":7})") << "text|7|";
        // A null type counts as missing, so messageType decides. An unknown kind is kept under its
        // own name instead of being refused, provided it has a body.
        QTest::newRow("type from messageType") << "{" + c + R"(,"type":null,"messageType":"poll","body":"q"})" << "poll|q|";
        QTest::newRow("unknown kind needs a body") << "{" + c + R"(,"type":"poll","body":""})" << "";
        // A voice message or sticker without a body gets a fixed one, "Voice message" or
        // "Sticker", but the audio or the sticker id itself is required.
        QTest::newRow("voice without body") << "{" + c + R"(,"type":"voice","voiceB64":"AQ=="})" << "voice|Voice message|AQ==";
        QTest::newRow("voice without audio") << "{" + c + R"(,"type":"voice","body":"x"})" << "";
        QTest::newRow("sticker snake case") << "{" + c + R"(,"type":"sticker","sticker_pack_id":" p ","sticker_id":"s1"})"
                                            << "sticker|Sticker|p";
        QTest::newRow("sticker without id") << "{" + c + R"(,"type":"sticker","stickerPackId":"p"})" << "";
        // The receipt kind is trimmed and compared without regard to case, so " READ " is read as
        // "read". A word outside the known kinds, such as "seen" in the next row, refuses the
        // whole payload.
        QTest::newRow("receipt upper case") << "{" + c + R"(,"type":"receipt","receiptKind":" READ ","targetMessageId":"t"})"
                                            << "receipt||read";
        QTest::newRow("receipt seen") << "{" + c + R"(,"type":"receipt","receiptKind":"seen","receiptMessageId":"t"})" << "";
        QTest::newRow("reaction") << "{" + c + R"(,"type":"reaction","reaction_target_message_id":"t","reactionEmoji":"+","reactionAction":"Remove"})"
                                  << "reaction||remove";
        QTest::newRow("reaction bad action") << "{" + c + R"(,"type":"reaction","reactionTargetMessageId":"t","reactionEmoji":"+","reactionAction":"toggle"})"
                                             << "";
        // Chunk numbers may come as text or as reals: "2" is read as 2, and 3.9 is cut to 3 rather
        // than rounded to 4. Text that is no number, like "two" below, refuses the chunk.
        QTest::newRow("chunk") << "{" + c + R"(,"type":"attachment_chunk","attachmentId":" a ","attachmentChunkB64":"AQ==","attachmentChunkIndex":"2","attachmentChunkCount":3.9})"
                               << "attachment_chunk||2/3";
        QTest::newRow("chunk index not a number") << "{" + c + R"(,"type":"attachment_chunk","attachmentId":"a","attachmentChunkB64":"AQ==","attachmentChunkIndex":"two","attachmentChunkCount":3})"
                                                  << "";
        QTest::newRow("manifest") << "{" + c + R"(,"type":"attachment_manifest","attachment_id":"a","attachmentChunkCount":1,"attachmentHash":"h"})"
                                  << "attachment_manifest||0/1";
        QTest::newRow("manifest without hash") << "{" + c + R"(,"type":"attachment_manifest","attachmentId":"a","attachmentChunkCount":1})" << "";
        QTest::newRow("edit") << "{" + c + R"(,"type":"message_edit","editTargetMessageId":" t ","editBody":" new "})" << "message_edit||t:new";
        // An edit must carry its new text in editBody alone. A filled body member next to it
        // refuses the payload, even though the edit fields are valid.
        QTest::newRow("edit with body") << "{" + c + R"(,"type":"message_edit","body":"x","editTargetMessageId":"t","editBody":"n"})" << "";
        QTest::newRow("edit body too long")
            << QByteArray("{" + c + R"(,"type":"message_edit","editTargetMessageId":"t","editBody":" BODY "})").replace("BODY", QByteArray(16001, 'e')) << "";
        // The limit of 16000 applies after trimming: with its two spaces the value is 16002
        // characters long and is still accepted. In the row above, 16001 letters remain after
        // trimming, one too many.
        QTest::newRow("edit body longest")
            << QByteArray("{" + c + R"(,"type":"message_edit","editTargetMessageId":"t","editBody":" BODY "})").replace("BODY", QByteArray(16000, 'e'))
            << "message_edit||t:" + QString(16000, QLatin1Char('e'));
        QTest::newRow("edit target too long")
            << QByteArray("{" + c + R"(,"type":"message_edit","editTargetMessageId":"TARGET","editBody":"n"})").replace("TARGET", QByteArray(513, 't')) << "";
        QTest::newRow("typing") << "{" + c + R"(,"type":"typing","typingActive":false})" << "typing||false";
        QTest::newRow("typing as text") << "{" + c + R"(,"type":"typing","typingActive":"true"})" << "";
        // These rows write out their own JSON instead of using the shared prefix, because that
        // prefix already holds a messageId. The longest id accepted for a typing signal is 128
        // characters.
        QTest::newRow("typing id 129") << QByteArray(R"({"chatId":"c","senderId":"s","type":"typing","typingActive":true,"messageId":"ID"})")
                                              .replace("ID", QByteArray(129, 'i'))
                                       << "";
        QTest::newRow("typing id 128") << QByteArray(R"({"chatId":"c","senderId":"s","type":"typing","typingActive":true,"messageId":"ID"})")
                                              .replace("ID", QByteArray(128, 'i'))
                                       << "typing||true";
        // A null photo means the picture was removed, which is shown as "-". An empty string is
        // not taken as a removal: the row "photo empty" is refused.
        QTest::newRow("photo removal") << "{" + c + R"(,"type":"profile_photo","peerId":"bob","profilePhotoB64":null,"profilePhotoRevision":1})"
                                       << "profile_photo||1:-";
        // The largest revision accepted is 9007199254740991, which is 2^53 - 1, and the smallest
        // shown is 1. The revision must also be written as an integer, so 1.0 is refused although
        // its value is whole.
        QTest::newRow("photo") << "{" + c + R"(,"type":"profile_photo","peerId":"bob","profilePhotoB64":"AQ==","profilePhotoRevision":9007199254740991})"
                               << "profile_photo||9007199254740991:AQ==";
        QTest::newRow("photo revision 0") << "{" + c + R"(,"type":"profile_photo","peerId":"bob","profilePhotoRevision":0})" << "";
        QTest::newRow("photo revision real") << "{" + c + R"(,"type":"profile_photo","peerId":"bob","profilePhotoRevision":1.0})" << "";
        QTest::newRow("photo revision 2^53") << "{" + c + R"(,"type":"profile_photo","peerId":"bob","profilePhotoRevision":9007199254740992})" << "";
        QTest::newRow("photo empty") << "{" + c + R"(,"type":"profile_photo","peerId":"bob","profilePhotoB64":"","profilePhotoRevision":1})" << "";
        QTest::newRow("photo without peer") << "{" + c + R"(,"type":"profile_photo","profilePhotoRevision":1})" << "";
        QTest::newRow("photo request") << "{" + c + R"(,"type":"profile_photo_request","directPeerId":"bob"})" << "profile_photo_request||";
        // The mere presence of a revision refuses a photo request, even when its value is null.
        QTest::newRow("photo request with revision null")
            << "{" + c + R"(,"type":"profile_photo_request","directPeerId":"bob","profilePhotoRevision":null})" << "";
    }
    void decoderRules()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, expected);
        // The flag is passed in as true and must come back on refused payloads too, so it is
        // checked before the accepted and refused rows part.
        const RelayDecodeResult result = decode(json, true);
        QVERIFY(result.encrypted);
        if (expected.isEmpty()) {
            QVERIFY(!result.message);
            return;
        }
        QVERIFY(result.message);
        const RelayMessage &m = *result.message;
        QCOMPARE(m.chatId, m.chatId.trimmed());
        // Stays empty for kinds without a branch below, namely text, unknown kinds and the photo
        // request, so their expected text ends in a bar. A new kind with fields needs its own
        // branch, or its rows would show no detail.
        QString detail;
        if (const auto *voice = m.as<RelayVoicePayload>())
            detail = voice->voiceB64;
        else if (const auto *sticker = m.as<RelayStickerPayload>())
            detail = sticker->stickerPackId;
        else if (const auto *receipt = m.as<RelayReceiptPayload>())
            detail = receiptKindText(receipt->kind);
        else if (const auto *reaction = m.as<RelayReactionPayload>())
            detail = reactionActionText(reaction->action);
        else if (const auto *chunk = m.as<RelayAttachmentChunkPayload>())
            detail = QString::number(chunk->attachmentChunkIndex) + QLatin1Char('/') + QString::number(*chunk->attachmentChunkCount);
        else if (const auto *manifest = m.as<RelayAttachmentManifestPayload>())
            detail = QStringLiteral("0/") + QString::number(*manifest->attachmentChunkCount);
        else if (const auto *edit = m.as<RelayEditPayload>())
            detail = edit->targetMessageId + QLatin1Char(':') + edit->body;
        else if (const auto *typing = m.as<RelayTypingPayload>())
            detail = typing->active ? QStringLiteral("true") : QStringLiteral("false");
        else if (const auto *photo = m.as<RelayProfilePhotoPayload>())
            detail = QString::number(photo->revision) + QLatin1Char(':') + photo->photoB64.value_or(QStringLiteral("-"));
        // Comparing one joined text checks kind, body and detail together, and a failure prints
        // all three. For example, the sticker row gives "sticker|Sticker|p".
        QCOMPARE(m.kindText() + QLatin1Char('|') + m.body + QLatin1Char('|') + detail, expected);
    }

    void kindFieldsStayWithTheirKind()
    {
        // The members of an edit, a typing signal and a photo are mixed into a plain text. Without
        // a type the payload is a text, so they must neither change the kind nor leave a trace in
        // it.
        const RelayDecodeResult text = decode(
            R"({"chatId":"c","senderId":"s","body":"b","editTargetMessageId":"t","editBody":"e","typingActive":true,"profilePhotoRevision":3})");
        QVERIFY(text.message);
        QCOMPARE(kindFields(*text.message), QStringLiteral("text|"));
        QVERIFY(!text.encrypted);
        // The JSON has no id and no time, so both come from the fallbacks that the helper passes
        // in.
        QCOMPARE(text.message->messageId, QStringLiteral("fallback-id"));
        QCOMPARE(text.message->createdAt, kFallback);
    }

    void payloadBytes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("accepted");
        // In this table the flag tells two refusals apart. It is false when the bytes could not be
        // read as a JSON object, and true when they could but a rule turned the message down, as
        // with the blank body near the end.
        QTest::addColumn<bool>("encrypted");
        QTest::newRow("empty") << QByteArray() << false << false;
        // The limit is inclusive: exactly kMaxPayloadBytes is accepted. One byte more is refused
        // with the flag false, like unreadable input, although the JSON itself is well formed.
        QTest::newRow("largest") << payloadOfSize(RelayClient::kMaxPayloadBytes) << true << true;
        QTest::newRow("one byte more") << payloadOfSize(RelayClient::kMaxPayloadBytes + 1) << false << false;
        QTest::newRow("malformed UTF-8") << QByteArray("{\"chatId\":\"c\xff\",\"senderId\":\"s\",\"body\":\"b\"}") << false << false;
        // The bytes ED A0 80 would encode U+D800, half of a surrogate pair, which UTF-8 does not
        // allow.
        QTest::newRow("surrogate in UTF-8") << QByteArray("{\"chatId\":\"c\xed\xa0\x80\",\"senderId\":\"s\",\"body\":\"b\"}") << false << false;
        QTest::newRow("truncated") << QByteArray(R"({"chatId":"c","senderId":"s","body":"b")") << false << false;
        QTest::newRow("a list") << QByteArray(R"([{"chatId":"c","senderId":"s","body":"b"}])") << false << false;
        QTest::newRow("a string") << QByteArray(R"("text")") << false << false;
        QTest::newRow("number not finite")
            << QByteArray(R"({"chatId":"c","senderId":"s","type":"attachment_chunk","attachmentId":"a","attachmentChunkB64":"AQ==","attachmentChunkIndex":1e999,"attachmentChunkCount":3})")
            << false << false;
        // A number of another kind is read all the same: the text is unreadable.
        QTest::newRow("another kind's number out of range")
            << QByteArray(R"({"chatId":"c","senderId":"s","body":"b","voice_duration_ms":18446744073709551615})") << false << false;
        // Shows the order of the checks. A blank chat alone would be refused by a rule and leave
        // the flag true, but the number that overflows a double makes the whole text unreadable
        // first, so the flag is false.
        QTest::newRow("another kind's number, blank chat")
            << QByteArray(R"({"chatId":" ","senderId":"s","body":"b","attachmentSize":1e999})") << false << false;
        QTest::newRow("refused by a rule") << QByteArray(R"({"chatId":"c","senderId":"s","body":" "})") << false << true;
        QTest::newRow("accepted") << QByteArray(R"({"chatId":"c","senderId":"s","body":"b"})") << true << true;
    }
    void payloadBytes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, accepted);
        QFETCH(bool, encrypted);
        const RelayDecodeResult result = RelayClient::decodePayloadBytes(bytes, kFallback, QStringLiteral("env"));
        QCOMPARE(bool(result.message), accepted);
        QCOMPARE(result.encrypted, encrypted);
    }

    void payloadTimes_data()
    {
        QTest::addColumn<QByteArray>("members");
        // QFETCH asks for qint64, so each row casts its number. A bare literal would have the type
        // the platform picks for it, which may be a different one and would not fit the column.
        QTest::addColumn<qint64>("millis");
        QTest::newRow("milliseconds") << QByteArray(R"("timestamp":1700000000123)") << qint64(1700000000123);
        // Small numbers are taken as seconds and multiplied by 1000, so 1700000000 becomes
        // 1700000000000, while the 13-digit value above is already in milliseconds. A fraction
        // survives: 1700000000.5 gives a remainder of 500 ms.
        QTest::newRow("seconds") << QByteArray(R"("timestamp":1700000000)") << qint64(1700000000000);
        QTest::newRow("seconds as text") << QByteArray(R"("timestamp":" 1700000000 ")") << qint64(1700000000000);
        QTest::newRow("real seconds") << QByteArray(R"("timestamp":1700000000.5)") << qint64(1700000000500);
        QTest::newRow("negative seconds") << QByteArray(R"("timestamp":-5)") << qint64(-5000);
        // A timestamp that cannot be used does not refuse the message. The decoder goes on to
        // createdAt, and when that fails too, to the fallback time, as the last rows show.
        QTest::newRow("text timestamp, ISO createdAt")
            << QByteArray(R"("timestamp":"soon","createdAt":"2023-11-14T22:13:20.250Z")") << qint64(1700000000250);
        QTest::newRow("beyond the range, ISO createdAt")
            << QByteArray(R"("timestamp":8640000000000001,"createdAt":"2023-11-14T22:13:20Z")") << qint64(1700000000000);
        QTest::newRow("createdAt as number") << QByteArray(R"("createdAt":1700000000)") << qint64(1700000000000);
        // The member "x" is only filler: the text built in payloadTimes ends its prefix with a
        // comma, so an empty value here would make the JSON invalid.
        QTest::newRow("neither") << QByteArray(R"("x":1)") << qint64(1600000000000);
        QTest::newRow("unreadable createdAt") << QByteArray(R"("createdAt":"yesterday")") << qint64(1600000000000);
        QTest::newRow("createdAt a list") << QByteArray(R"("createdAt":[1])") << qint64(1600000000000);
    }
    void payloadTimes()
    {
        QFETCH(QByteArray, members);
        QFETCH(qint64, millis);
        const RelayDecodeResult result = decode(R"({"chatId":"c","senderId":"s","body":"b",)" + members + "}");
        QVERIFY(result.message);
        QCOMPARE(result.message->createdAt.millis(), millis);
    }

    // A message goes into the outbox's queue as its payload map and comes
    // back with its id, chat, sender, kind, kind fields and time.
    void storedPayloadRoundTrip()
    {
        // Five kinds with different field types: plain text, a list of reals, numbers with a flag,
        // an enum and a missing photo. Each goes through both the stored map and the padded bytes.
        QList<RelayMessage> messages;
        RelayMessage text = textMessage(4);
        text.createdAt = Timestamp::fromMicros(1700000000123456, true);
        text.replyToMessageId = QStringLiteral("r");
        messages << text;
        RelayMessage voice = textMessage(0);
        RelayVoicePayload voicePayload;
        voicePayload.voiceB64 = QStringLiteral("AQ==");
        voicePayload.voiceMime = QStringLiteral("audio/ogg");
        voicePayload.voiceDurationMs = 1500;
        voicePayload.setVoiceWaveform(QList<double>{0.0, 0.5, 1.0});
        // The payload is copied into the message, so this has to follow the last change to
        // voicePayload. Fields set afterwards would alter only the local variable.
        voice.payload = voicePayload;
        messages << voice;
        RelayMessage chunk = textMessage(0);
        RelayAttachmentChunkPayload chunkPayload;
        chunkPayload.attachmentId = QStringLiteral("a1");
        chunkPayload.attachmentName = QStringLiteral("f.png");
        chunkPayload.attachmentSize = 10;
        chunkPayload.attachmentChunkIndex = 0;
        chunkPayload.attachmentChunkCount = 1;
        chunkPayload.attachmentChunkB64 = QStringLiteral("AQ==");
        chunkPayload.attachmentInline = true;
        chunk.payload = chunkPayload;
        messages << chunk;
        RelayMessage receipt = textMessage(0);
        // Brace initialisation fills the members by position, kind first and then the id of the
        // acknowledged message.
        receipt.payload = RelayReceiptPayload{ReceiptKind::Delivered, QStringLiteral("t")};
        messages << receipt;
        RelayMessage photo = textMessage(3);
        // The missing photo stands for a removal, and 4 is the revision. The peer set below is
        // required, since the decoder refuses a profile photo without one.
        photo.payload = RelayProfilePhotoPayload{std::nullopt, 4};
        photo.directPeerId = QStringLiteral("bob");
        messages << photo;

        for (const RelayMessage &message : messages) {
            const Json map = RelayClient::payloadMapForMessage(message);
            // Reads the map directly, without going through text, so this step does not depend on
            // the JSON being encoded and parsed again.
            const std::optional<RelayMessage> back = RelayClient::relayMessageFromPayloadMap(map);
            QVERIFY2(back, qPrintable(message.kindText()));
            QCOMPARE(back->messageId, message.messageId);
            QCOMPARE(back->chatId, message.chatId);
            QCOMPARE(back->senderId, message.senderId);
            QCOMPARE(kindFields(*back), kindFields(message));
            // Compared in milliseconds, because the timestamp member holds no more than that: the
            // text message starts out with 123456 microseconds past the second, and 123 ms is what
            // must survive. The body is not compared; decoderRules shows a voice payload without
            // one coming back as "Voice message".
            QCOMPARE(back->createdAt.millis(), message.createdAt.millis());
            QCOMPARE(back->replyToMessageId, message.replyToMessageId);
            QCOMPARE(back->directPeerId, message.directPeerId);
            // The same map padded and decrypted gives the same message.
            const RelayDecodeResult received = RelayClient::decodePayloadBytes(
                RelayClient::encodePaddedClearPayloadBytes(message), kFallback, QStringLiteral("env"));
            QVERIFY(received.message && received.encrypted);
            QCOMPARE(kindFields(*received.message), kindFields(message));
        }
        QVERIFY(!RelayClient::relayMessageFromPayloadMap(Json::array()));
        // A map that is not an object gives nothing, and neither does a text with an empty body.
        // Such a message can be written as a map but not read back from it.
        QVERIFY(!RelayClient::relayMessageFromPayloadMap(RelayClient::payloadMapForMessage(textMessage(0))));
    }

    // A payload of every kind, as this client writes it, read and written
    // back gives the same bytes.
    void recordedPayloadsRoundTrip_data()
    {
        // Each row must be exactly what the encoder writes, since the comparison is by bytes: the
        // order of members, the twin names and the spelling of reals such as 0.0 all count. Fields
        // of edits, typing signals and photos stand before createdAt, while those of voice,
        // stickers, attachments, receipts and reactions follow messageType.
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("text") << QByteArray(R"({"chatId":"c","senderId":"s","senderName":"Sam","body":"hi","createdAt":"2023-11-14T22:13:20.000Z","timestamp":1700000000000,"messageId":"m1","type":"text","messageType":"text","replyToMessageId":"r1","reply_to_message_id":"r1","replyToSenderId":"bob","reply_to_sender_id":"bob","replyToType":"text","reply_to_type":"text","replyToPreview":"earlier","reply_to_preview":"earlier"})");
        QTest::newRow("unknown kind") << QByteArray(R"({"chatId":"c","senderId":"s","senderName":"Sam","body":"a poll","createdAt":"2023-11-14T22:13:20.000Z","timestamp":1700000000000,"messageId":"m1","type":"poll","messageType":"poll"})");
        QTest::newRow("voice") << QByteArray(R"({"chatId":"c","senderId":"s","senderName":"Sam","body":"Voice message","createdAt":"2023-11-14T22:13:20.000Z","timestamp":1700000000000,"messageId":"m1","type":"voice","messageType":"voice","voiceB64":"AQ==","voiceMime":"audio/ogg","voiceDurationMs":1500,"voiceWaveform":[0.0,0.5,1.0]})");
        QTest::newRow("sticker") << QByteArray(R"({"chatId":"c","senderId":"s","senderName":"Sam","body":"Sticker","createdAt":"2023-11-14T22:13:20.000Z","timestamp":1700000000000,"messageId":"m1","type":"sticker","messageType":"sticker","stickerPackId":"p","stickerId":"s1","stickerVariant":"static"})");
        QTest::newRow("attachment chunk") << QByteArray(R"({"chatId":"c","senderId":"s","senderName":"Sam","body":"","createdAt":"2023-11-14T22:13:20.000Z","timestamp":1700000000000,"messageId":"m1","type":"attachment_chunk","messageType":"attachment_chunk","attachmentId":"a1","attachmentName":"f.png","attachmentMime":"image/png","attachmentSize":10,"attachmentChunkIndex":0,"attachmentChunkCount":1,"attachmentChunkB64":"AQ==","attachmentInline":true})");
        QTest::newRow("attachment manifest") << QByteArray(R"({"chatId":"c","senderId":"s","senderName":"Sam","body":"","createdAt":"2023-11-14T22:13:20.000Z","timestamp":1700000000000,"messageId":"m1","type":"attachment_manifest","messageType":"attachment_manifest","attachmentId":"a1","attachmentName":"f.png","attachmentSize":10,"attachmentHash":"h","attachmentKeyB64":"k","attachment_key_b64":"k","attachmentChunkCount":2})");
        QTest::newRow("attachment manifest asking for a preview") << QByteArray(R"({"chatId":"c","senderId":"s","senderName":"Sam","body":"","createdAt":"2023-11-14T22:13:20.000Z","timestamp":1700000000000,"messageId":"m1","type":"attachment_manifest","messageType":"attachment_manifest","attachmentId":"a1","attachmentName":"f.png","attachmentMime":"image/png","attachmentSize":10,"attachmentHash":"h","attachmentKeyB64":"k","attachment_key_b64":"k","attachmentChunkCount":2,"attachmentInline":true})");
        QTest::newRow("receipt") << QByteArray(R"({"chatId":"c","senderId":"s","senderName":"Sam","directPeerId":"bob","peerId":"bob","body":"","createdAt":"2023-11-14T22:13:20.000Z","timestamp":1700000000000,"messageId":"m1","type":"receipt","messageType":"receipt","receiptKind":"read","kind":"read","receiptMessageId":"t","targetMessageId":"t"})");
        QTest::newRow("reaction") << QByteArray(R"({"chatId":"c","senderId":"s","senderName":"Sam","body":"","createdAt":"2023-11-14T22:13:20.000Z","timestamp":1700000000000,"messageId":"m1","type":"reaction","messageType":"reaction","reactionTargetMessageId":"t","reaction_target_message_id":"t","reactionEmoji":"+","reaction_emoji":"+","reactionAction":"remove","reaction_action":"remove"})");
        QTest::newRow("edit") << QByteArray(R"({"chatId":"c","senderId":"s","senderName":"Sam","body":"","editTargetMessageId":"t","editBody":"new","createdAt":"2023-11-14T22:13:20.000Z","timestamp":1700000000000,"messageId":"m1","type":"message_edit","messageType":"message_edit"})");
        QTest::newRow("typing") << QByteArray(R"({"chatId":"c","senderId":"s","senderName":"Sam","directPeerId":"bob","peerId":"bob","body":"","typingActive":false,"createdAt":"2023-11-14T22:13:20.000Z","timestamp":1700000000000,"messageId":"m1","type":"typing","messageType":"typing"})");
        QTest::newRow("profile photo") << QByteArray(R"({"chatId":"c","senderId":"s","senderName":"Sam","directPeerId":"bob","peerId":"bob","body":"","profilePhotoB64":"AQ==","profilePhotoRevision":4,"createdAt":"2023-11-14T22:13:20.000Z","timestamp":1700000000000,"messageId":"m1","type":"profile_photo","messageType":"profile_photo"})");
        // The removed photo is written as an explicit null, not left out. Other missing values,
        // such as the MIME type in the first manifest row, have no member at all.
        QTest::newRow("profile photo removed") << QByteArray(R"({"chatId":"c","senderId":"s","senderName":"Sam","directPeerId":"bob","peerId":"bob","body":"","profilePhotoB64":null,"profilePhotoRevision":1,"createdAt":"2023-11-14T22:13:20.000Z","timestamp":1700000000000,"messageId":"m1","type":"profile_photo","messageType":"profile_photo"})");
        QTest::newRow("profile photo request") << QByteArray(R"({"chatId":"c","senderId":"s","senderName":"Sam","directPeerId":"bob","peerId":"bob","body":"","createdAt":"2023-11-14T22:13:20.000Z","timestamp":1700000000000,"messageId":"m1","type":"profile_photo_request","messageType":"profile_photo_request"})");
    }
    void recordedPayloadsRoundTrip()
    {
        QFETCH(QByteArray, json);
        const RelayDecodeResult result = decode(json);
        QVERIFY(result.message);
        // The first pass decodes from text, the second from the parsed map. Both must lead to the
        // same bytes, so the two entries cannot drift apart in what they read.
        QCOMPARE(JsonCodec::encode(RelayClient::payloadMapForMessage(*result.message)), json);
        const std::optional<RelayMessage> stored = RelayClient::relayMessageFromPayloadMap(JsonCodec::decode(json));
        QVERIFY(stored);
        QCOMPARE(JsonCodec::encode(RelayClient::payloadMapForMessage(*stored)), json);
    }

    void waveformIsCheckedOnTheRecord()
    {
        RelayVoicePayload message;
        // One level outside the range is enough to lose the whole waveform: 0.5 is valid, but 1.5
        // is not, and no shortened or clamped list is returned.
        message.setVoiceWaveform(QList<double>{0.5, 1.5});
        QVERIFY(!message.voiceWaveform());
        // The parentheses matter: they make 97 copies of 0.5. With braces this would be a list of
        // the two levels 97 and 0.5, refused for its range and not its length. The longest list
        // accepted has 96 levels.
        message.setVoiceWaveform(QList<double>(97, 0.5));
        QVERIFY(!message.voiceWaveform());
        message.setVoiceWaveform(QList<double>(96, 0.5));
        QCOMPARE(message.voiceWaveform()->size(), 96);
    }

    void readReceiptTarget()
    {
        QStringList lookups;
        std::optional<DeliveryJournalEntry> entry;
        // The lambda is a coroutine that uses its captures by reference, so `find`, `lookups` and
        // `entry` must outlive each await. The parameters are taken by value, which gives the
        // coroutine its own copies. Each call is noted as "envelope@mailbox" and answers with
        // whatever `entry` holds at that moment.
        const DeliveryJournalFind find = [&](QString envelopeId, QString mailboxId) -> QCoro::Task<std::optional<DeliveryJournalEntry>> {
            lookups << envelopeId + QLatin1Char('@') + mailboxId;
            co_return entry;
        };
        // A protocol id on the message wins and is trimmed. The journal is not asked at all, as
        // the empty list of lookups confirms.
        QCOMPARE(await(resolveReadReceiptMessageId(chatMessage(QStringLiteral(" p1 ")), QStringLiteral("mb"), find)),
                 QStringLiteral("p1"));
        QVERIFY(lookups.isEmpty());
        // A blank mailbox id also skips the journal, so the message's own id is the answer.
        QCOMPARE(await(resolveReadReceiptMessageId(chatMessage(std::nullopt), QStringLiteral(" "), find)), QStringLiteral("env-1"));
        QVERIFY(lookups.isEmpty());

        // An entry that is stored, matches the chat and sender, and has a message id supplies the
        // result, again trimmed. From here on each case spoils one of these conditions after
        // restoring the one before, so a fallback to "env-1" has a single cause.
        entry = DeliveryJournalEntry{true, QStringLiteral("chat"), QStringLiteral("bob"), QStringLiteral(" payload-id ")};
        QCOMPARE(await(resolveReadReceiptMessageId(chatMessage(std::nullopt), QStringLiteral("mb"), find)), QStringLiteral("payload-id"));
        QCOMPARE(lookups, QStringList{QStringLiteral("env-1@mb")});
        entry->chatId = QStringLiteral("other");
        QCOMPARE(await(resolveReadReceiptMessageId(chatMessage(std::nullopt), QStringLiteral("mb"), find)), QStringLiteral("env-1"));
        entry->chatId = QStringLiteral("chat");
        // The entry must come from the same sender as the message. Otherwise its id is ignored and
        // the message's own id is used.
        entry->senderId = QStringLiteral("mallory");
        QCOMPARE(await(resolveReadReceiptMessageId(chatMessage(std::nullopt), QStringLiteral("mb"), find)), QStringLiteral("env-1"));
        entry->senderId = QStringLiteral("bob");
        entry->stored = false;
        QCOMPARE(await(resolveReadReceiptMessageId(chatMessage(std::nullopt), QStringLiteral("mb"), find)), QStringLiteral("env-1"));
        entry->stored = true;
        // A blank id in a matching entry counts as none, so the receipt never names an empty
        // message id here.
        entry->messageId = QStringLiteral("  ");
        QCOMPARE(await(resolveReadReceiptMessageId(chatMessage(std::nullopt), QStringLiteral("mb"), find)), QStringLiteral("env-1"));

        // A journal that cannot be read fails the lookup.
        const DeliveryJournalFind broken = [](QString, QString) -> QCoro::Task<std::optional<DeliveryJournalEntry>> {
            throw StateError(QStringLiteral("journal unreadable"));
            // Never reached, but needed: the co_return makes the lambda a coroutine, so the
            // exception travels inside the task and appears when it is awaited. Without it the
            // throw would happen at the call itself.
            co_return std::nullopt;
        };
        // The error must reach the caller. Falling back to "env-1" is meant for an entry that is
        // absent or does not match, not for a lookup that failed.
        QVERIFY_THROWS_EXCEPTION(StateError, await(resolveReadReceiptMessageId(chatMessage(std::nullopt), QStringLiteral("mb"), broken)));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file and its generated code needs to see
// that definition.
QTEST_GUILESS_MAIN(TstRelayPayload)
#include "tst_relay_payload.moc"
