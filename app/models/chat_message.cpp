/*
 * Converts message records to and from JSON and keeps them small in memory. Every construction
 * ends in the Checked constructor, which splits Fields in two: common values become members, the
 * rest go into a shared read-only block that exists only when one of them is set. fields() joins
 * both halves again, and toJson, copyWith and MessageDraft::of work from that full copy. A new
 * field therefore has to be carried through the constructor or hasExtra, fields(), fromJson and
 * toJson, or it gets lost on the way.
 */
#include "models/chat_message.h"

#include "models/record_json.h"
#include "models/voice_waveform.h"

#include <QMutex>
#include <QSet>

namespace {

// Absent, empty and whitespace-only count alike, so a path of two spaces does not make a message a
// voice note.
bool isBlank(const std::optional<QString> &value)
{
    return !value || value->trimmed().isEmpty();
}

// An absent value leaves the key out instead of writing null; a present but empty text is still
// written.
void putText(Json &object, const char *key, const std::optional<QString> &value)
{
    if (value)
        object[key] = JsonCodec::str(*value);
}

void putTime(Json &object, const char *key, const std::optional<Timestamp> &value)
{
    if (value)
        object[key] = JsonCodec::str(value->toIso8601());
}

void putInteger(Json &object, const char *key, const std::optional<qint64> &value)
{
    // qint64 is long long while std::int64_t is plain long on some platforms, so the cast settles
    // which integer type the Json receives.
    if (value)
        object[key] = std::int64_t(*value);
}

} // namespace

// Case and outer spaces are ignored, so " Read " gives Read. Other text gives nullopt, which the
// caller has to handle.
std::optional<ReceiptKind> receiptKindFromText(const QString &text)
{
    const QString kind = text.trimmed().toLower();
    if (kind == QLatin1String("delivered"))
        return ReceiptKind::Delivered;
    if (kind == QLatin1String("read"))
        return ReceiptKind::Read;
    return std::nullopt;
}

// Matches as loosely as receiptKindFromText, with nullopt for an unknown action.
std::optional<ReactionAction> reactionActionFromText(const QString &text)
{
    const QString action = text.trimmed().toLower();
    if (action == QLatin1String("add"))
        return ReactionAction::Add;
    if (action == QLatin1String("remove"))
        return ReactionAction::Remove;
    return std::nullopt;
}

namespace {

// Short texts that repeat across messages (chat and sender ids, types), one
// copy each. Bounded: past its size new texts are kept as they come.
class SharedTexts
{
public:
    // QString is implicitly shared, so handing back the stored copy lets equal texts use one
    // buffer.
    QString share(const QString &text)
    {
        // Tested before locking, so long texts cost neither the lock nor a lookup. A text of
        // exactly 128 characters is still shared.
        if (text.size() > kLongestShared)
            return text;
        // One pool serves the whole process, so the lookup and the insert stay under a single lock
        // for messages built on different threads.
        const QMutexLocker lock(&m_mutex);
        const auto it = m_texts.constFind(text);
        if (it != m_texts.constEnd())
            return *it;
        // Entries are never removed. Once 8192 are held the set stops growing, but texts already
        // in it go on being shared.
        if (m_texts.size() < kMostShared)
            m_texts.insert(text);
        return text;
    }

private:
    static constexpr qsizetype kLongestShared = 128;
    static constexpr qsizetype kMostShared = 8192;
    QMutex m_mutex;
    QSet<QString> m_texts;
};

SharedTexts &sharedTexts()
{
    static SharedTexts texts;
    return texts;
}

// Lives until the program ends, which lets extra() return a reference even for a message that has
// no block.
const ChatMessage::Fields &noFields()
{
    static const ChatMessage::Fields none;
    return none;
}

// Has to name every field that the Checked constructor does not copy into a member: one left out
// here would be dropped whenever it is the only one set. Presence counts, not value, so a
// retryCount of 0 or an attachmentInline of false still needs the block.
bool hasExtra(const ChatMessage::Fields &f)
{
    return f.editedAt || f.editId || f.stickerPackId || f.stickerId || f.stickerVariant || f.attachmentId
        || f.attachmentName || f.attachmentMime || f.attachmentSize || f.attachmentPath || f.attachmentInline
        || f.voicePath || f.voiceMime || f.voiceDurationMs || f.voiceWaveform || f.replyTo || !f.reactions.isEmpty()
        || f.queuedAt || f.retryingAt || f.failedAt || f.retryCount || f.lastSendError;
}

} // namespace

namespace {

ChatMessage::Fields withCheckedWaveform(ChatMessage::Fields fields)
{
    if (fields.voiceWaveform)
        fields.voiceWaveform = VoiceWaveform::parse(*fields.voiceWaveform);
    return fields;
}

} // namespace

// For fields filled in by hand: a waveform goes through VoiceWaveform::parse before it is stored.
// fromJson and copyWith call the Checked overload directly because theirs has already been parsed.
ChatMessage::ChatMessage(Fields fields)
    : ChatMessage(withCheckedWaveform(std::move(fields)), Checked{})
{
}

// m_type is computed from m_typeText, not from the parameter, so m_typeText must be declared
// before it in the class: members initialise in declaration order, whatever the order here.
ChatMessage::ChatMessage(Fields fields, Checked)
    : m_id(std::move(fields.id))
    , m_chatId(sharedTexts().share(fields.chatId))
    , m_senderId(sharedTexts().share(fields.senderId))
    , m_typeText(sharedTexts().share(fields.type))
    , m_body(std::move(fields.body))
    , m_protocolMessageId(std::move(fields.protocolMessageId))
    , m_createdAt(fields.createdAt)
    , m_deliveredAt(fields.deliveredAt)
    , m_readAt(fields.readAt)
    , m_submittedAt(fields.submittedAt)
    , m_type(typeOf(m_typeText))
    , m_localMediaRemoved(fields.localMediaRemoved)
    , m_editPending(fields.editPending)
{
    // Some fields have been moved from by now, but hasExtra looks only at those the initialisers
    // left untouched. A plain text message without extras allocates nothing here.
    if (hasExtra(fields)) {
        // Only the extra fields are read from it.
        fields.chatId.clear();
        fields.senderId.clear();
        fields.type.clear();
        // The block is const, so copies of a message can share it without seeing each other
        // change.
        m_extra = std::make_shared<const Fields>(std::move(fields));
    }
}

const ChatMessage::Fields &ChatMessage::extra() const
{
    return m_extra ? *m_extra : noFields();
}

ChatMessage::Fields ChatMessage::fields() const
{
    // The block comes first and the members go over it. Its own id, body, chat and the like were
    // moved out or cleared at construction, so the reverse order would wipe the real values.
    Fields f = extra();
    f.id = m_id;
    f.protocolMessageId = m_protocolMessageId;
    f.chatId = m_chatId;
    f.senderId = m_senderId;
    f.type = m_typeText;
    f.body = m_body;
    f.localMediaRemoved = m_localMediaRemoved;
    f.editPending = m_editPending;
    f.deliveredAt = m_deliveredAt;
    f.readAt = m_readAt;
    f.submittedAt = m_submittedAt;
    f.createdAt = m_createdAt;
    return f;
}

// Matches exactly, case included: "Voice" gives Other. The original text stays in m_typeText, so
// an unknown type is still written back unchanged.
MessageType ChatMessage::typeOf(const QString &type)
{
    if (type == QLatin1String("text"))
        return MessageType::Text;
    if (type == QLatin1String("sticker"))
        return MessageType::Sticker;
    if (type == QLatin1String("voice"))
        return MessageType::Voice;
    if (type == QLatin1String("attachment"))
        return MessageType::Attachment;
    return MessageType::Other;
}

// Many values are looked up under two keys, such as replyTo and reply_to; toJson writes only the
// first of each pair.
ChatMessage ChatMessage::fromJson(const Json &object)
{
    using namespace RecordJson;
    Fields f;
    f.id = text(member(object, "id"));
    f.protocolMessageId = trimmedOrAbsent(member(object, "protocolMessageId"));
    f.chatId = text(member(object, "chatId"));
    f.senderId = text(member(object, "senderId"));
    f.type = text(member(object, "type", "messageType")).trimmed();
    // A missing or blank type is read as text, so such a record becomes Text and not Other.
    if (f.type.isEmpty())
        f.type = QStringLiteral("text");
    f.body = text(member(object, "body"));
    f.localMediaRemoved = flag(member(object, "localMediaRemoved"));
    f.editedAt = time(member(object, "editedAt"));
    f.editId = optionalText(member(object, "editId"));
    f.editPending = flag(member(object, "editPending"));
    f.stickerPackId = optionalText(member(object, "stickerPackId", "sticker_pack_id"));
    f.stickerId = optionalText(member(object, "stickerId", "sticker_id"));
    f.stickerVariant = optionalText(member(object, "stickerVariant", "sticker_variant"));
    f.attachmentId = optionalText(member(object, "attachmentId", "attachment_id"));
    f.attachmentName = optionalText(member(object, "attachmentName", "attachment_name"));
    f.attachmentMime = optionalText(member(object, "attachmentMime", "attachment_mime"));
    f.attachmentSize = integer(member(object, "attachmentSize", "attachment_size"));
    f.attachmentPath = optionalText(member(object, "attachmentPath", "attachment_path"));
    // The inline flag alone falls back whenever the first key holds no boolean.
    for (const char *key : {"attachmentInline", "attachment_inline"}) {
        // If attachmentInline holds the text "yes" and attachment_inline holds true, the result is
        // true. With no boolean under either key the field stays absent.
        const Json *value = member(object, key);
        if (value && value->is_boolean()) {
            f.attachmentInline = value->get<bool>();
            break;
        }
    }
    f.voicePath = optionalText(member(object, "voicePath", "voice_path"));
    f.voiceMime = optionalText(member(object, "voiceMime", "voice_mime"));
    f.voiceDurationMs = integer(member(object, "voiceDurationMs", "voice_duration_ms"));
    if (const Json *waveform = member(object, "voiceWaveform", "voice_waveform"))
        f.voiceWaveform = VoiceWaveform::parse(*waveform);
    if (const Json *reply = member(object, "replyTo", "reply_to"))
        f.replyTo = MessageReplyPreview::fromJson(*reply);
    // Anything but an array leaves the list empty. An element that MessageReaction::fromJson
    // refuses is skipped, and the others keep their order.
    if (const Json *reactions = member(object, "reactions"); reactions && reactions->is_array()) {
        for (const Json &element : *reactions) {
            if (auto reaction = MessageReaction::fromJson(element))
                f.reactions.append(std::move(*reaction));
        }
    }
    f.deliveredAt = time(member(object, "deliveredAt", "delivered_at"));
    f.readAt = time(member(object, "readAt", "read_at"));
    f.queuedAt = time(member(object, "queuedAt", "queued_at"));
    f.retryingAt = time(member(object, "retryingAt", "retrying_at"));
    f.failedAt = time(member(object, "failedAt", "failed_at"));
    f.submittedAt = time(member(object, "submittedAt", "submitted_at"));
    f.retryCount = integer(member(object, "retryCount", "retry_count"));
    f.lastSendError = optionalText(member(object, "lastSendError", "last_send_error"));
    f.createdAt = timeOrEpoch(member(object, "createdAt", "created_at"));
    // The waveform was parsed above, so the checking constructor would only repeat the work.
    return ChatMessage(std::move(f), Checked{});
}

Json ChatMessage::toJson() const
{
    const Fields f = fields();
    Json object = Json::object();
    object["id"] = JsonCodec::str(f.id);
    putText(object, "protocolMessageId", f.protocolMessageId);
    object["chatId"] = JsonCodec::str(f.chatId);
    object["senderId"] = JsonCodec::str(f.senderId);
    object["type"] = JsonCodec::str(f.type);
    object["body"] = JsonCodec::str(f.body);
    // A false flag is left out, and reading relies on a missing key meaning false.
    if (f.localMediaRemoved)
        object["localMediaRemoved"] = true;
    // Only the edit time is converted to UTC first; the other times are written as they are held.
    if (f.editedAt)
        object["editedAt"] = JsonCodec::str(f.editedAt->toUtc().toIso8601());
    putText(object, "editId", f.editId);
    if (f.editPending)
        object["editPending"] = true;
    putText(object, "stickerPackId", f.stickerPackId);
    putText(object, "stickerId", f.stickerId);
    putText(object, "stickerVariant", f.stickerVariant);
    putText(object, "attachmentId", f.attachmentId);
    putText(object, "attachmentName", f.attachmentName);
    putText(object, "attachmentMime", f.attachmentMime);
    putInteger(object, "attachmentSize", f.attachmentSize);
    putText(object, "attachmentPath", f.attachmentPath);
    // Unlike the plain flags this one is optional, so a known false is written and stays distinct
    // from absent.
    if (f.attachmentInline)
        object["attachmentInline"] = *f.attachmentInline;
    putText(object, "voicePath", f.voicePath);
    putText(object, "voiceMime", f.voiceMime);
    putInteger(object, "voiceDurationMs", f.voiceDurationMs);
    if (f.voiceWaveform) {
        Json levels = Json::array();
        for (const double level : *f.voiceWaveform)
            levels.push_back(level);
        object["voiceWaveform"] = std::move(levels);
    }
    if (f.replyTo)
        object["replyTo"] = f.replyTo->toJson();
    if (!f.reactions.isEmpty()) {
        Json reactions = Json::array();
        for (const MessageReaction &reaction : f.reactions)
            reactions.push_back(reaction.toJson());
        object["reactions"] = std::move(reactions);
    }
    putTime(object, "deliveredAt", f.deliveredAt);
    putTime(object, "readAt", f.readAt);
    putTime(object, "queuedAt", f.queuedAt);
    putTime(object, "retryingAt", f.retryingAt);
    putTime(object, "failedAt", f.failedAt);
    putTime(object, "submittedAt", f.submittedAt);
    putInteger(object, "retryCount", f.retryCount);
    putText(object, "lastSendError", f.lastSendError);
    object["createdAt"] = JsonCodec::str(f.createdAt.toIso8601());
    return object;
}

// Works on a full copy, so the message itself does not change. The plain optional changes can set
// a value but not clear it: an absent deliveredAt keeps the old time.
ChatMessage ChatMessage::copyWith(const Changes &changes) const
{
    Fields f = fields();
    if (changes.body)
        f.body = *changes.body;
    if (changes.localMediaRemoved)
        f.localMediaRemoved = *changes.localMediaRemoved;
    if (changes.editedAt)
        f.editedAt = changes.editedAt;
    if (changes.editId)
        f.editId = changes.editId;
    if (changes.editPending)
        f.editPending = *changes.editPending;
    if (changes.attachmentPath)
        f.attachmentPath = changes.attachmentPath;
    if (changes.voicePath)
        f.voicePath = changes.voicePath;
    // Replaces the whole list, without merging; an empty list removes all reactions.
    if (changes.reactions)
        f.reactions = *changes.reactions;
    if (changes.deliveredAt)
        f.deliveredAt = changes.deliveredAt;
    if (changes.readAt)
        f.readAt = changes.readAt;
    // From here on each change is handed the current value and returns the one to store, so these
    // six assignments need no test for presence.
    f.queuedAt = changes.queuedAt.applyTo(f.queuedAt);
    f.retryingAt = changes.retryingAt.applyTo(f.retryingAt);
    f.failedAt = changes.failedAt.applyTo(f.failedAt);
    f.submittedAt = changes.submittedAt.applyTo(f.submittedAt);
    f.retryCount = changes.retryCount.applyTo(f.retryCount);
    f.lastSendError = changes.lastSendError.applyTo(f.lastSendError);
    // The waveform is not among the changes: it passed the rule already.
    return ChatMessage(std::move(f), Checked{});
}

// The type alone is not enough: a local path is needed too, unless the media was removed on
// purpose or otherwise flagged so. An attachment with no path yet gives false until copyWith
// supplies one.
bool ChatMessage::isAttachment() const
{
    return m_type == MessageType::Attachment && (m_localMediaRemoved || !isBlank(extra().attachmentPath));
}

bool ChatMessage::isVoiceNote() const
{
    return m_type == MessageType::Voice && (m_localMediaRemoved || !isBlank(extra().voicePath));
}

// Both ids are required, while a missing variant does not matter. Removed local media plays no
// part here, unlike in the two tests above.
bool ChatMessage::isSticker() const
{
    return m_type == MessageType::Sticker && !isBlank(extra().stickerPackId) && !isBlank(extra().stickerId);
}

// Takes the type, id, media fields and reply preview. Body, chat, sender, times, reactions and
// retry state are not carried into the draft.
MessageDraft MessageDraft::of(const ChatMessage &message)
{
    const ChatMessage::Fields f = message.fields();
    return MessageDraft{.type = f.type,
                        .id = f.id,
                        .stickerPackId = f.stickerPackId,
                        .stickerId = f.stickerId,
                        .stickerVariant = f.stickerVariant,
                        .attachmentId = f.attachmentId,
                        .attachmentName = f.attachmentName,
                        .attachmentMime = f.attachmentMime,
                        .attachmentSize = f.attachmentSize,
                        .attachmentPath = f.attachmentPath,
                        .attachmentInline = f.attachmentInline,
                        .voicePath = f.voicePath,
                        .voiceMime = f.voiceMime,
                        .voiceDurationMs = f.voiceDurationMs,
                        .voiceWaveform = f.voiceWaveform,
                        .replyTo = f.replyTo};
}
