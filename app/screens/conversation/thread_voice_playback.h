#pragma once

#include "models/chat_message.h"
#include "screens/conversation/voice_bubble_painter.h"
#include "widgets/voice_audio_player.h"
#include "widgets/voice_playback_source.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

class MessageHistoryView;
class MessageStore;
class ThreadScreen;
class VoiceNoteStorage;
class VoiceNotesStore;

// The conversation's voice-note playback: one note at a time, read from
// the sealed store into memory and handed to the screen's player, with
// play and pause, seeking on the waveform, 1x, 1.5x or 2x, and the chat's
// next voice note played on when one ends (as the preference says). Work
// runs in the screen's task scope and drops out when the voice session or
// the note's media changed while it waited.
class ThreadVoicePlayback : public QObject
{
    Q_OBJECT

public:
    using PlayerFactory = std::function<std::unique_ptr<VoiceAudioPlayer>()>;

    static constexpr qint64 kSnackMs = 4000;

    struct State
    {
        // The trimmed id of the note in the player.
        std::optional<QString> selectedId;
        bool playing = false;
        bool loading = false;
        // Nothing switches it off: notes play on the loudspeaker.
        bool speakerphone = true;
        qint64 positionMs = 0;
        qint64 durationMs = 0;
        double speed = 1.0;
        bool seekRunning = false;
        std::optional<qint64> pendingSeek;
    };

    // Without `player` the desktop's own player is made.
    ThreadVoicePlayback(ThreadScreen &screen, MessageStore &messages, VoiceNoteStorage &storage, VoiceNotesStore &preferences,
                        const PlayerFactory &player = {});
    ~ThreadVoicePlayback() override;

    const State &state() const { return m_state; }
    VoiceAudioPlayer &player() const { return *m_player; }
    VoicePlaybackSource &source() { return m_source; }
    // What the bubble of `message` shows now.
    VoiceBubble bubbleFor(const ChatMessage &message) const;

    // The history's voice bubbles show this playback, and their taps and
    // drags on the waveform reach it.
    void attach(MessageHistoryView &view);

    // The player's set-up and its four subscriptions; once, at creation.
    QCoro::Task<void> configure();
    // Play, pause, or load and play another note.
    QCoro::Task<void> toggle(ChatMessagePtr message);
    // Loads a note into the player at `positionMs`, playing it with `autoplay`.
    QCoro::Task<void> select(ChatMessagePtr message, bool autoplay, qint64 positionMs = 0);
    // Seeks the loaded note (one seek at a time, always to the latest
    // target), or loads another one paused at the target.
    QCoro::Task<void> seek(ChatMessagePtr message, qint64 targetMs);
    // 1.0, 1.5 or 2.0, for this note and every later one.
    QCoro::Task<void> changeSpeed(double speed);
    // The next playable voice note of the chat after `finishedId`.
    QCoro::Task<void> playNext(QString finishedId);

    // Another chat, or the chat's drafts changed: a new voice session and
    // nothing selected. A load in progress ends by itself.
    void resetForChatChange();
    // The selected note's media went: a new session, nothing selected.
    void resetForRemovedMedia();
    // The screen goes: output cleared, player released, source closed.
    QCoro::Task<void> dispose();

Q_SIGNALS:
    // What the bubbles show changed.
    void changed();

private:
    void handleComplete();
    void showPlaybackError();
    void setLoading(bool loading);
    QCoro::Task<void> setVoiceOutput(bool speaker);
    static VoiceAudioPlayer::AudioContext voiceOutputContext(bool speaker);
    void clearVoiceOutput() { }
    // Steps 2 to 9 of a load; gives up quietly when the session moved.
    QCoro::Task<void> load(ChatMessagePtr message, bool autoplay, qint64 positionMs, QString chatId, int session);
    // Stops the player and closes the source without waiting; failures go.
    void abandonPlayback();
    bool sessionMatches(const QString &chatId, int session) const;

    ThreadScreen &m_screen;
    MessageStore &m_messages;
    VoiceNoteStorage &m_storage;
    VoiceNotesStore &m_preferences;
    std::unique_ptr<VoiceAudioPlayer> m_player;
    VoicePlaybackSource m_source;
    State m_state;
    QList<QMetaObject::Connection> m_subscriptions;
    QPointer<MessageHistoryView> m_view;
};
