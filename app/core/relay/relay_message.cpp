/*
 * Translates between payload kinds and their wire names and answers what kind a message is. The
 * enum, the name table and the variant share one order, so a kind is simply the variant's index
 * and its name the table entry at that index. Reordering one means reordering the others; the
 * assertions below check the sizes and three positions at compile time.
 */
#include "core/relay/relay_message.h"

#include "models/voice_waveform.h"

#include <array>

namespace {

// Indexed by RelayKind, which follows the order of RelayPayload's types.
constexpr std::array<const char *, 11> kKindNames{
    "text",     "voice",     "sticker", "attachment_chunk", "attachment_manifest",
    "receipt",  "reaction",  "message_edit", "typing",      "profile_photo",
    "profile_photo_request",
};

// Eleven names stand against twelve variant types, because Other comes last and has no fixed name.
static_assert(std::variant_size_v<RelayPayload> == kKindNames.size() + 1);
static_assert(std::is_same_v<std::variant_alternative_t<size_t(RelayKind::Other), RelayPayload>, RelayOtherPayload>);
static_assert(std::is_same_v<std::variant_alternative_t<size_t(RelayKind::Receipt), RelayPayload>, RelayReceiptPayload>);
static_assert(std::is_same_v<std::variant_alternative_t<size_t(RelayKind::ProfilePhotoRequest), RelayPayload>,
                             RelayProfilePhotoRequestPayload>);

} // namespace

QLatin1String relayKindText(RelayKind kind)
{
    // Other is 11, one past the last name, and so gives the empty text.
    const auto index = size_t(kind);
    return index < kKindNames.size() ? QLatin1String(kKindNames[index]) : QLatin1String();
}

RelayKind relayKindFromText(const QString &text)
{
    // The match is exact and case-sensitive, so "Text" or " text" gives Other.
    for (size_t i = 0; i < kKindNames.size(); ++i) {
        if (text == QLatin1String(kKindNames[i]))
            return RelayKind(i);
    }
    return RelayKind::Other;
}

QLatin1String receiptKindText(ReceiptKind kind)
{
    return kind == ReceiptKind::Read ? QLatin1String("read") : QLatin1String("delivered");
}

QLatin1String reactionActionText(ReactionAction action)
{
    return action == ReactionAction::Remove ? QLatin1String("remove") : QLatin1String("add");
}

void RelayVoicePayload::setVoiceWaveform(const std::optional<QList<double>> &levels)
{
    m_voiceWaveform = levels ? VoiceWaveform::parse(*levels) : std::nullopt;
}

RelayKind RelayMessage::kind() const
{
    return RelayKind(payload.index());
}

QString RelayMessage::kindText() const
{
    // Asked first, since the table would give the empty text for this payload.
    if (const auto *other = as<RelayOtherPayload>())
        return other->kind;
    return relayKindText(kind());
}

bool RelayMessage::isProfileControl() const
{
    return kind() == RelayKind::ProfilePhoto || kind() == RelayKind::ProfilePhotoRequest;
}
