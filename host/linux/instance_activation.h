#pragma once

#include <QObject>
#include <functional>

class QLocalServer;

// A second start of the program brings the running one's window forward:
// the running instance listens on a socket in the host's private state
// directory, and a start that the single-instance guard refused connects,
// asks once and still ends (with exit code 1).
class InstanceActivation : public QObject
{
    Q_OBJECT

public:
    // What the running instance does when asked (show and raise its window).
    explicit InstanceActivation(std::function<void()> activate, QObject *parent = nullptr);
    ~InstanceActivation() override;

    // Starts listening; false when the socket cannot be made (the program
    // runs on, a second start then only ends). Only the holder of the
    // single-instance lock calls it: any socket left there is a dead one's.
    bool listen();

    // From a refused start: asks the running instance to come forward.
    // False when none listens.
    static bool requestActivation();

    // "TheOskel.activate" in the host's state directory.
    static QString socketPath();

private:
    std::function<void()> m_activate;
    QLocalServer *m_server;
};
