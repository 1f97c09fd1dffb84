#pragma once

#include "platform/file_picker.h"

class AttachmentTransferCoordinator;
class MediaPolicyStore;
class MediaStorage;
class OskelPlatformStorage;
class OutboxQueue;
class StickerStore;

// What sending photos, videos, GIFs and stickers from the conversation
// works with beyond the screen's own stores: the send policy, the outbound
// work limiter, the encrypted media store, the outbox queue (to see what it
// holds), the storage root (for staged files), the sticker recents and the
// file picker.
struct ThreadAttachmentServices
{
    MediaPolicyStore *mediaPolicy = nullptr;
    AttachmentTransferCoordinator *transfers = nullptr;
    MediaStorage *media = nullptr;
    OutboxQueue *outboxQueue = nullptr;
    const OskelPlatformStorage *platformStorage = nullptr;
    StickerStore *stickers = nullptr;
    FilePicker pickFiles;
};
