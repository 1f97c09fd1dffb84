/*
 * Gathers the context's stores into one set of dependencies, suspending once for the support
 * directory, and returns the service built from them.
 */
#include "main/storage_manager_production.h"

#include "core/attachments/image_send_preparation.h"
#include "core/recovery/oskel_platform_storage.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"

QCoro::Task<StorageManagerService> productionStorageManager(AppContext &context)
{
    // The identity callback captures this pointer by value, so it stays usable after the coroutine
    // ends, for as long as the context lives.
    AppContext *c = &context;
    StorageManagerService::Dependencies deps{.layout = AttachmentStorageLayout::openProduction(c->platformStorage()),
                                             .supportDirectory = co_await c->platformStorage().applicationSupportDirectory()};
    deps.messages = &c->messageStore();
    deps.media = &c->mediaStorage();
    deps.voice = &c->voiceNoteStorage();
    deps.prefs = &c->preferences();
    deps.protection = &c->localDataProtection();
    // No local identity reads as a blank id: every file stays protected.
    deps.ownUserId = [c] {
        // Asked at each call, so the id is not fixed when the service is built.
        try {
            return c->identityStore().publicId();
        } catch (const std::exception &) {
            return QString();
        }
    };
    deps.thumbnail = [](const QByteArray &bytes, const QString &mime) { return ImageSendPreparation::photoCaptionThumbnail(bytes, mime); };
    co_return StorageManagerService(deps);
}
