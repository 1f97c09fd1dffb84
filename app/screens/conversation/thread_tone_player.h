#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>

// Where a notification tone is played: a stop, and a local file played
// once from its start. Either may throw; a failure found later (the file
// could not be decoded) is reported through `failed`.
class ToneOutput
{
public:
    virtual ~ToneOutput() = default;
    virtual void stop() = 0;
    virtual void playFile(const QString &path) = 0;
    std::function<void()> failed;
};

// The conversation's tone player: the chat's (or its contact's) tone,
// played once at full volume, for the settings sheet's preview and for new
// messages. Only files on this device are played: a tone reference with any
// other scheme is refused, so a stored or edited appearance never makes the
// app fetch from the network. Every failure only logs
// "[Tone] play failed category=unavailable".
class ThreadTonePlayer
{
public:
    using OutputFactory = std::function<std::unique_ptr<ToneOutput>()>;

    // Without `factory` the desktop's media player is used.
    explicit ThreadTonePlayer(OutputFactory factory = {});
    ~ThreadTonePlayer();

    // Readies the player: its output (volume 1, no loop) is made when the
    // first tone plays; a failure to make it leaves no output and is
    // otherwise ignored.
    void configure();
    // Plays the tone at `uri` once; nothing for a blank one.
    void play(const std::optional<QString> &uri);
    // Stops and lets go of the output.
    void release();

    // The local file a tone reference names: the path of a "file" URI, or
    // the text itself when it has no scheme (a drive letter is no scheme);
    // none for any other scheme.
    static std::optional<QString> localPathOf(const QString &uri);

private:
    static void logFailure();
    void ensureOutput();

    OutputFactory m_factory;
    std::unique_ptr<ToneOutput> m_output;
    bool m_configured = false;
    bool m_outputTried = false;
};

// The desktop's tone output: a media player on the default audio device.
std::unique_ptr<ToneOutput> makeMediaToneOutput();
