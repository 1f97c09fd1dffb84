#pragma once

#include "core/preferences/preferences.h"
#include "core/security/local_data_protection.h"
#include "main/app_context.h"
#include "support/secure_store_fixture.h"
#include "state/media_storage.h"
#include "state/message_store.h"
#include "state/voice_note_storage.h"
#include "support/voice_note_fixture.h"
#include "support/fake_clock.h"
#include "support/memory_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// The current test context's message store.
inline MessageStore &messageStore()
{
    return TestSupport::context().messageStore();
}

// An in-memory preferences file that counts the writes of each member.
class CountingPreferencesStore : public MemoryPreferencesStore
{
public:
    std::map<QString, int> writes;
    // When set, the next read of the whole file waits for it.
    std::optional<SharedFuture<void>> readGate;

    QCoro::Task<std::map<QString, PreferenceValue>> getAll() override
    {
        if (readGate) {
            SharedFuture<void> gate = *readGate;
            readGate.reset();
            co_await gate;
        }
        co_return co_await MemoryPreferencesStore::getAll();
    }
    // When set, the next write waits for it.
    std::optional<SharedFuture<void>> writeGate;

    QCoro::Task<bool> setValue(QString name, PreferenceValue value) override
    {
        ++writes[name];
        if (writeGate) {
            SharedFuture<void> gate = *writeGate;
            writeGate.reset();
            co_await gate;
        }
        co_return co_await MemoryPreferencesStore::setValue(name, std::move(value));
    }
};

// A message store over its own secure store, preferences and clock, its
// attachment store in a temporary folder; records the voice deletions it
// asks for.
struct MessageStoreFixture
{
    SecureStoreFixture secure;
    QTemporaryDir media;
    std::shared_ptr<CountingPreferencesStore> file = std::make_shared<CountingPreferencesStore>();
    FakeClock clock;
    QStringList placedAttachments;
    VoiceNoteFixture voices;
    QStringList placedVoices;

    MessageStoreFixture()
    {
        TestSupport::installPreferences(file);
        TestSupport::await(TestSupport::context().preferences().reload());
        TestSupport::resetContext();
        TestSupport::context().mediaStorage().setApplicationRootForTests(media.path());
        voices.apply();
    }
    ~MessageStoreFixture()
    {
        TestSupport::resetContext();
        TestSupport::uninstallPreferences();
    }

    static QString member(const QString &key) { return Preferences::keyPrefix() + key; }

    // Stores an object for the attachment (its bytes are not opened here).
    QString placeAttachment(const QString &id, qint64 size = 100)
    {
        const QString path = TestSupport::context().mediaStorage().openLayout().encryptedObjectFile(id);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(size))
            qFatal("cannot place the object");
        placedAttachments.append(id);
        return path;
    }
    // Stores a file for the voice note (its bytes are not opened here).
    QString placeVoice(const QString &id, const std::optional<QString> &mime = std::nullopt)
    {
        const QString path = TestSupport::context().voiceNoteStorage().openLayout().voiceFile(mime, id);
        VoiceNoteFixture::write(path, VoiceNoteFixture::ogg());
        placedVoices.append(path);
        return path;
    }
    // The placed voice files that are gone.
    QStringList deletedVoices() const
    {
        QStringList gone;
        for (const QString &path : placedVoices) {
            if (!QFileInfo::exists(path))
                gone.append(path);
        }
        return gone;
    }
    // The placed attachments whose objects are gone.
    QStringList deletedAttachments() const
    {
        QStringList gone;
        const AttachmentStorageLayout layout = TestSupport::context().mediaStorage().openLayout();
        for (const QString &id : placedAttachments) {
            if (!QFileInfo::exists(layout.encryptedObjectFile(id)))
                gone.append(id);
        }
        return gone;
    }

    // The stored clear text of a history key (absent when none).
    std::optional<QString> stored(const QString &key = QStringLiteral("am_messages_v1"))
    {
        return TestSupport::await(TestSupport::context().localDataProtection().readPreference(TestSupport::context().preferences(), key));
    }
    // Stores a clear text sealed, as an earlier run would have.
    void storeSealed(const QString &key, const QString &text)
    {
        QVERIFY(TestSupport::await(TestSupport::context().localDataProtection().writePreference(TestSupport::context().preferences(), key, text)));
    }
    // The raw (sealed) text in the file.
    QString raw(const QString &key = QStringLiteral("am_messages_v1")) const
    {
        const auto it = file->values.find(member(key));
        return it == file->values.end() ? QString() : std::get<QString>(it->second);
    }
    int writesOf(const QString &key = QStringLiteral("am_messages_v1")) const
    {
        const auto it = file->writes.find(member(key));
        return it == file->writes.end() ? 0 : it->second;
    }

    // The start-up's part: the preferences are read afresh (values put into
    // the file directly become visible), then the store loads.
    void init()
    {
        TestSupport::await(TestSupport::context().preferences().reload());
        TestSupport::await(messageStore().init());
    }

    // Holds the next full read of the preferences file (a reload) until
    // the returned completer completes.
    Completer<void> holdNextRead()
    {
        Completer<void> gate;
        file->readGate = gate.future();
        return gate;
    }
    Completer<void> holdNextWrite()
    {
        Completer<void> gate;
        file->writeGate = gate.future();
        return gate;
    }
};

// A stored message in its JSON form.
inline Json messageJson(const QString &chatId, const QString &id, const QString &senderId, qint64 createdMillis,
                        const QString &body = QStringLiteral("hi"))
{
    return ChatMessage({.id = id,
                        .chatId = chatId,
                        .senderId = senderId,
                        .body = body,
                        .createdAt = Timestamp::fromMillis(createdMillis, true)})
        .toJson();
}

inline QString jsonText(const Json &value)
{
    return JsonCodec::encodeToString(value);
}

inline QStringList idsOf(const QList<ChatMessagePtr> &messages)
{
    QStringList ids;
    for (const ChatMessagePtr &m : messages)
        ids.append(m->id());
    return ids;
}

using TestSupport::failureOf;
