#pragma once

#include <QString>
#include <optional>

// A sticker of a pack the device knows.
struct StickerAsset
{
    QString packId;
    QString stickerId;
    QString title;
};

// Placeholder until sticker packs exist: no sticker is known, so a sticker
// message shows as unavailable.
namespace StickerCatalog {
inline std::optional<StickerAsset> findSticker(const QString &packId, const QString &stickerId)
{
    Q_UNUSED(packId);
    Q_UNUSED(stickerId);
    return std::nullopt;
}
} // namespace StickerCatalog
