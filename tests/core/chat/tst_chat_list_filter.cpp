#include "support/chat_list_fixture.h"
#include "core/chat/chat_list_filter.h"

#include <QtTest>

using TestSupport::await;

namespace {

ChatListFilter::Snapshot snapshot()
{
    AppContext &c = TestSupport::context();
    return ChatListFilter(c.chatStore(), c.chatCategoryStore(), c.contactsStore(), c.chatUnreadStore(),
                          c.messageStore(), c.identityStore())
        .snapshot();
}

QStringList ids(const QList<ChatThreadPtr> &chats)
{
    QStringList out;
    for (const ChatThreadPtr &chat : chats)
        out.append(chat->id());
    return out;
}

QStringList visible(const ChatListFilterState &state)
{
    return ids(ChatListFilter::derive(snapshot(), state).visible);
}

ChatListFilterState searchFor(const QString &text)
{
    ChatListFilterState state;
    state.searchQuery = text;
    return state;
}

} // namespace

class TstChatListFilter : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        m_fixture.emplace();
        await(ChatListFixture::context().chatCategoryStore().setCategories({QStringLiteral("Work"), QStringLiteral("Family")}));
    }
    void cleanup() { m_fixture.reset(); }

    void categoryOfAChat()
    {
        using F = ChatListFixture;
        F::group(QStringLiteral("g1"), QStringLiteral("Group"), QStringLiteral(" Family "));
        F::group(QStringLiteral("g2"), QStringLiteral("Plain"));
        const QString ann = F::direct(QStringLiteral("ann"), QStringLiteral("Ann"), QStringLiteral("Work"));
        await(F::context().chatStore().setCategory(NormalizedId(ann), QStringLiteral("Family")));
        const QString bob = F::direct(QStringLiteral("bob"), QStringLiteral("Bob"));
        await(F::context().chatStore().setCategory(NormalizedId(bob), QStringLiteral("Hobby")));
        const ChatListFilter::Snapshot s = snapshot();
        const auto categoryOf = [&](const QString &id) {
            return ChatListFilter::categoryForChat(s, *F::context().chatStore().getChat(NormalizedId(id)));
        };
        QCOMPARE(categoryOf(QStringLiteral("g1")), QStringLiteral("Family"));
        QCOMPARE(categoryOf(QStringLiteral("g2")), QString());
        // The contact's category wins over the chat's own; without one the
        // chat's own counts.
        QCOMPARE(categoryOf(ann), QStringLiteral("Work"));
        QCOMPARE(categoryOf(bob), QStringLiteral("Hobby"));
    }

    void optionsCountsAndEffectiveCategory()
    {
        using F = ChatListFixture;
        await(F::context().contactsStore().createCategory(QStringLiteral("Friends")));
        F::group(QStringLiteral("a1"), QStringLiteral("Old"), QStringLiteral("Archive only"));
        await(F::context().chatStore().archiveChat(NormalizedId(QStringLiteral("a1"))));
        F::group(QStringLiteral("g1"), QStringLiteral("Team"), QStringLiteral("Work"));
        F::group(QStringLiteral("g2"), QStringLiteral("Club"), QStringLiteral("Hobby"));
        F::group(QStringLiteral("g3"), QStringLiteral("Loose"));
        F::unread(QStringLiteral("g1"), 2);
        F::unread(QStringLiteral("g3"), 3);
        F::unread(QStringLiteral("a1"), 5);

        ChatListFilterState state;
        ChatListFilter::Result result = ChatListFilter::derive(snapshot(), state);
        QCOMPARE(result.options, (QStringList{QStringLiteral("All"), QStringLiteral("Work"), QStringLiteral("Family"),
                                              QStringLiteral("Friends"), QStringLiteral("Hobby")}));
        QCOMPARE(result.unreadCounts.value(QStringLiteral("All")), 5);
        QCOMPARE(result.unreadCounts.value(QStringLiteral("Work")), 2);
        QCOMPARE(result.unreadCounts.value(QStringLiteral("Hobby")), 0);
        QCOMPARE(result.unreadCounts.size(), 5);

        // The archived view: its own categories and counts only.
        state.showingArchived = true;
        result = ChatListFilter::derive(snapshot(), state);
        QCOMPARE(ids(result.visible), QStringList{QStringLiteral("a1")});
        QVERIFY(result.options.contains(QStringLiteral("Archive only")));
        QVERIFY(!result.options.contains(QStringLiteral("Hobby")));
        QCOMPARE(result.unreadCounts.value(QStringLiteral("All")), 5);
        QCOMPARE(result.unreadCounts.value(QStringLiteral("Work")), 0);

        // A category no longer offered filters as "All" and stays selected.
        state = {};
        state.selectedCategory = QStringLiteral("Archive only");
        result = ChatListFilter::derive(snapshot(), state);
        QCOMPARE(result.effectiveCategory, QStringLiteral("All"));
        QCOMPARE(result.visible.size(), 3);
        QCOMPARE(state.selectedCategory, QStringLiteral("Archive only"));
        await(F::context().chatStore().setCategory(NormalizedId(QStringLiteral("g3")), QStringLiteral("Archive only")));
        result = ChatListFilter::derive(snapshot(), state);
        QCOMPARE(result.effectiveCategory, QStringLiteral("Archive only"));
        QCOMPARE(ids(result.visible), QStringList{QStringLiteral("g3")});
    }

    void searchMatch_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("empty query lists all") << QString() << QStringList{QStringLiteral("g1"), QStringLiteral("direct:ann"), QStringLiteral("g2")};
        QTest::newRow("title, any case") << QStringLiteral("team") << QStringList{QStringLiteral("g1")};
        QTest::newRow("category") << QStringLiteral("hobb") << QStringList{QStringLiteral("g2")};
        QTest::newRow("contact's own name behind an alias") << QStringLiteral("annabel") << QStringList{QStringLiteral("direct:ann")};
        QTest::newRow("alias shown as the title") << QStringLiteral("boss") << QStringList{QStringLiteral("direct:ann")};
        QTest::newRow("body deep in the history") << QStringLiteral("needle") << QStringList{QStringLiteral("g2")};
        QTest::newRow("nothing matches") << QStringLiteral("zzz") << QStringList{};
    }
    void searchMatch()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, expected);
        using F = ChatListFixture;
        F::group(QStringLiteral("g2"), QStringLiteral("Club"), QStringLiteral("Hobby"));
        for (int i = 0; i < 30; ++i)
            F::message(QStringLiteral("g2"), QStringLiteral("peer"), i == 2 ? QStringLiteral("a NEEDLE here") : QStringLiteral("chatter"),
                       QDateTime(QDate(2025, 3, 1), QTime(9, i)));
        const QString ann = F::direct(QStringLiteral("ann"), QStringLiteral("Annabel"));
        QVERIFY(await(F::context().contactsStore().setLocalDisplayName(NormalizedId(QStringLiteral("ann")), QStringLiteral("Boss"))));
        F::group(QStringLiteral("g1"), QStringLiteral("Team"));
        QCOMPARE(ann, QStringLiteral("direct:ann"));
        const ChatListFilter::Result result = ChatListFilter::derive(snapshot(), searchFor(query));
        QCOMPARE(ids(result.visible), expected);
        QCOMPARE(result.filteredToNothing, expected.isEmpty());
    }

    void messageFiltersAndHandedQuery()
    {
        using F = ChatListFixture;
        F::group(QStringLiteral("g1"), QStringLiteral("Hello world"));
        F::group(QStringLiteral("g2"), QStringLiteral("Other"));
        F::message(QStringLiteral("g1"), QStringLiteral("ann"), QStringLiteral("hi"), QDateTime(QDate(2025, 3, 7), QTime(23, 59)));
        F::message(QStringLiteral("g2"), QStringLiteral("bob"), QStringLiteral("hello"), QDateTime(QDate(2025, 3, 8), QTime(0, 0)));

        // A sender filter with no query: exactly the chats holding that
        // sender's messages, whatever the titles.
        ChatListFilterState state;
        state.senderFilter = QStringLiteral("ann");
        QCOMPARE(visible(state), QStringList{QStringLiteral("g1")});
        // With a filter set, titles are not consulted: "hello" is g1's title
        // but only g2 holds it in a message.
        state = searchFor(QStringLiteral("hello"));
        QCOMPARE(visible(state), (QStringList{QStringLiteral("g2"), QStringLiteral("g1")}));
        state.dateRangeFilter = ChatListFilterState::DateRange{QDate(2025, 3, 8), QDate(2025, 3, 8)};
        QCOMPARE(visible(state), QStringList{QStringLiteral("g2")});
        state.searchQuery.clear();
        state.dateRangeFilter = ChatListFilterState::DateRange{QDate(2025, 3, 7), QDate(2025, 3, 7)};
        QCOMPARE(visible(state), QStringList{QStringLiteral("g1")});

        // The handed query: only for a chat that holds a matching message.
        const ChatListFilter::Snapshot s = snapshot();
        const ChatThreadPtr g1 = F::context().chatStore().getChat(NormalizedId(QStringLiteral("g1")));
        const ChatThreadPtr g2 = F::context().chatStore().getChat(NormalizedId(QStringLiteral("g2")));
        state = searchFor(QStringLiteral("hello"));
        QCOMPARE(ChatListFilter::messageSearchQueryFor(s, *g2, state), std::optional<QString>(QStringLiteral("hello")));
        QCOMPARE(ChatListFilter::messageSearchQueryFor(s, *g1, state), std::nullopt);
        state = {};
        QCOMPARE(ChatListFilter::messageSearchQueryFor(s, *g1, state), std::nullopt);
    }

    void pinnedFirstInEveryFilter()
    {
        using F = ChatListFixture;
        F::group(QStringLiteral("g1"), QStringLiteral("one x"), QStringLiteral("Work"));
        F::group(QStringLiteral("g2"), QStringLiteral("two x"), QStringLiteral("Work"));
        F::group(QStringLiteral("g3"), QStringLiteral("three x"), QStringLiteral("Work"));
        F::group(QStringLiteral("g4"), QStringLiteral("four x"), QStringLiteral("Work"));
        await(F::context().chatStore().setPinned(NormalizedId(QStringLiteral("g1")), true));
        await(F::context().chatStore().setPinned(NormalizedId(QStringLiteral("g3")), true));
        const QStringList expected{QStringLiteral("g3"), QStringLiteral("g1"), QStringLiteral("g4"), QStringLiteral("g2")};
        ChatListFilterState state;
        QCOMPARE(visible(state), expected);
        state.selectedCategory = QStringLiteral("Work");
        QCOMPARE(visible(state), expected);
        state.searchQuery = QStringLiteral("x");
        QCOMPARE(visible(state), expected);
    }

    void people()
    {
        using F = ChatListFixture;
        const QString local = F::context().identityStore().publicId();
        F::direct(QStringLiteral("ann"), QStringLiteral("Ann"));
        QVERIFY(await(F::context().contactsStore().setLocalDisplayName(NormalizedId(QStringLiteral("ann")), QStringLiteral("Annie"))));
        F::group(QStringLiteral("g1"), QStringLiteral("Team"));
        await(F::context().chatStore().archiveChat(NormalizedId(QStringLiteral("g1"))));
        F::message(QStringLiteral("g1"), QStringLiteral("zed"), QStringLiteral("a"), QDateTime(QDate(2025, 1, 1), QTime(1, 0)));
        F::message(QStringLiteral("g1"), QString(), QStringLiteral("b"), QDateTime(QDate(2025, 1, 1), QTime(2, 0)));
        F::message(QStringLiteral("g1"), local, QStringLiteral("c"), QDateTime(QDate(2025, 1, 1), QTime(3, 0)));
        F::message(QStringLiteral("direct:ann"), QStringLiteral("ann"), QStringLiteral("d"), QDateTime(QDate(2025, 1, 1), QTime(4, 0)));
        F::message(QStringLiteral("direct:ann"), QStringLiteral("zed"), QStringLiteral("e"), QDateTime(QDate(2025, 1, 1), QTime(5, 0)));
        const auto people = ChatListFilter::searchPeople(snapshot());
        // Store's chat order (newest first: g1 then ann's), then message order.
        QCOMPARE(people, (QList<QPair<QString, QString>>{{QStringLiteral("zed"), QStringLiteral("zed")},
                                                         {local, QStringLiteral("You")},
                                                         {QStringLiteral("ann"), QStringLiteral("Annie")}}));
    }

    void doneKeepsCategoryClearResetsIt()
    {
        ChatListFilterState state;
        QVERIFY(state.handleSearchChanged(QStringLiteral("  hi ")));
        QVERIFY(!state.handleSearchChanged(QStringLiteral("hi")));
        state.selectedCategory = QStringLiteral("Work");
        state.searchActive = true;
        state.senderFilter = QStringLiteral("ann");
        state.dateRangeFilter = ChatListFilterState::DateRange{QDate(2025, 1, 1), QDate(2025, 1, 2)};
        ChatListFilterState done = state;
        done.done();
        QCOMPARE(done.selectedCategory, QStringLiteral("Work"));
        QVERIFY(done.searchQuery.isEmpty() && !done.searchActive && !done.senderFilter && !done.dateRangeFilter);
        state.clearListFilters();
        QCOMPARE(state.selectedCategory, QStringLiteral("All"));
        QVERIFY(state.searchQuery.isEmpty() && !state.searchActive && !state.senderFilter && !state.dateRangeFilter);
    }

private:
    std::optional<ChatListFixture> m_fixture;
};

QTEST_GUILESS_MAIN(TstChatListFilter)
#include "tst_chat_list_filter.moc"
