/*
 * Turns a relay message into its JSON payload map and back, and pads the encoded text so that its
 * length says less about the content. Encoding writes the shared members, lets a visitor add those
 * of the payload's kind, then splices in random padding. Decoding runs the other way: bytes become
 * strict text, text a JSON object, and the shared members are read before the kind's own rules,
 * which depend on them. Numbers that cannot be converted throw inside the decoder, and the public
 * entry points turn that into a refused result. Nothing is kept between calls.
 */
#include "core/relay/relay_client.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/strict_utf8.h"
#include "models/voice_waveform.h"

#include <cmath>

namespace {

// ---------------------------------------------------------------- building

const QLatin1String kText("text");

// Used by both directions, so a blank type is written as "text" and also read back as "text".
QString kindOf(const QString &type)
{
    const QString kind = type.trimmed();
    return kind.isEmpty() ? QString(kText) : kind;
}

// Every string put into a map goes through the codec here, so the conversion from QString stays in
// one place.
Json text(const QString &value)
{
    return JsonCodec::str(value);
}

// Written only when not blank, and then trimmed.
void putWhenSet(Json &map, std::initializer_list<const char *> keys, const std::optional<QString> &value)
{
    const QString trimmed = value.value_or(QString()).trimmed();
    if (trimmed.isEmpty())
        return;
    // Each key gets the same value. Listing two spellings keeps the payload readable for peers
    // that know only one of them.
    for (const char *key : keys)
        map[key] = text(trimmed);
}

// Written as stored when not blank.
void putUntrimmedWhenSet(Json &map, std::initializer_list<const char *> keys, const std::optional<QString> &value)
{
    if (!value || value->trimmed().isEmpty())
        return;
    for (const char *key : keys)
        map[key] = text(*value);
}

// Tests presence, not value: a given 0 or false is still written, and only an absent optional
// leaves the key out.
template<typename T>
void putWhenGiven(Json &map, const char *key, const std::optional<T> &value)
{
    if (value)
        map[key] = *value;
}

// Unlike putWhenGiven, the key stays in the map with an explicit null when there is no value.
template<typename T>
Json orNull(const std::optional<T> &value)
{
    return value ? Json(*value) : Json(nullptr);
}

// Overload resolution prefers this plain function to the template for strings, so they are
// converted by the codec helper.
Json orNull(const std::optional<QString> &value)
{
    return value ? text(*value) : Json(nullptr);
}

// Writes the members shared by all kinds, plus those of the photo, typing and edit payloads, which
// is why PayloadWriter has nothing to do for these three.
void putHeader(Json &map, const RelayMessage &m, const QString &kind)
{
    map["chatId"] = text(m.chatId);
    map["senderId"] = text(m.senderId);
    map["senderName"] = text(m.senderName);
    putWhenSet(map, {"directPeerId", "peerId"}, m.directPeerId);
    const RelayKind k = m.kind();
    // The decoder refuses edits, typing signals and profile controls whose body is not empty, so
    // any text the message holds is dropped here.
    const bool bodyless = k == RelayKind::MessageEdit || k == RelayKind::Typing || m.isProfileControl();
    map["body"] = bodyless ? Json("") : text(m.body);
    if (const auto *photo = m.as<RelayProfilePhotoPayload>()) {
        // The key is written even without a photo, as null. The decoder accepts that as a photo
        // payload without an image.
        map["profilePhotoB64"] = orNull(photo->photoB64);
        map["profilePhotoRevision"] = photo->revision;
    }
    if (const auto *typing = m.as<RelayTypingPayload>())
        map["typingActive"] = typing->active;
    if (const auto *edit = m.as<RelayEditPayload>()) {
        map["editTargetMessageId"] = text(edit->targetMessageId);
        map["editBody"] = text(edit->body);
    }
    // The time goes out twice, as ISO text and as milliseconds. The decoder tries the number first
    // and falls back to the text.
    map["createdAt"] = text(m.createdAt.toUtc().toIso8601());
    map["timestamp"] = m.createdAt.millis();
    map["messageId"] = text(m.messageId);
    map["type"] = text(kind);
    map["messageType"] = text(kind);
    // Reactions carry no reply members, even when the message has them set.
    if (k != RelayKind::Reaction) {
        putWhenSet(map, {"replyToMessageId", "reply_to_message_id"}, m.replyToMessageId);
        putWhenSet(map, {"replyToSenderId", "reply_to_sender_id"}, m.replyToSenderId);
        putWhenSet(map, {"replyToType", "reply_to_type"}, m.replyToType);
        // The preview keeps its outer spaces, and the decoder also stores it untrimmed, so it
        // survives a round trip unchanged.
        putUntrimmedWhenSet(map, {"replyToPreview", "reply_to_preview"}, m.replyToPreview);
    }
}

void putAttachment(Json &map, const RelayAttachmentFields &a)
{
    putWhenSet(map, {"attachmentId"}, a.attachmentId);
    putWhenSet(map, {"attachmentName"}, a.attachmentName);
    putWhenSet(map, {"attachmentMime"}, a.attachmentMime);
    putWhenGiven(map, "attachmentSize", a.attachmentSize);
}

// The members after the shared ones, in the order of the payload's kind.
struct PayloadWriter
{
    // Refers to the caller's map, so the writer must not outlive it. It is created just for the
    // one std::visit call.
    Json &map;

    // These empty overloads are needed: std::visit must be able to call the visitor with every
    // alternative of the payload, so a new payload type needs an overload here too.
    void operator()(const RelayTextPayload &) const {}
    void operator()(const RelayOtherPayload &) const {}
    void operator()(const RelayTypingPayload &) const {}
    void operator()(const RelayEditPayload &) const {}
    void operator()(const RelayProfilePhotoPayload &) const {}
    void operator()(const RelayProfilePhotoRequestPayload &) const {}

    void operator()(const RelayStickerPayload &p) const
    {
        putWhenSet(map, {"stickerPackId"}, p.stickerPackId);
        putWhenSet(map, {"stickerId"}, p.stickerId);
        putWhenSet(map, {"stickerVariant"}, p.stickerVariant);
    }
    void operator()(const RelayAttachmentManifestPayload &p) const
    {
        putAttachment(map, p);
        putWhenSet(map, {"attachmentHash"}, p.attachmentHash);
        putWhenSet(map, {"attachmentKeyB64", "attachment_key_b64"}, p.attachmentKeyB64);
        putWhenGiven(map, "attachmentChunkCount", p.attachmentChunkCount);
        putWhenGiven(map, "attachmentInline", p.attachmentInline);
    }
    void operator()(const RelayAttachmentChunkPayload &p) const
    {
        putAttachment(map, p);
        // The index is written unconditionally because 0 is a valid first index and the decoder
        // refuses a chunk without one.
        map["attachmentChunkIndex"] = p.attachmentChunkIndex;
        putWhenGiven(map, "attachmentChunkCount", p.attachmentChunkCount);
        putWhenSet(map, {"attachmentChunkB64"}, p.attachmentChunkB64);
        putWhenGiven(map, "attachmentInline", p.attachmentInline);
    }
    void operator()(const RelayVoicePayload &p) const
    {
        putWhenSet(map, {"voiceB64"}, p.voiceB64);
        putWhenSet(map, {"voiceMime"}, p.voiceMime);
        putWhenGiven(map, "voiceDurationMs", p.voiceDurationMs);
        // The list is written only when the payload has levels; without them the key is left out
        // rather than set to null.
        if (const auto &levels = p.voiceWaveform()) {
            Json list = Json::array();
            for (const double level : *levels)
                list.push_back(level);
            map["voiceWaveform"] = std::move(list);
        }
    }
    void operator()(const RelayReceiptPayload &p) const
    {
        // The kind is written under two names. The decoder looks at "receiptKind" first and at
        // "kind" only when the former is missing or null.
        map["receiptKind"] = text(receiptKindText(p.kind));
        map["kind"] = text(receiptKindText(p.kind));
        putWhenSet(map, {"receiptMessageId", "targetMessageId"}, p.messageId);
    }
    void operator()(const RelayReactionPayload &p) const
    {
        putWhenSet(map, {"reactionTargetMessageId", "reaction_target_message_id"}, p.targetMessageId);
        putUntrimmedWhenSet(map, {"reactionEmoji", "reaction_emoji"}, p.emoji);
        map["reactionAction"] = text(reactionActionText(p.action));
        map["reaction_action"] = text(reactionActionText(p.action));
    }
};

// The header goes first and the payload's members second, so a payload member would replace a
// header member of the same name. The result is never empty, which the padding relies on.
Json buildPayloadMap(const RelayMessage &m)
{
    Json map = Json::object();
    putHeader(map, m, kindOf(m.kindText()));
    std::visit(PayloadWriter{map}, m.payload);
    return map;
}

// ---------------------------------------------------------------- padding

qsizetype paddedSize(qsizetype base)
{
    if (base <= 256)
        return 256;
    if (base <= 512)
        return 512;
    if (base <= 1024)
        return 1024;
    // Rounds up to a multiple of 512: 1025 gives 1536 / 512 * 512 = 1536, and 1536 itself stays
    // 1536.
    return (base + 511) / 512 * 512;
}

// `length` characters drawn uniformly from a-z and 0-9 by the secure random
// source (bytes of 252 and above are drawn again, so every character is
// equally likely).
QByteArray randomPad(qsizetype length)
{
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray pad;
    pad.reserve(length);
    while (pad.size() < length) {
        // About 4 of 256 byte values are rejected, so 16 spare bytes usually let one draw suffice.
        // If they do not, the loop draws again for what is still lacking.
        const QByteArray random = Bytes::randomBytes(length - pad.size() + 16);
        for (const char byte : random) {
            const auto value = quint8(byte);
            // 252 is 7 * 36, so each character stands for exactly seven byte values. The size
            // check discards spare bytes once the pad is full.
            if (value < 252 && pad.size() < length)
                pad.append(kAlphabet[value % 36]);
        }
    }
    return pad;
}

// The map's text padded with a trailing "_pad" member. The pad's characters
// need no escaping, so the padded text is the compact text with the member
// spliced in before the closing brace, exactly target bytes long.
QByteArray applyEncryptedPadding(Json &map)
{
    static const QByteArray kPadMember(",\"_pad\":\"");
    // A "_pad" already in the map would leave the spliced text with two members of that name. The
    // caller's map is changed by this.
    map.erase("_pad");
    const QByteArray text = JsonCodec::encode(map);
    // The member's opening is 9 bytes and its closing quote 1. A text of 200 bytes gives a base of
    // 210, a target of 256 and so a pad of 46.
    const qsizetype base = text.size() + kPadMember.size() + 1; // with an empty pad
    const qsizetype target = paddedSize(base);
    if (base == target)
        return text;
    const QByteArray pad = randomPad(target - base);
    QByteArray out;
    out.reserve(target);
    // Drops the closing brace, adds the member and closes again: 199 + 9 + 46 + 2 = 256 for a text
    // of 200 bytes. The member starts with a comma, so the map must hold at least one other
    // member.
    out.append(text.constData(), text.size() - 1).append(kPadMember).append(pad).append("\"}");
    return out;
}

// ---------------------------------------------------------------- decoding

// A payload that cannot be read at all: the shared refused result.
struct Unreadable
{
};

// Its encrypted flag is false whatever the caller passed. A payload that parses but breaks the
// rules of its kind is refused in decodeMap instead and keeps the caller's flag.
const RelayDecodeResult kRefused{std::nullopt, false};

// The bound for times on both sides of the epoch: 100,000,000 days of 86,400,000 ms each.
constexpr qint64 kMaxEpochMillis = 8'640'000'000'000'000;

// A string gives its content without quotes, anything else its JSON text, so an id sent as the
// number 42 reads as "42".
QString textForm(const Json &value)
{
    return value.is_string() ? JsonCodec::toQString(value) : JsonCodec::encodeToString(value);
}

// The first of the members whose value is not null.
const Json *firstGiven(const Json &map, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        const auto it = map.find(key);
        // Only null and missing members are skipped. An empty string counts as given and hides the
        // later keys. The returned pointer refers into the map and is valid only while the map is
        // unchanged.
        if (it != map.end() && !it->is_null())
            return &*it;
    }
    return nullptr;
}

QString readText(const Json &map, std::initializer_list<const char *> keys)
{
    const Json *value = firstGiven(map, keys);
    return value ? textForm(*value) : QString();
}

std::optional<QString> noneWhenEmpty(const QString &value)
{
    return value.isEmpty() ? std::nullopt : std::optional(value);
}

// Blank and missing look the same to callers: both give none.
std::optional<QString> readTrimmed(const Json &map, std::initializer_list<const char *> keys)
{
    return noneWhenEmpty(readText(map, keys).trimmed());
}

// Accepts digits with an optional leading sign and nothing else: "+12" gives 12, while "12.5",
// "1e3", a lone "-" and a number too large for 64 bits give none.
std::optional<qint64> parseDecimal(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const bool digit = c >= u'0' && c <= u'9';
        if (!digit && !(i == 0 && (c == u'-' || c == u'+') && text.size() > 1))
            return std::nullopt;
    }
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    return ok ? std::optional(value) : std::nullopt;
}

// A real truncated toward zero; one that is not finite or does not fit
// cannot be converted.
qint64 truncateReal(double value)
{
    // The upper bound is 2^63, which a double holds exactly while 2^63 - 1 does not, hence >=. The
    // lower bound -2^63 itself fits, hence <.
    if (!std::isfinite(value) || value >= 9223372036854775808.0 || value < -9223372036854775808.0)
        throw Unreadable{};
    return qint64(std::trunc(value));
}

std::optional<qint64> integerOf(const Json &value)
{
    // The unsigned case must come first, because is_number_integer is also true for unsigned
    // values and reading one above the signed maximum as qint64 would give a wrong number.
    if (value.is_number_unsigned()) {
        if (value.get<quint64>() > quint64(std::numeric_limits<qint64>::max()))
            throw Unreadable{};
        return qint64(value.get<quint64>());
    }
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_number_float())
        return truncateReal(value.get<double>());
    // Text that is no number is merely absent, whereas a JSON number that does not fit throws and
    // refuses the whole payload.
    if (value.is_string())
        return parseDecimal(JsonCodec::toQString(value).trimmed());
    return std::nullopt;
}

std::optional<qint64> readInteger(const Json &map, std::initializer_list<const char *> keys)
{
    const Json *value = firstGiven(map, keys);
    return value ? integerOf(*value) : std::nullopt;
}

// Milliseconds from a count of seconds or, from 10^12 on, milliseconds.
std::optional<Timestamp> fromEpoch(double value)
{
    if (!std::isfinite(value))
        return std::nullopt;
    // 1700000000.5 is below 10^12, so it counts as seconds and becomes 1700000000500 ms. Negative
    // values are below the limit too and are taken as seconds.
    const double millis = value >= 1e12 ? value : value * 1000;
    if (std::fabs(millis) > double(kMaxEpochMillis))
        return std::nullopt;
    return Timestamp::fromMillis(qint64(std::trunc(millis)), true);
}

std::optional<Timestamp> fromEpoch(qint64 value)
{
    if (value >= 1'000'000'000'000)
        return value > kMaxEpochMillis ? std::nullopt : std::optional(Timestamp::fromMillis(value, true));
    // Checked before multiplying, so the product cannot overflow. No upper check is needed here:
    // values below 10^12 stay below 10^15 after the multiplication.
    if (value < -kMaxEpochMillis / 1000)
        return std::nullopt;
    return Timestamp::fromMillis(value * 1000, true);
}

// Integers keep to integer arithmetic and only reals go through double. The unsigned check also
// makes the cast to qint64 lossless.
std::optional<Timestamp> fromEpochNumber(const Json &value)
{
    if (value.is_number_unsigned())
        return value.get<quint64>() > quint64(kMaxEpochMillis) ? std::nullopt : fromEpoch(qint64(value.get<quint64>()));
    if (value.is_number_integer())
        return fromEpoch(value.get<qint64>());
    return fromEpoch(value.get<double>());
}

// A numeric "timestamp", given as number or decimal text, wins. If it yields no time, "createdAt"
// is read, and "timestamp" once more only when "createdAt" is missing or null, this time also as a
// date text.
std::optional<Timestamp> payloadCreatedAt(const Json &map)
{
    const auto timestamp = map.find("timestamp");
    if (timestamp != map.end()) {
        if (timestamp->is_number_integer() || (timestamp->is_number_float() && std::isfinite(timestamp->get<double>()))) {
            if (const auto time = fromEpochNumber(*timestamp))
                return time;
        } else if (timestamp->is_string()) {
            if (const auto number = parseDecimal(JsonCodec::toQString(*timestamp).trimmed())) {
                if (const auto time = fromEpoch(*number))
                    return time;
            }
        }
    }
    const Json *value = firstGiven(map, {"createdAt", "timestamp"});
    if (!value)
        return std::nullopt;
    if (value->is_number())
        return fromEpochNumber(*value);
    if (!value->is_string())
        return std::nullopt;
    const QString trimmed = JsonCodec::toQString(*value).trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    // Digits are taken as an epoch count before any date parsing. One out of range ends as none
    // and is not tried as a date.
    if (const auto number = parseDecimal(trimmed))
        return fromEpoch(*number);
    return Timestamp::tryParse(trimmed);
}

// Up to this value a double represents every integer exactly, so a peer that keeps numbers as
// doubles reads the same revision.
constexpr qint64 kMaxPhotoRevision = 9'007'199'254'740'991; // 2^53 - 1

// "profilePhotoRevision" when it is a JSON integer that fits; reals and
// texts are no revision.
std::optional<qint64> photoRevision(const Json &map)
{
    const auto it = map.find("profilePhotoRevision");
    if (it == map.end() || !it->is_number_integer())
        return std::nullopt;
    if (it->is_number_unsigned())
        return it->get<quint64>() <= quint64(kMaxPhotoRevision) ? std::optional(qint64(it->get<quint64>())) : std::nullopt;
    // Negative values pass through here; profilePhoto() applies the lower bound of 1.
    return it->get<qint64>();
}

bool isBlank(const std::optional<QString> &value)
{
    return value.value_or(QString()).trimmed().isEmpty();
}

// Both ends are included. The size counts UTF-16 units, so a character outside the basic plane
// counts as two.
bool lengthWithin(const QString &value, qsizetype min, qsizetype max)
{
    return value.size() >= min && value.size() <= max;
}

// The numeric members of every kind. Each is read by the same rules whatever
// the payload's kind: one that cannot be read refuses the whole payload.
const std::initializer_list<const char *> kAttachmentSize{"attachmentSize", "attachment_size"};
const std::initializer_list<const char *> kAttachmentChunkIndex{"attachmentChunkIndex", "attachment_chunk_index"};
const std::initializer_list<const char *> kAttachmentChunkCount{"attachmentChunkCount", "attachment_chunk_count"};
const std::initializer_list<const char *> kVoiceDurationMs{"voiceDurationMs", "voice_duration_ms"};

// The results are dropped on purpose: the call matters for what it throws. A text message with an
// "attachmentSize" of 1e300 is refused, while one with "abc" there passes, since that only counts
// as absent.
void requireReadableNumbers(const Json &map)
{
    for (const auto &keys : {kAttachmentSize, kAttachmentChunkIndex, kAttachmentChunkCount, kVoiceDurationMs})
        readInteger(map, keys);
}

// Reads the payload of each kind from the map, by the rules of that kind;
// none when the message breaks them. `m` holds the shared members, read
// already; `payloadMessageId` is the id as the payload gave it.
class PayloadReader
{
public:
    // The length limits apply to the id before trimming, so surrounding spaces count. Map and
    // message are held by reference and must outlive the reader.
    PayloadReader(const Json &map, const RelayMessage &m, const QString &payloadMessageId)
        : map(map), m(m), idUpTo128(!payloadMessageId.trimmed().isEmpty() && payloadMessageId.size() <= 128),
          editIdOk(!payloadMessageId.trimmed().isEmpty() && payloadMessageId.size() <= 512)
    {
    }

    // The shared members of the message must be filled in before this call, because several kinds
    // check its body, chat id or peer.
    std::optional<RelayPayload> read(RelayKind kind, const QString &kindText) const
    {
        switch (kind) {
        case RelayKind::Voice:
            return voice();
        case RelayKind::Sticker:
            return sticker();
        case RelayKind::AttachmentChunk:
            return chunk();
        case RelayKind::AttachmentManifest:
            return manifest();
        case RelayKind::Receipt:
            return receipt();
        case RelayKind::Reaction:
            return reaction();
        case RelayKind::MessageEdit:
            return edit();
        case RelayKind::Typing:
            return typing();
        case RelayKind::ProfilePhoto:
            return profilePhoto();
        case RelayKind::ProfilePhotoRequest:
            return profilePhotoRequest();
        case RelayKind::Text:
            if (m.body.trimmed().isEmpty())
                return std::nullopt;
            return RelayTextPayload{};
        case RelayKind::Other:
            break;
        }
        // A kind this version does not know travels as a text message.
        if (m.body.trimmed().isEmpty())
            return std::nullopt;
        // Keeps the unknown kind's name, so it is not lost when the message is handled as text.
        return RelayOtherPayload{kindText};
    }

private:
    std::optional<RelayPayload> voice() const
    {
        RelayVoicePayload p;
        // The audio is the one required member; type, duration and waveform may be absent.
        const auto b64 = readTrimmed(map, {"voiceB64", "voice_b64"});
        if (!b64)
            return std::nullopt;
        p.voiceB64 = *b64;
        p.voiceMime = readTrimmed(map, {"voiceMime", "voice_mime"});
        p.voiceDurationMs = readInteger(map, kVoiceDurationMs);
        if (const Json *waveform = firstGiven(map, {"voiceWaveform", "voice_waveform"}))
            p.setVoiceWaveform(VoiceWaveform::parse(*waveform));
        return p;
    }

    std::optional<RelayPayload> sticker() const
    {
        const auto packId = readTrimmed(map, {"stickerPackId", "sticker_pack_id"});
        const auto stickerId = readTrimmed(map, {"stickerId", "sticker_id"});
        if (!packId || !stickerId)
            return std::nullopt;
        return RelayStickerPayload{*packId, *stickerId, readTrimmed(map, {"stickerVariant", "sticker_variant"})};
    }

    // What a chunk and a manifest share; none without an id or a chunk count.
    template<typename T>
    std::optional<T> attachment() const
    {
        T a;
        // The id is taken as given, without the trimming that name and type get.
        const auto id = noneWhenEmpty(readText(map, {"attachmentId", "attachment_id"}));
        a.attachmentChunkCount = readInteger(map, kAttachmentChunkCount);
        if (!id || !a.attachmentChunkCount)
            return std::nullopt;
        a.attachmentId = *id;
        a.attachmentName = readTrimmed(map, {"attachmentName", "attachment_name"});
        a.attachmentMime = readTrimmed(map, {"attachmentMime", "attachment_mime"});
        a.attachmentSize = readInteger(map, kAttachmentSize);
        return a;
    }

    std::optional<RelayPayload> chunk() const
    {
        auto p = attachment<RelayAttachmentChunkPayload>();
        const auto index = readInteger(map, kAttachmentChunkIndex);
        const auto b64 = readTrimmed(map, {"attachmentChunkB64", "attachment_chunk_b64"});
        // All three are checked together, so a chunk without its position or its data is refused
        // even when the shared attachment fields are fine.
        if (!p || !index || !b64)
            return std::nullopt;
        p->attachmentChunkIndex = *index;
        p->attachmentChunkB64 = *b64;
        p->attachmentInline = inlineFlag();
        return *p;
    }

    std::optional<bool> inlineFlag() const
    {
        for (const char *key : {"attachmentInline", "attachment_inline"}) {
            const auto it = map.find(key);
            // Only a real JSON boolean counts. Unlike firstGiven, a value of another type under
            // the first key does not hide the second key.
            if (it != map.end() && it->is_boolean())
                return it->get<bool>();
        }
        return std::nullopt;
    }

    std::optional<RelayPayload> manifest() const
    {
        auto p = attachment<RelayAttachmentManifestPayload>();
        const auto hash = readTrimmed(map, {"attachmentHash", "attachment_hash"});
        // The hash is required, but the key may be absent, and the manifest is still accepted
        // then.
        if (!p || !hash)
            return std::nullopt;
        p->attachmentHash = *hash;
        p->attachmentKeyB64 = readTrimmed(map, {"attachmentKeyB64", "attachment_key_b64"});
        p->attachmentInline = inlineFlag();
        return *p;
    }

    std::optional<RelayPayload> receipt() const
    {
        const auto kindText = readTrimmed(map, {"receiptKind", "kind"});
        // An unknown receipt kind gives none and refuses the message, rather than falling back to
        // a default.
        const auto kind = kindText ? receiptKindFromText(*kindText) : std::nullopt;
        const auto messageId = readTrimmed(map, {"receiptMessageId", "targetMessageId"});
        if (!kind || !messageId)
            return std::nullopt;
        return RelayReceiptPayload{*kind, *messageId};
    }

    std::optional<RelayPayload> reaction() const
    {
        const auto target = readTrimmed(map, {"reactionTargetMessageId", "reaction_target_message_id"});
        const auto emoji = readTrimmed(map, {"reactionEmoji", "reaction_emoji"});
        const auto actionText = readTrimmed(map, {"reactionAction", "reaction_action"});
        const auto action = actionText ? reactionActionFromText(*actionText) : std::nullopt;
        if (!target || !emoji || !action)
            return std::nullopt;
        return RelayReactionPayload{*target, *emoji, *action};
    }

    std::optional<RelayPayload> edit() const
    {
        const QString target = readTrimmed(map, {"editTargetMessageId"}).value_or(QString());
        const QString body = readTrimmed(map, {"editBody"}).value_or(QString());
        // Target and new text are trimmed before measuring, so a missing or blank one has length 0
        // and fails the minimum of 1.
        if (!m.body.isEmpty() || !lengthWithin(target, 1, 512) || !lengthWithin(body, 1, 16000) || !editIdOk)
            return std::nullopt;
        return RelayEditPayload{target, body};
    }

    std::optional<RelayPayload> typing() const
    {
        const auto active = map.find("typingActive");
        // The flag must be a JSON boolean: 1 or "true" is refused. An empty chat id needs no check
        // here, as decodeMap has refused it already.
        if (!m.body.isEmpty() || active == map.end() || !active->is_boolean() || !idUpTo128 || m.chatId.size() > 128)
            return std::nullopt;
        return RelayTypingPayload{active->get<bool>()};
    }

    // A profile control names its peer and carries no body.
    bool controlOk() const
    {
        return m.body.isEmpty() && idUpTo128 && !isBlank(m.directPeerId) && m.chatId.size() <= 128;
    }

    std::optional<RelayPayload> profilePhoto() const
    {
        const std::optional<qint64> revision = photoRevision(map);
        const bool revisionOk = revision && *revision >= 1 && *revision <= kMaxPhotoRevision;
        const auto photo = map.find("profilePhotoB64");
        const bool given = photo != map.end() && photo->is_string();
        // A missing or null photo is accepted as no image, but an empty string is refused, as is
        // any other JSON type.
        const bool photoOk = photo == map.end() || photo->is_null()
                             || (given && lengthWithin(JsonCodec::toQString(*photo), 1, 87384));
        if (!controlOk() || !revisionOk || !photoOk)
            return std::nullopt;
        return RelayProfilePhotoPayload{given ? std::optional(JsonCodec::toQString(*photo)) : std::nullopt, *revision};
    }

    std::optional<RelayPayload> profilePhotoRequest() const
    {
        // Mere presence of either member refuses the request, even with a null value. This keeps
        // it distinct from a photo payload, which is written with both keys.
        if (!controlOk() || map.contains("profilePhotoB64") || map.contains("profilePhotoRevision"))
            return std::nullopt;
        return RelayProfilePhotoRequestPayload{};
    }

    const Json &map;
    const RelayMessage &m;
    const bool idUpTo128;
    const bool editIdOk;
};

RelayDecodeResult decodeMap(const Json &map, const Timestamp &fallbackTime, const QString &fallbackMessageId,
                            bool encrypted)
{
    // Runs before everything else, so an unconvertible number ends in the shared refused result
    // whatever else the payload contains.
    requireReadableNumbers(map);
    RelayMessage m;
    m.chatId = readText(map, {"chatId"}).trimmed();
    m.senderId = readText(map, {"senderId"}).trimmed();
    m.senderName = readText(map, {"senderName", "sender_name"}).trimmed();
    m.directPeerId = readTrimmed(map, {"directPeerId", "peerId"});
    const QString kindText = kindOf(readText(map, {"type", "messageType"}));
    const RelayKind kind = relayKindFromText(kindText);
    // The body is kept untrimmed, so for kinds that must have none even a single space leads to
    // refusal.
    m.body = readText(map, {"body"});
    if (m.body.trimmed().isEmpty() && kind == RelayKind::Voice)
        m.body = QStringLiteral("Voice message");
    else if (m.body.trimmed().isEmpty() && kind == RelayKind::Sticker)
        m.body = QStringLiteral("Sticker");
    m.replyToMessageId = readTrimmed(map, {"replyToMessageId", "reply_to_message_id"});
    m.replyToSenderId = readTrimmed(map, {"replyToSenderId", "reply_to_sender_id"});
    m.replyToType = readTrimmed(map, {"replyToType", "reply_to_type"});
    const QString preview = readText(map, {"replyToPreview", "reply_to_preview"});
    if (!preview.trimmed().isEmpty())
        m.replyToPreview = preview;
    const Json *givenId = firstGiven(map, {"messageId", "id"});
    // This untrimmed id feeds the length checks, while the message gets the trimmed one. With an
    // id of only spaces, a text message takes the fallback id, but edits, typing signals and
    // profile controls are refused.
    const QString payloadMessageId = givenId ? textForm(*givenId) : fallbackMessageId;
    const QString trimmedId = payloadMessageId.trimmed();
    m.messageId = trimmedId.isEmpty() ? fallbackMessageId : trimmedId;
    m.createdAt = payloadCreatedAt(map).value_or(fallbackTime);
    // Chat and sender are required for every kind, so this comes before the rules of the kinds.
    if (m.chatId.isEmpty() || m.senderId.isEmpty())
        return {std::nullopt, encrypted};
    std::optional<RelayPayload> payload = PayloadReader(map, m, payloadMessageId).read(kind, kindText);
    if (!payload)
        return {std::nullopt, encrypted};
    m.payload = std::move(*payload);
    return {std::move(m), encrypted};
}

} // namespace

QByteArray RelayClient::encodePaddedClearPayloadBytes(const RelayMessage &message,
                                                      const std::optional<QString> &directRecipient)
{
    Json map = buildPayloadMap(message);
    if (directRecipient && !directRecipient->isEmpty()) {
        map["directPeerId"] = text(*directRecipient);
        map["peerId"] = text(*directRecipient);
    } else if (directRecipient) {
        // Reached only for a recipient that is given but empty. An absent one passes both branches
        // and leaves the message's own peer in place.
        map.erase("directPeerId");
        map.erase("peerId");
    }
    // The decoder does not read "_pad", so the receiver needs no step to strip it.
    return applyEncryptedPadding(map);
}

Json RelayClient::payloadMapForMessage(const RelayMessage &message)
{
    return buildPayloadMap(message);
}

std::optional<RelayMessage> RelayClient::relayMessageFromPayloadMap(const Json &value)
{
    try {
        if (!value.is_object())
            return std::nullopt;
        const Json *givenId = firstGiven(value, {"messageId", "id"});
        const QString fallbackId = givenId ? textForm(*givenId).trimmed() : QString();
        // The current time is used only when the stored map has no readable time of its own.
        const Timestamp fallbackTime = payloadCreatedAt(value).value_or(Timestamp::nowUtc());
        // The map is encoded and decoded again so that stored and received payloads pass through
        // exactly the same checks.
        return decodeClearPayloadString(JsonCodec::encodeToString(value), fallbackTime, fallbackId).message;
    } catch (...) {
        return std::nullopt;
    }
}

RelayDecodeResult RelayClient::decodePayloadBytes(const QByteArray &bytes, const Timestamp &fallbackTime,
                                                  const QString &fallbackMessageId)
{
    // The size is checked before decoding, so an oversized payload costs neither a text conversion
    // nor a JSON parse.
    if (bytes.isEmpty() || bytes.size() > kMaxPayloadBytes)
        return kRefused;
    const std::optional<QString> text = StrictUtf8::decode(bytes);
    if (!text)
        return kRefused;
    return decodeClearPayloadString(*text, fallbackTime, fallbackMessageId, true);
}

RelayDecodeResult RelayClient::decodeClearPayloadString(const QString &text, const Timestamp &fallbackTime,
                                                        const QString &fallbackMessageId, bool encrypted)
{
    try {
        const Json value = JsonCodec::decode(text);
        if (!value.is_object())
            return kRefused;
        return decodeMap(value, fallbackTime, fallbackMessageId, encrypted);
    } catch (...) {
        return kRefused;
    }
}
