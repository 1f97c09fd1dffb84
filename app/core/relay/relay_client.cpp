#include "core/relay/relay_client.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/strict_utf8.h"
#include "models/voice_waveform.h"

#include <cmath>

namespace {

// ---------------------------------------------------------------- building

const QLatin1String kText("text");

QString kindOf(const QString &type)
{
    const QString kind = type.trimmed();
    return kind.isEmpty() ? QString(kText) : kind;
}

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

template<typename T>
void putWhenGiven(Json &map, const char *key, const std::optional<T> &value)
{
    if (value)
        map[key] = *value;
}

template<typename T>
Json orNull(const std::optional<T> &value)
{
    return value ? Json(*value) : Json(nullptr);
}

Json orNull(const std::optional<QString> &value)
{
    return value ? text(*value) : Json(nullptr);
}

void putHeader(Json &map, const RelayMessage &m, const QString &kind)
{
    map["chatId"] = text(m.chatId);
    map["senderId"] = text(m.senderId);
    map["senderName"] = text(m.senderName);
    putWhenSet(map, {"directPeerId", "peerId"}, m.directPeerId);
    const RelayKind k = m.kind();
    const bool bodyless = k == RelayKind::MessageEdit || k == RelayKind::Typing || m.isProfileControl();
    map["body"] = bodyless ? Json("") : text(m.body);
    if (const auto *photo = m.as<RelayProfilePhotoPayload>()) {
        map["profilePhotoB64"] = orNull(photo->photoB64);
        map["profilePhotoRevision"] = photo->revision;
    }
    if (const auto *typing = m.as<RelayTypingPayload>())
        map["typingActive"] = typing->active;
    if (const auto *edit = m.as<RelayEditPayload>()) {
        map["editTargetMessageId"] = text(edit->targetMessageId);
        map["editBody"] = text(edit->body);
    }
    map["createdAt"] = text(m.createdAt.toUtc().toIso8601());
    map["timestamp"] = m.createdAt.millis();
    map["messageId"] = text(m.messageId);
    map["type"] = text(kind);
    map["messageType"] = text(kind);
    if (k != RelayKind::Reaction) {
        putWhenSet(map, {"replyToMessageId", "reply_to_message_id"}, m.replyToMessageId);
        putWhenSet(map, {"replyToSenderId", "reply_to_sender_id"}, m.replyToSenderId);
        putWhenSet(map, {"replyToType", "reply_to_type"}, m.replyToType);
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
    Json &map;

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
    }
    void operator()(const RelayAttachmentChunkPayload &p) const
    {
        putAttachment(map, p);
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
        if (const auto &levels = p.voiceWaveform()) {
            Json list = Json::array();
            for (const double level : *levels)
                list.push_back(level);
            map["voiceWaveform"] = std::move(list);
        }
    }
    void operator()(const RelayReceiptPayload &p) const
    {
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
        const QByteArray random = Bytes::randomBytes(length - pad.size() + 16);
        for (const char byte : random) {
            const auto value = quint8(byte);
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
    map.erase("_pad");
    const QByteArray text = JsonCodec::encode(map);
    const qsizetype base = text.size() + kPadMember.size() + 1; // with an empty pad
    const qsizetype target = paddedSize(base);
    if (base == target)
        return text;
    const QByteArray pad = randomPad(target - base);
    QByteArray out;
    out.reserve(target);
    out.append(text.constData(), text.size() - 1).append(kPadMember).append(pad).append("\"}");
    return out;
}

// ---------------------------------------------------------------- decoding

// A payload that cannot be read at all: the shared refused result.
struct Unreadable
{
};

const RelayDecodeResult kRefused{std::nullopt, false};

constexpr qint64 kMaxEpochMillis = 8'640'000'000'000'000;

QString textForm(const Json &value)
{
    return value.is_string() ? JsonCodec::toQString(value) : JsonCodec::encodeToString(value);
}

// The first of the members whose value is not null.
const Json *firstGiven(const Json &map, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        const auto it = map.find(key);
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

std::optional<QString> readTrimmed(const Json &map, std::initializer_list<const char *> keys)
{
    return noneWhenEmpty(readText(map, keys).trimmed());
}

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
    if (!std::isfinite(value) || value >= 9223372036854775808.0 || value < -9223372036854775808.0)
        throw Unreadable{};
    return qint64(std::trunc(value));
}

std::optional<qint64> integerOf(const Json &value)
{
    if (value.is_number_unsigned()) {
        if (value.get<quint64>() > quint64(std::numeric_limits<qint64>::max()))
            throw Unreadable{};
        return qint64(value.get<quint64>());
    }
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_number_float())
        return truncateReal(value.get<double>());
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
    const double millis = value >= 1e12 ? value : value * 1000;
    if (std::fabs(millis) > double(kMaxEpochMillis))
        return std::nullopt;
    return Timestamp::fromMillis(qint64(std::trunc(millis)), true);
}

std::optional<Timestamp> fromEpoch(qint64 value)
{
    if (value >= 1'000'000'000'000)
        return value > kMaxEpochMillis ? std::nullopt : std::optional(Timestamp::fromMillis(value, true));
    if (value < -kMaxEpochMillis / 1000)
        return std::nullopt;
    return Timestamp::fromMillis(value * 1000, true);
}

std::optional<Timestamp> fromEpochNumber(const Json &value)
{
    if (value.is_number_unsigned())
        return value.get<quint64>() > quint64(kMaxEpochMillis) ? std::nullopt : fromEpoch(qint64(value.get<quint64>()));
    if (value.is_number_integer())
        return fromEpoch(value.get<qint64>());
    return fromEpoch(value.get<double>());
}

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
    if (const auto number = parseDecimal(trimmed))
        return fromEpoch(*number);
    return Timestamp::tryParse(trimmed);
}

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
    return it->get<qint64>();
}

bool isBlank(const std::optional<QString> &value)
{
    return value.value_or(QString()).trimmed().isEmpty();
}

bool lengthWithin(const QString &value, qsizetype min, qsizetype max)
{
    return value.size() >= min && value.size() <= max;
}

// Every member a payload may carry, read by the same rules whatever its
// kind (a member that cannot be read refuses the whole payload), before the
// rules of its kind pick the ones it keeps.
struct WireFields
{
    QString messageId;
    QString chatId;
    QString senderId;
    QString senderName;
    std::optional<QString> directPeerId;
    QString type;
    QString body;
    std::optional<QString> stickerPackId;
    std::optional<QString> stickerId;
    std::optional<QString> stickerVariant;
    std::optional<QString> attachmentId;
    std::optional<QString> attachmentName;
    std::optional<QString> attachmentMime;
    std::optional<qint64> attachmentSize;
    std::optional<QString> attachmentHash;
    std::optional<QString> attachmentKeyB64;
    std::optional<qint64> attachmentChunkIndex;
    std::optional<qint64> attachmentChunkCount;
    std::optional<QString> attachmentChunkB64;
    std::optional<bool> attachmentInline;
    std::optional<QString> voiceB64;
    std::optional<QString> voiceMime;
    std::optional<qint64> voiceDurationMs;
    std::optional<QList<double>> voiceWaveform;
    std::optional<QString> replyToMessageId;
    std::optional<QString> replyToSenderId;
    std::optional<QString> replyToType;
    std::optional<QString> replyToPreview;
    std::optional<QString> receiptKind;
    std::optional<QString> receiptMessageId;
    std::optional<QString> reactionEmoji;
    std::optional<QString> reactionTargetMessageId;
    std::optional<QString> reactionAction;
    std::optional<QString> editTargetMessageId;
    std::optional<QString> editBody;
    std::optional<bool> typingActive;
    std::optional<QString> profilePhotoB64;
    std::optional<qint64> profilePhotoRevision;
    Timestamp createdAt;
};

// Whether the message passes the rules of its kind.
bool acceptable(const WireFields &m, const Json &map, const QString &payloadMessageId)
{
    if (m.chatId.isEmpty() || m.senderId.isEmpty())
        return false;
    const QString &kind = m.type;
    const bool idUpTo128 = !payloadMessageId.trimmed().isEmpty() && payloadMessageId.size() <= 128;
    if (kind == QLatin1String("voice"))
        return !isBlank(m.voiceB64);
    if (kind == QLatin1String("sticker"))
        return !isBlank(m.stickerPackId) && !isBlank(m.stickerId);
    if (kind == QLatin1String("attachment_chunk"))
        return m.attachmentId && !isBlank(m.attachmentChunkB64) && m.attachmentChunkIndex && m.attachmentChunkCount;
    if (kind == QLatin1String("attachment_manifest"))
        return m.attachmentId && m.attachmentChunkCount && !isBlank(m.attachmentHash);
    if (kind == QLatin1String("receipt"))
        return (m.receiptKind == QLatin1String("delivered") || m.receiptKind == QLatin1String("read"))
               && !isBlank(m.receiptMessageId);
    if (kind == QLatin1String("reaction"))
        return !isBlank(m.reactionTargetMessageId) && !isBlank(m.reactionEmoji)
               && (m.reactionAction == QLatin1String("add") || m.reactionAction == QLatin1String("remove"));
    if (kind == QLatin1String("message_edit"))
        return m.body.isEmpty() && lengthWithin(m.editTargetMessageId.value_or(QString()), 1, 512)
               && lengthWithin(m.editBody.value_or(QString()), 1, 16000) && !payloadMessageId.trimmed().isEmpty()
               && payloadMessageId.size() <= 512;
    if (kind == QLatin1String("typing")) {
        const auto active = map.find("typingActive");
        return m.body.isEmpty() && active != map.end() && active->is_boolean() && idUpTo128 && m.chatId.size() <= 128;
    }
    if (kind == QLatin1String("profile_photo")) {
        const std::optional<qint64> revision = photoRevision(map);
        const bool revisionOk = revision && *revision >= 1 && *revision <= kMaxPhotoRevision;
        const auto photo = map.find("profilePhotoB64");
        const bool photoOk = photo == map.end() || photo->is_null()
                             || (photo->is_string() && lengthWithin(JsonCodec::toQString(*photo), 1, 87384));
        return m.body.isEmpty() && idUpTo128 && !isBlank(m.directPeerId) && m.chatId.size() <= 128 && revisionOk
               && photoOk;
    }
    if (kind == QLatin1String("profile_photo_request"))
        return m.body.isEmpty() && idUpTo128 && !isBlank(m.directPeerId) && m.chatId.size() <= 128
               && !map.contains("profilePhotoB64") && !map.contains("profilePhotoRevision");
    return !m.body.trimmed().isEmpty(); // "text" and kinds this version does not know
}

template<typename T>
T attachmentOf(const WireFields &w)
{
    T a;
    a.attachmentId = *w.attachmentId;
    a.attachmentName = w.attachmentName;
    a.attachmentMime = w.attachmentMime;
    a.attachmentSize = w.attachmentSize;
    a.attachmentChunkCount = w.attachmentChunkCount;
    return a;
}

// The payload of an accepted message's kind.
RelayPayload payloadOf(const WireFields &w)
{
    switch (relayKindFromText(w.type)) {
    case RelayKind::Text:
        return RelayTextPayload{};
    case RelayKind::Voice: {
        RelayVoicePayload voice;
        voice.voiceB64 = *w.voiceB64;
        voice.voiceMime = w.voiceMime;
        voice.voiceDurationMs = w.voiceDurationMs;
        voice.setVoiceWaveform(w.voiceWaveform);
        return voice;
    }
    case RelayKind::Sticker:
        return RelayStickerPayload{*w.stickerPackId, *w.stickerId, w.stickerVariant};
    case RelayKind::AttachmentChunk: {
        auto chunk = attachmentOf<RelayAttachmentChunkPayload>(w);
        chunk.attachmentChunkIndex = *w.attachmentChunkIndex;
        chunk.attachmentChunkB64 = *w.attachmentChunkB64;
        chunk.attachmentInline = w.attachmentInline;
        return chunk;
    }
    case RelayKind::AttachmentManifest: {
        auto manifest = attachmentOf<RelayAttachmentManifestPayload>(w);
        manifest.attachmentHash = *w.attachmentHash;
        manifest.attachmentKeyB64 = w.attachmentKeyB64;
        return manifest;
    }
    case RelayKind::Receipt:
        return RelayReceiptPayload{*receiptKindFromText(*w.receiptKind), *w.receiptMessageId};
    case RelayKind::Reaction:
        return RelayReactionPayload{*w.reactionTargetMessageId, *w.reactionEmoji,
                                    *reactionActionFromText(*w.reactionAction)};
    case RelayKind::MessageEdit:
        return RelayEditPayload{*w.editTargetMessageId, *w.editBody};
    case RelayKind::Typing:
        return RelayTypingPayload{*w.typingActive};
    case RelayKind::ProfilePhoto:
        return RelayProfilePhotoPayload{w.profilePhotoB64, *w.profilePhotoRevision};
    case RelayKind::ProfilePhotoRequest:
        return RelayProfilePhotoRequestPayload{};
    case RelayKind::Other:
        break;
    }
    return RelayOtherPayload{w.type};
}

RelayMessage typedMessage(WireFields &&w)
{
    RelayMessage m;
    m.messageId = std::move(w.messageId);
    m.chatId = std::move(w.chatId);
    m.senderId = std::move(w.senderId);
    m.senderName = std::move(w.senderName);
    m.directPeerId = std::move(w.directPeerId);
    m.body = std::move(w.body);
    m.replyToMessageId = std::move(w.replyToMessageId);
    m.replyToSenderId = std::move(w.replyToSenderId);
    m.replyToType = std::move(w.replyToType);
    m.replyToPreview = std::move(w.replyToPreview);
    m.createdAt = w.createdAt;
    m.payload = payloadOf(w);
    return m;
}

RelayDecodeResult decodeMap(const Json &map, const Timestamp &fallbackTime, const QString &fallbackMessageId,
                            bool encrypted)
{
    WireFields m;
    m.chatId = readText(map, {"chatId"}).trimmed();
    m.senderId = readText(map, {"senderId"}).trimmed();
    m.senderName = readText(map, {"senderName", "sender_name"}).trimmed();
    m.directPeerId = readTrimmed(map, {"directPeerId", "peerId"});
    m.type = kindOf(readText(map, {"type", "messageType"}));
    const QString &kind = m.type;
    m.body = readText(map, {"body"});
    if (m.body.trimmed().isEmpty() && kind == QLatin1String("voice"))
        m.body = QStringLiteral("Voice message");
    else if (m.body.trimmed().isEmpty() && kind == QLatin1String("sticker"))
        m.body = QStringLiteral("Sticker");
    m.stickerPackId = readTrimmed(map, {"stickerPackId", "sticker_pack_id"});
    m.stickerId = readTrimmed(map, {"stickerId", "sticker_id"});
    m.stickerVariant = readTrimmed(map, {"stickerVariant", "sticker_variant"});
    m.attachmentId = noneWhenEmpty(readText(map, {"attachmentId", "attachment_id"}));
    m.attachmentName = readTrimmed(map, {"attachmentName", "attachment_name"});
    m.attachmentMime = readTrimmed(map, {"attachmentMime", "attachment_mime"});
    m.attachmentSize = readInteger(map, {"attachmentSize", "attachment_size"});
    m.attachmentChunkIndex = readInteger(map, {"attachmentChunkIndex", "attachment_chunk_index"});
    m.attachmentChunkCount = readInteger(map, {"attachmentChunkCount", "attachment_chunk_count"});
    m.attachmentChunkB64 = readTrimmed(map, {"attachmentChunkB64", "attachment_chunk_b64"});
    m.attachmentHash = readTrimmed(map, {"attachmentHash", "attachment_hash"});
    m.attachmentKeyB64 = readTrimmed(map, {"attachmentKeyB64", "attachment_key_b64"});
    for (const char *key : {"attachmentInline", "attachment_inline"}) {
        const auto it = map.find(key);
        if (it != map.end() && it->is_boolean()) {
            m.attachmentInline = it->get<bool>();
            break;
        }
    }
    m.voiceB64 = readTrimmed(map, {"voiceB64", "voice_b64"});
    m.voiceMime = readTrimmed(map, {"voiceMime", "voice_mime"});
    m.voiceDurationMs = readInteger(map, {"voiceDurationMs", "voice_duration_ms"});
    if (const Json *waveform = firstGiven(map, {"voiceWaveform", "voice_waveform"}))
        m.voiceWaveform = VoiceWaveform::parse(*waveform);
    if (const auto receiptKind = readTrimmed(map, {"receiptKind", "kind"}))
        m.receiptKind = receiptKind->toLower();
    m.receiptMessageId = readTrimmed(map, {"receiptMessageId", "targetMessageId"});
    m.replyToMessageId = readTrimmed(map, {"replyToMessageId", "reply_to_message_id"});
    m.replyToSenderId = readTrimmed(map, {"replyToSenderId", "reply_to_sender_id"});
    m.replyToType = readTrimmed(map, {"replyToType", "reply_to_type"});
    const QString preview = readText(map, {"replyToPreview", "reply_to_preview"});
    if (!preview.trimmed().isEmpty())
        m.replyToPreview = preview;
    m.reactionEmoji = readTrimmed(map, {"reactionEmoji", "reaction_emoji"});
    m.reactionTargetMessageId = readTrimmed(map, {"reactionTargetMessageId", "reaction_target_message_id"});
    if (const auto action = readTrimmed(map, {"reactionAction", "reaction_action"}))
        m.reactionAction = action->toLower();
    if (kind == QLatin1String("message_edit")) {
        m.editTargetMessageId = readTrimmed(map, {"editTargetMessageId"});
        m.editBody = readTrimmed(map, {"editBody"});
    }
    if (kind == QLatin1String("typing")) {
        const auto active = map.find("typingActive");
        if (active != map.end() && active->is_boolean())
            m.typingActive = active->get<bool>();
    }
    if (kind == QLatin1String("profile_photo")) {
        const auto photo = map.find("profilePhotoB64");
        if (photo != map.end() && photo->is_string())
            m.profilePhotoB64 = JsonCodec::toQString(*photo);
        m.profilePhotoRevision = photoRevision(map);
    }
    const Json *givenId = firstGiven(map, {"messageId", "id"});
    const QString payloadMessageId = givenId ? textForm(*givenId) : fallbackMessageId;
    const QString trimmedId = payloadMessageId.trimmed();
    m.messageId = trimmedId.isEmpty() ? fallbackMessageId : trimmedId;
    m.createdAt = payloadCreatedAt(map).value_or(fallbackTime);
    if (!acceptable(m, map, payloadMessageId))
        return {std::nullopt, encrypted};
    return {typedMessage(std::move(m)), encrypted};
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
        map.erase("directPeerId");
        map.erase("peerId");
    }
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
        const Timestamp fallbackTime = payloadCreatedAt(value).value_or(Timestamp::nowUtc());
        return decodeClearPayloadString(JsonCodec::encodeToString(value), fallbackTime, fallbackId).message;
    } catch (...) {
        return std::nullopt;
    }
}

RelayDecodeResult RelayClient::decodePayloadBytes(const QByteArray &bytes, const Timestamp &fallbackTime,
                                                  const QString &fallbackMessageId)
{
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
