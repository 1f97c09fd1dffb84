/*
 * Stands in for an audio player by sending each operation through step(), which logs it, waits if
 * a hold is set, then throws if the operation is marked as failing. Setters that await step()
 * change the visible state only afterwards, so a held or failed operation leaves that state as it
 * was. A test sets a hold before the call it should catch, then releases it by the same name.
 */
#pragma once

#include "core/async/completer.h"
#include "core/errors.h"
#include "widgets/voice_audio_player.h"

#include <QHash>
#include <QSet>
#include <QStringList>
#include <memory>

// A voice player that records what it is told ("volume:1", "source:ogg:12",
// "seek:500", ...). An operation named in `holds` waits until the test
// releases it; one named in `failing` fails. Events are emitted by the test.
class FakeVoiceAudioPlayer : public VoiceAudioPlayer
{
    Q_OBJECT

public:
    using VoiceAudioPlayer::VoiceAudioPlayer;
    // Operations still held end as cancelled (touching nothing of it).
    ~FakeVoiceAudioPlayer() override
    {
        // The error surfaces at the co_await in step(), so the code after it, which uses members,
        // is skipped.
        for (Completer<void> &held : m_holds)
            held.completeError(std::make_exception_ptr(CancelledError()));
    }

    QStringList calls;
    // Also told every call, and kept by the test beyond the player's life.
    std::shared_ptr<QStringList> journal;
    QSet<QString> failing;
    QByteArray source;
    QString sourceMime;
    double rate = 1.0;
    bool playing = false;

    // Makes the next `operation` wait for release(operation).
    void hold(const QString &operation) { m_holds.insert(operation, Completer<void>()); }
    void releaseHeld(const QString &operation)
    {
        if (auto it = m_holds.find(operation); it != m_holds.end()) {
            // The entry leaves the hash before completion, so code resumed by it can start or hold
            // the operation again.
            Completer<void> held = it.value();
            m_holds.erase(it);
            held.complete();
        }
    }
    // hold() alone does not make this true; a call must have reached the hold.
    bool isHeld(const QString &operation) const { return m_holds.contains(operation) && m_waiting.contains(operation); }

    QCoro::Task<void> setVolume(double volume) override { return step(QStringLiteral("volume"), QString::number(volume)); }
    QCoro::Task<void> setReleaseMode(ReleaseMode mode) override
    {
        return step(QStringLiteral("releaseMode"), mode == ReleaseMode::Stop ? QStringLiteral("stop") : QStringLiteral("release"));
    }
    QCoro::Task<void> setAudioContext(AudioContext context) override
    {
        return step(QStringLiteral("context"),
                    context.route == Route::Loudspeaker ? QStringLiteral("loudspeaker") : QStringLiteral("earpiece"));
    }
    QCoro::Task<void> setSourceBytes(QByteArray bytes, QString mime) override
    {
        // Copies the bytes themselves, because a QByteArray can wrap memory it does not own, which
        // might be gone by the time a held step resumes.
        const QByteArray copy(bytes.constData(), bytes.size());
        co_await step(QStringLiteral("source"), QString::fromLatin1(copy));
        source = copy;
        sourceMime = mime;
    }
    QCoro::Task<void> clearSource() override
    {
        // Cleared before the step, so the source is empty even while the operation is held or when
        // it fails.
        source.clear();
        return step(QStringLiteral("clear"));
    }
    QCoro::Task<void> resume() override
    {
        co_await step(QStringLiteral("resume"));
        setPlaying(true);
    }
    QCoro::Task<void> pause() override
    {
        co_await step(QStringLiteral("pause"));
        setPlaying(false);
    }
    QCoro::Task<void> stop() override
    {
        co_await step(QStringLiteral("stop"));
        setPlaying(false);
    }
    QCoro::Task<void> seek(qint64 positionMs) override { return step(QStringLiteral("seek"), QString::number(positionMs)); }
    QCoro::Task<void> setPlaybackRate(double value) override
    {
        co_await step(QStringLiteral("rate"), QString::number(value));
        rate = value;
    }
    QCoro::Task<void> release() override { return step(QStringLiteral("release")); }

    void setPlaying(bool value)
    {
        // Signals only a real change, and after the field is updated, so slots read the new value.
        if (std::exchange(playing, value) != value)
            emit playingChanged(value);
    }

private:
    QCoro::Task<void> step(QString operation, QString argument = QString())
    {
        // A null argument logs the bare name: pause() gives "pause", while setPlaybackRate(1.5)
        // gives "rate:1.5".
        calls.append(argument.isNull() ? operation : operation + QLatin1Char(':') + argument);
        if (journal)
            journal->append(calls.last());
        if (auto it = m_holds.find(operation); it != m_holds.end()) {
            // Fetched before suspending, since releaseHeld() erases the entry and leaves the
            // iterator invalid.
            SharedFuture<void> held = it.value().future();
            m_waiting.insert(operation);
            co_await held;
            m_waiting.remove(operation);
        }
        // Checked after the hold, so a test can decide the outcome while the operation waits.
        if (failing.contains(operation))
            throw StateError(operation + QStringLiteral(" failed"));
    }

    QHash<QString, Completer<void>> m_holds;
    QSet<QString> m_waiting;
};
