#pragma once

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>

// Placeholder until the push settings are kept: init() loads nothing and
// always succeeds, so the start-up order stays whole; the muted chats live
// in memory only (no deadlines) and tests set them with muteForTests().
class PushStore
{
public:
    PushStore() = delete;
    static QCoro::Task<void> init() { co_return; }

    static bool isMuted(const QString &chatId)
    {
        const QString id = chatId.trimmed();
        return !id.isEmpty() && muted().contains(id);
    }
    static QCoro::Task<void> removeChatState(QString chatId)
    {
        muted().remove(chatId.trimmed());
        co_return;
    }

    static void muteForTests(const QString &chatId) { muted().insert(chatId.trimmed()); }
    static void resetForTests() { muted().clear(); }

private:
    static QSet<QString> &muted()
    {
        static QSet<QString> value;
        return value;
    }
};
