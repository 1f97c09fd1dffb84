#pragma once

#include <QString>

// Placeholder until push messaging is tracked: keeps the ready flag and the
// status text it is given.
class PushRuntimeStore
{
public:
    PushRuntimeStore() = delete;
    static void setFirebaseReady(const QString &status)
    {
        state().ready = false;
        state().status = status;
    }
    static bool firebaseReady() { return state().ready; }
    static QString firebaseStatus() { return state().status; }

private:
    struct State
    {
        bool ready = false;
        QString status;
    };
    static State &state()
    {
        static State value;
        return value;
    }
};
