// The chat list's derivation (ChatListFilter::derive) over 500 chats and
// 50,000 messages (100 per chat, bodies of about 60 characters), 100
// contacts with categories and unread counts on every third chat:
// - BM_ChatListFilter/0: an empty query (every chat listed);
// - BM_ChatListFilter/1: a query no title, preview, category or name
//   matches, so every chat's whole history is searched;
// - BM_ChatListFilter/2: a sender filter with an empty query.
// The baseline, measured in the same run and taking turns with the filter,
// is the least each case has to do: one pass over the chats looking up each
// one's contact and unread count (case 0),
// over every message lower-casing its body and looking for the query
// (case 1), or comparing its trimmed sender (case 2). "baseline_ms" is its
// time and "ratio" is filter / baseline over the same iterations.
#include "bench_support.h"
#include "core/chat/chat_list_filter.h"

#include <QDateTime>
#include <QHash>
#include <benchmark/benchmark.h>

namespace {

using BenchSupport::Side;

constexpr int kChats = 500;
constexpr int kMessagesPerChat = 100;
constexpr int kContacts = 100;

struct Data
{
    ChatListFilter::Snapshot snapshot;
    QHash<QString, QList<ChatMessagePtr>> messages;
};

const Data &data()
{
    static const Data built = [] {
        Data d;
        const QStringList categories{QStringLiteral("Work"), QStringLiteral("Family"), QStringLiteral("Friends")};
        d.snapshot.chatCategories = categories;
        d.snapshot.contactCategories = {QStringLiteral("Work"), QStringLiteral("Clients")};
        d.snapshot.localUserId = QStringLiteral("local-user");
        for (int c = 0; c < kContacts; ++c) {
            Contact::Fields fields;
            fields.id = QStringLiteral("contact-%1").arg(c);
            fields.displayName = QStringLiteral("Contact number %1").arg(c);
            fields.category = c % 2 ? QStringLiteral("Clients") : QString();
            d.snapshot.contactsById.insert(fields.id, std::make_shared<const Contact>(fields));
        }
        const qint64 start = QDateTime(QDate(2025, 1, 1), QTime(8, 0)).toMSecsSinceEpoch();
        for (int i = 0; i < kChats; ++i) {
            ChatThread::Fields fields;
            fields.id = QStringLiteral("chat-%1").arg(i);
            fields.title = QStringLiteral("Conversation about topic %1").arg(i);
            fields.category = categories[i % 3];
            if (i < kContacts)
                fields.contactId = QStringLiteral("contact-%1").arg(i);
            fields.archived = i % 10 == 9;
            fields.pinned = i % 50 == 0;
            d.snapshot.chats.append(std::make_shared<const ChatThread>(fields));
            if (i % 3 == 0)
                d.snapshot.unreadCounts.insert(fields.id, 2);
            QList<ChatMessagePtr> history;
            for (int m = 0; m < kMessagesPerChat; ++m) {
                ChatMessage::Fields message;
                message.id = QStringLiteral("m-%1-%2").arg(i).arg(m);
                message.chatId = fields.id;
                message.senderId = m % 2 ? d.snapshot.localUserId : QStringLiteral("sender-%1").arg(i % 40);
                message.body = QStringLiteral("Message %1 of the conversation, a line of ordinary words here").arg(m);
                message.createdAt = Timestamp::fromMillis(start + qint64(i) * 3600000 + qint64(m) * 60000, true);
                history.append(std::make_shared<const ChatMessage>(message));
            }
            d.messages.insert(fields.id, history);
        }
        const QHash<QString, QList<ChatMessagePtr>> *messages = &d.messages;
        d.snapshot.messagesForChat = [messages](const QString &chatId) { return messages->value(chatId); };
        return d;
    }();
    return built;
}

ChatListFilterState stateFor(int scenario)
{
    ChatListFilterState state;
    if (scenario == 1)
        state.searchQuery = QStringLiteral("xylophone");
    if (scenario == 2)
        state.senderFilter = QStringLiteral("sender-7");
    return state;
}

// The least the case has to do, over the same data.
qsizetype baseline(const Data &d, int scenario)
{
    qsizetype kept = 0;
    const QString needle = QStringLiteral("xylophone");
    const QString sender = QStringLiteral("sender-7");
    for (const ChatThreadPtr &chat : d.snapshot.chats) {
        if (chat->archived())
            continue;
        if (scenario == 0) {
            // The contact and the unread count of each chat.
            const bool known = d.snapshot.contactsById.contains(chat->contactId().value_or(QString()));
            kept += (known ? 2 : 1) + d.snapshot.unreadCounts.value(chat->id(), 0);
            continue;
        }
        const QList<ChatMessagePtr> history = d.snapshot.messagesForChat(chat->id());
        for (const ChatMessagePtr &message : history) {
            if (scenario == 1 ? message->body().toLower().contains(needle)
                              : QStringView(message->senderId()).trimmed() == sender) {
                ++kept;
                break;
            }
        }
    }
    return kept;
}

void BM_ChatListFilter(benchmark::State &state)
{
    const Data &d = data();
    const int scenario = int(state.range(0));
    const ChatListFilterState filter = stateFor(scenario);
    Side measured;
    Side base;
    qsizetype shown = 0;
    for (auto _ : state) {
        const double seconds = measured.run([&] {
            const ChatListFilter::Result result = ChatListFilter::derive(d.snapshot, filter);
            shown = result.visible.size();
            benchmark::DoNotOptimize(result);
        });
        base.run([&] { benchmark::DoNotOptimize(baseline(d, scenario)); });
        state.SetIterationTime(seconds);
    }
    state.counters["shown"] = double(shown);
    state.counters["baseline_ms"] = 1000.0 * base.wall / double(state.iterations());
    state.counters["ratio"] = measured.wall / base.wall;
}

BENCHMARK(BM_ChatListFilter)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
