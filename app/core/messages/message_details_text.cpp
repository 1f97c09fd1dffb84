/*
 * Turns a message's stored times and error text into what a details view shows. Rows pair a label
 * with a time, and one shared test decides whether a failure still counts.
 */
#include "core/messages/message_details_text.h"

#include "models/chat_message.h"

#include <QDateTime>
#include <array>
#include <cstdlib>

QString exactMessageTime(const Timestamp &time)
{
    // Division truncates towards zero, so times before 1970 need one more step down: -1500
    // microseconds becomes -2 milliseconds, not -1.
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(time.micros() / 1000 - (time.micros() % 1000 < 0 ? 1 : 0), Qt::LocalTime);
    const int offset = local.offsetFromUtc();
    // The sign is printed separately, so the split uses the absolute value: -12600 seconds is 210
    // minutes, shown as "UTC-03:30".
    const int minutes = std::abs(offset) / 60;
    const QDate date = local.date();
    const QTime clock = local.time();
    return QStringLiteral("%1-%2-%3 %4:%5:%6 (UTC%7%8:%9)")
        .arg(date.year())
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'))
        .arg(clock.hour(), 2, 10, QLatin1Char('0'))
        .arg(clock.minute(), 2, 10, QLatin1Char('0'))
        .arg(clock.second(), 2, 10, QLatin1Char('0'))
        .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        .arg(minutes / 60, 2, 10, QLatin1Char('0'))
        .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QString messageFailureExplanation(const std::optional<QString> &error)
{
    struct Rule
    {
        const char *phrase;
        const char16_t *sentence;
    };
    // Phrases must be lower case, because the error is lower-cased before the search. The array
    // size must equal the number of rules; a larger one would leave entries with null pointers
    // that the loop still reads.
    static constexpr std::array<Rule, 11> rules{{
        {"safety number", u"This contact\u2019s device needs approval. Add their current Oskel link or compare safety numbers in their profile."},
        {"authorization", u"The device could not authenticate. Reconnect and try again."},
        {"recipient device", u"The recipient device is unavailable."},
        {"recipient address", u"The recipient address could not be used."},
        {"envelope", u"The server rejected the encrypted message."},
        {"rate limited", u"Too many requests. The Oskel will retry shortly."},
        {"network", u"Waiting for a connection. The Oskel will retry."},
        {"come online", u"Waiting for a connection. The Oskel will retry."},
        {"timeout", u"The server did not respond in time. The Oskel will retry."},
        {"bounded retry", u"Attachment retries have stopped. Tap Retry to try again."},
        {"not supported", u"This message type cannot be sent by this version."},
    }};
    const QString text = error.value_or(QString()).toLower();
    // The first matching rule wins, so order matters: "network timeout" gives the network
    // sentence. An absent error matches nothing and gets the general sentence.
    for (const Rule &rule : rules) {
        if (text.contains(QLatin1String(rule.phrase)))
            return QString::fromUtf16(rule.sentence);
    }
    return QStringLiteral("The message could not be sent. Check your connection and try again.");
}

bool messageDetailsShowsFailure(const ChatMessage &message)
{
    // A read receipt outweighs a recorded failure, whereas a delivery receipt alone does not.
    return message.failedAt() && !message.readAt();
}

QList<MessageDetailsRow> messageDetailsRows(const ChatMessage &message, bool isOutgoing, bool isGroup)
{
    QList<MessageDetailsRow> rows;
    rows.append({isOutgoing ? QStringLiteral("Created") : QStringLiteral("Sent by sender"), message.createdAt()});
    if (isOutgoing) {
        // These four rows are added even when their time is absent, so an outgoing message keeps a
        // fixed set; the edited and failure rows appear only when they apply.
        rows.append({QStringLiteral("Queued"), message.queuedAt()});
        rows.append({QStringLiteral("Sent"), message.submittedAt()});
        rows.append({isGroup ? QStringLiteral("First delivery receipt") : QStringLiteral("Delivered"), message.deliveredAt()});
        rows.append({isGroup ? QStringLiteral("First read receipt") : QStringLiteral("Read"), message.readAt()});
    }
    if (message.editedAt())
        rows.append({QStringLiteral("Edited"), message.editedAt()});
    if (messageDetailsShowsFailure(message))
        rows.append({QStringLiteral("Last failed attempt"), message.failedAt()});
    return rows;
}
