#pragma once

#include "core/timestamp.h"
#include "models/chat_message.h"

#include <QList>
#include <QString>
#include <optional>

// Filters a message history by text, sender and a range of local days.
class MessageHistorySearch
{
public:
    MessageHistorySearch() = delete;

    struct Criteria
    {
        std::optional<QString> senderId;
        // Whole local calendar days: from the start of fromDate's day to the
        // end of throughDate's day.
        std::optional<Timestamp> fromDate;
        std::optional<Timestamp> throughDate;
    };

    // The matching messages in list order. The query matches the body or the
    // attachment name, ignoring case. No criteria at all give no hits.
    static QList<ChatMessagePtr> find(const QList<ChatMessagePtr> &messages, const QString &query,
                                      const Criteria &criteria = {});
    // Whether find() would find at least one message; stops at the first.
    static bool findsAny(const QList<ChatMessagePtr> &messages, const QString &query, const Criteria &criteria = {});
    // The index of the first message whose id or protocol id is the trimmed
    // target, or -1.
    static qsizetype targetIndex(const QList<ChatMessagePtr> &messages, const QString &targetId);
};
