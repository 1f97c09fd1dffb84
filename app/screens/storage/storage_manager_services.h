#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <memory>

class ChatStore;
class QObject;
class StorageManagerService;
class VoiceAudioPlayer;
class VoiceNoteStorage;

// What the storage manager works with: the service it opens on its first
// load, the chats whose titles it shows, the voice store that opens a voice
// note for listening and the player it plays through, and the counts of the
// notices at the top. `ScreenFactory::storageManagerServices` gives the
// application's.
struct StorageManagerServices
{
    std::function<QCoro::Task<std::shared_ptr<StorageManagerService>>()> openService;
    ChatStore *chats = nullptr;
    VoiceNoteStorage *voice = nullptr;
    std::function<VoiceAudioPlayer *()> makePlayer;
    // Legacy history values the start-up migration could not secure.
    std::function<int()> legacyHistoryFailures = [] { return 0; };
    // Existing voice files whose migration was put off.
    std::function<int()> deferredVoiceMigrations = [] { return 0; };
};
