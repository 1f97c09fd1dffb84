#pragma once

#include "models/chat_appearance.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>
#include <optional>

// Placeholder until the per-chat appearance is kept: init() loads nothing and
// always succeeds, so the start-up order stays whole; entries live in memory
// only and tests set them with setForTests().
class ChatAppearanceStore
{
public:
    ChatAppearanceStore() = delete;
    static QCoro::Task<void> init() { co_return; }

    static std::optional<ChatAppearance> getForChat(const QString &chatId)
    {
        const auto found = entries().constFind(chatId.trimmed());
        if (found == entries().cend())
            return std::nullopt;
        return *found;
    }
    static QCoro::Task<void> removeChatState(QString chatId)
    {
        const QString id = chatId.trimmed();
        if (!id.isEmpty())
            entries().remove(id);
        co_return;
    }

    static void setForTests(const QString &chatId, ChatAppearance appearance)
    {
        entries().insert(chatId.trimmed(), std::move(appearance));
    }
    static void resetForTests() { entries().clear(); }

private:
    static QMap<QString, ChatAppearance> &entries()
    {
        static QMap<QString, ChatAppearance> value;
        return value;
    }
};
