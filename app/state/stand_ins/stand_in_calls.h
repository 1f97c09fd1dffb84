#pragma once

#include <QObject>
#include <QSet>
#include <QString>

// What the stand-ins of subsystems not built yet are asked to do, announced
// one call at a time as "<class>.<operation>", so the order in which the
// start-up and the root view reach them can be followed. A call can be made
// to fail, as the real subsystem's might.
class StandInCalls : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Announces the call; then fails with StateError("<call> failed.") when
    // the call was made to fail.
    void record(const QString &call);

    void setFailingForTests(QSet<QString> calls) { m_failing = std::move(calls); }

Q_SIGNALS:
    void called(const QString &call);

private:
    QSet<QString> m_failing;
};
