#include "core/chat/thread_titles.h"
#include "core/messages/message_status_line.h"
#include "core/messages/reaction_groups.h"
#include "core/ui/emoji_only_text.h"
#include "core/ui/item_entries.h"
#include "main/screen_factory.h"
#include "screens/conversation/message_history_model.h"
#include "screens/conversation/thread_screen_services.h"
#include "state/date_time_format_store.h"
#include "state/stand_ins/text_scale_store.h"
#include "support/chat_list_fixture.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QtTest>

using TestSupport::await;

namespace {

using F = ChatListFixture;

MessageStore &store()
{
    return F::context().messageStore();
}

Timestamp at(int minute)
{
    return Timestamp::fromMillis(QDateTime(QDate(2025, 3, 7), QTime(9, 0)).addSecs(60 * minute).toMSecsSinceEpoch());
}

// An incoming message of `chatId`, `minute` minutes after nine.
ChatMessagePtr incoming(const QString &chatId, const QString &id, int minute, const QString &body = QStringLiteral("hello"),
                        MessageDraft draft = {})
{
    return await(store().addIncomingMessage(chatId, QStringLiteral("peer"), body, at(minute), id, QStringLiteral("p-") + id,
                                            std::move(draft)));
}

// The stored message `id` of `chatId` with fields changed as given.
void replace(const QString &chatId, const QString &id, const std::function<void(ChatMessage::Fields &)> &change)
{
    ChatMessage::Fields fields = store().getMessage(chatId, id)->fields();
    change(fields);
    QVERIFY(await(store().replaceMessage(std::make_shared<const ChatMessage>(std::move(fields)))));
}

QStringList idsOf(const QList<ChatMessagePtr> &messages)
{
    QStringList ids;
    for (const ChatMessagePtr &m : messages)
        ids << m->id();
    return ids;
}

// A copy of the model's rows kept only from its announcements.
struct Mirror
{
    explicit Mirror(MessageHistoryModel &model) : model(model)
    {
        for (int row = 0; row < model.rowCount(); ++row)
            ids << model.messageAt(row)->id();
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, &model, [this](const QModelIndex &, int first, int last) {
            for (int row = first; row <= last; ++row)
                ids.insert(row, this->model.messageAt(row)->id());
        });
        QObject::connect(&model, &QAbstractItemModel::rowsAboutToBeRemoved, &model,
                         [this](const QModelIndex &, int first, int last) { ids.remove(first, last - first + 1); });
        QObject::connect(&model, &QAbstractItemModel::dataChanged, &model, [this](const QModelIndex &from, const QModelIndex &to) {
            for (int row = from.row(); row <= to.row(); ++row)
                changed << ids.at(row);
        });
        QObject::connect(&model, &QAbstractItemModel::modelReset, &model, [this] {
            ids.clear();
            for (int row = 0; row < this->model.rowCount(); ++row)
                ids << this->model.messageAt(row)->id();
            ++resets;
        });
    }

    MessageHistoryModel &model;
    QStringList ids;
    QStringList changed;
    int resets = 0;
};

} // namespace

class TestMessageHistoryModel : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<F> m_fixture;
    std::unique_ptr<MessageHistoryModel> m_model;

    MessageHistoryModel &model()
    {
        if (!m_model)
            m_model = std::make_unique<MessageHistoryModel>(ScreenFactory(F::context()).threadScreenServices());
        return *m_model;
    }

    QVariant role(const QString &id, int role)
    {
        const int row = model().loadedRowOf(id);
        return row < 0 ? QVariant() : model().index(row).data(role);
    }

private slots:
    void init()
    {
        m_fixture = std::make_unique<F>();
        m_fixture->clock.setNow(at(600));
    }
    void cleanup()
    {
        m_model.reset();
        m_fixture.reset();
    }

    // Whatever the store does to the chat, the rows the model announced are
    // the newest messages of the chat, in the store's order, and its copy
    // of the chat is the store's; other chats leave it alone.
    void followsTheStoreRowByRow()
    {
        for (int i = 0; i < 70; ++i)
            incoming(QStringLiteral("c1"), QStringLiteral("m%1").arg(i), 2 * i);
        incoming(QStringLiteral("c2"), QStringLiteral("x1"), 1);
        QAbstractItemModelTester tester(&model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        model().setChat(QStringLiteral("c1"));
        Mirror mirror(model());
        QCOMPARE(mirror.ids.size(), MessageHistoryModel::kInitialRows);
        QSignalSpy chatChanged(&model(), &MessageHistoryModel::chatChanged);

        const auto check = [&](const char *step) {
            const QList<ChatMessagePtr> all = store().getMessagesForChat(QStringLiteral("c1"));
            QVERIFY2(idsOf(model().chatMessages()) == idsOf(all), step);
            QVERIFY2(mirror.ids == idsOf(all).mid(all.size() - model().rowCount()), step);
            QCOMPARE(mirror.resets, 0);
        };
        // Newest, in the middle of the window, older than the window.
        incoming(QStringLiteral("c1"), QStringLiteral("new"), 500);
        check("appended");
        QCOMPARE(chatChanged.last().at(1).toString(), QStringLiteral("new"));
        incoming(QStringLiteral("c1"), QStringLiteral("mid"), 131);
        check("inserted in the window");
        incoming(QStringLiteral("c1"), QStringLiteral("old"), -5);
        check("inserted before the window");
        QCOMPARE(mirror.ids.size(), MessageHistoryModel::kInitialRows + 2);
        // A change inside the window is that row's change; outside, none.
        replace(QStringLiteral("c1"), QStringLiteral("m60"), [](ChatMessage::Fields &f) { f.body = QStringLiteral("edited"); });
        check("changed");
        QCOMPARE(mirror.changed, QStringList{QStringLiteral("m60")});
        QCOMPARE(role(QStringLiteral("m60"), MessageHistoryModel::ShownBodyRole).toString(), QStringLiteral("edited"));
        replace(QStringLiteral("c1"), QStringLiteral("m0"), [](ChatMessage::Fields &f) { f.body = QStringLiteral("edited"); });
        check("changed before the window");
        QCOMPARE(mirror.changed.size(), 1);
        // An own message not sent yet, cancelled.
        const ChatMessagePtr own = await(store().addMessage(QStringLiteral("c1"), QStringLiteral("local"), QStringLiteral("mine")));
        check("own");
        await(store().cancelUnsubmittedMessage(QStringLiteral("c1"), own->id()));
        check("removed");
        QCOMPARE(model().loadedRowOf(own->id()), -1);
        // Another chat's messages change nothing here.
        const int before = chatChanged.size();
        incoming(QStringLiteral("c2"), QStringLiteral("x2"), 700);
        QCOMPARE(chatChanged.size(), before);
        check("other chat");
        // The chat removed: one reset, and "No messages yet" to show.
        await(store().removeChatMessages(QStringLiteral("c1")));
        QCOMPARE(mirror.resets, 1);
        QCOMPARE(model().rowCount(), 0);
        QCOMPARE(chatChanged.last().at(0).toLongLong(), 0);
    }

    // The window reaches from a little before the message it is centred on
    // to the newest; older rows page in at the top, and asking for the row
    // of an older message brings it in.
    void windowGrowsToTheTop()
    {
        for (int i = 0; i < 200; ++i)
            incoming(QStringLiteral("c1"), QStringLiteral("m%1").arg(i), i);
        QAbstractItemModelTester tester(&model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        model().setChat(QStringLiteral("c1"), QStringLiteral("p-m100"));
        QCOMPARE(model().messageAt(0)->id(), QStringLiteral("m80"));
        QCOMPARE(model().rowCount(), 120);
        QVERIFY(model().canFetchOlder());
        // Views fetch at their last row, which is the newest here: nothing.
        QVERIFY(!model().canFetchMore(QModelIndex()));

        Mirror mirror(model());
        model().fetchOlder(30);
        QCOMPARE(model().messageAt(0)->id(), QStringLiteral("m50"));
        QCOMPARE(mirror.ids.first(), QStringLiteral("m50"));
        // Some rows before it come along, as many as there are.
        QCOMPARE(model().rowOf(QStringLiteral("m10")), 10);
        QCOMPARE(model().messageAt(0)->id(), QStringLiteral("m0"));
        QVERIFY(!model().canFetchOlder());
        QCOMPARE(mirror.ids, idsOf(model().chatMessages()));
        QCOMPARE(model().rowOf(QStringLiteral("gone")), -1);

        // A target no longer there: the newest rows.
        model().setChat(QStringLiteral("c1"), QStringLiteral("gone"));
        QCOMPARE(model().rowCount(), MessageHistoryModel::kInitialRows);
        QCOMPARE(model().messageAt(model().rowCount() - 1)->id(), QStringLiteral("m199"));
        // Near the end, the window still holds a full page.
        model().setChat(QStringLiteral("c1"), QStringLiteral("m195"));
        QCOMPARE(model().rowCount(), MessageHistoryModel::kInitialRows);
    }

    // What a row shows: sides, quotes, placeholders, time and status, the
    // divider and the highlight; peer text stays text, whatever it holds.
    void rowTexts()
    {
        const QString chat = QStringLiteral("c1");
        incoming(chat, QStringLiteral("a"), 1, QStringLiteral("<img src=x onerror=alert(1)><b>bold</b>"));
        MessageDraft reply;
        reply.replyTo = MessageReplyPreview(QStringLiteral("a"), QStringLiteral("peer"), QStringLiteral("text"), QStringLiteral("  "));
        incoming(chat, QStringLiteral("b"), 2, QStringLiteral("answer"), reply);
        MessageDraft voice;
        voice.type = QStringLiteral("voice");
        voice.voicePath = QStringLiteral("/tmp/v.m4a");
        incoming(chat, QStringLiteral("c"), 3, QString(), voice);
        MessageDraft file;
        file.type = QStringLiteral("attachment");
        file.attachmentId = QStringLiteral("att");
        file.attachmentPath = QStringLiteral("/tmp/f.pdf");
        file.attachmentName = QStringLiteral("report.pdf");
        incoming(chat, QStringLiteral("d"), 4, QStringLiteral("the caption"), file);
        file.attachmentName.reset();
        incoming(chat, QStringLiteral("e"), 5, QStringLiteral("Attachment"), file);
        const ChatMessagePtr own = await(store().addMessage(chat, QStringLiteral("local"), QStringLiteral("mine")));

        model().setSenderLabel([](const QString &id) { return QStringLiteral("label:") + id; });
        model().setChat(chat);
        const auto r = [this](const QString &id, int which) { return role(id, which); };
        QCOMPARE(r(QStringLiteral("a"), MessageHistoryModel::ShownBodyRole).toString(),
                 QStringLiteral("<img src=x onerror=alert(1)><b>bold</b>"));
        QCOMPARE(r(QStringLiteral("a"), ItemEntries::KeyRole).toString(), QStringLiteral("message-row-a"));
        QCOMPARE(r(QStringLiteral("a"), MessageHistoryModel::KindRole).toString(), QStringLiteral("text"));
        QVERIFY(r(QStringLiteral("a"), MessageHistoryModel::QuoteTargetRole).isNull());
        QCOMPARE(r(QStringLiteral("a"), MessageHistoryModel::BodyFontSizeRole).toReal(), 15.0);
        QCOMPARE(r(QStringLiteral("a"), MessageHistoryModel::TimeTextRole).toString(),
                 F::context().dateTimeFormatStore().formatMessageTimestamp(at(1)));
        QVERIFY(!r(QStringLiteral("a"), MessageHistoryModel::OutgoingRole).toBool());
        QCOMPARE(r(QStringLiteral("a"), MessageHistoryModel::StatusTextRole).toString(), QString());
        // A blank preview reads "Message"; the sender goes through the label.
        QCOMPARE(r(QStringLiteral("b"), MessageHistoryModel::QuoteTextRole).toString(), QStringLiteral("Message"));
        QCOMPARE(r(QStringLiteral("b"), MessageHistoryModel::QuoteSenderRole).toString(), QStringLiteral("label:peer"));
        QCOMPARE(r(QStringLiteral("b"), MessageHistoryModel::QuoteTargetRole).toString(), QStringLiteral("a"));
        QCOMPARE(r(QStringLiteral("c"), MessageHistoryModel::KindRole).toString(), QStringLiteral("voice"));
        QCOMPARE(r(QStringLiteral("c"), MessageHistoryModel::PlaceholderNameRole).toString(), QStringLiteral("Voice note"));
        QCOMPARE(r(QStringLiteral("d"), MessageHistoryModel::PlaceholderNameRole).toString(), QStringLiteral("report.pdf"));
        QCOMPARE(r(QStringLiteral("d"), MessageHistoryModel::ShownBodyRole).toString(), QStringLiteral("the caption"));
        QCOMPARE(r(QStringLiteral("e"), MessageHistoryModel::PlaceholderNameRole).toString(), QStringLiteral("Attachment"));
        // The fixed label is no caption.
        QCOMPARE(r(QStringLiteral("e"), MessageHistoryModel::ShownBodyRole).toString(), QString());
        QVERIFY(r(own->id(), MessageHistoryModel::OutgoingRole).toBool());
        QVERIFY(!r(own->id(), MessageHistoryModel::StatusTextRole).toString().isEmpty());

        // The divider sits on the anchor only; highlight likewise. Both
        // touch the rows they leave and reach, nothing else.
        Mirror mirror(model());
        model().setUnreadAnchor(QStringLiteral("b"));
        model().setHighlighted(QStringLiteral("c"));
        QCOMPARE(r(QStringLiteral("b"), MessageHistoryModel::DividerRole).toString(), QStringLiteral("New messages"));
        QCOMPARE(r(QStringLiteral("a"), MessageHistoryModel::DividerRole).toString(), QString());
        QVERIFY(r(QStringLiteral("c"), MessageHistoryModel::HighlightedRole).toBool());
        const quint64 revision = r(QStringLiteral("b"), MessageHistoryModel::RevisionRole).toULongLong();
        model().setUnreadAnchor(QStringLiteral("a"));
        model().setHighlighted(std::nullopt);
        QCOMPARE(mirror.changed, (QStringList{QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("b"), QStringLiteral("a"),
                                              QStringLiteral("c")}));
        QVERIFY(r(QStringLiteral("b"), MessageHistoryModel::RevisionRole).toULongLong() != revision);
        QVERIFY(!r(QStringLiteral("c"), MessageHistoryModel::HighlightedRole).toBool());
    }

    // Emoji-only bodies are trimmed and drawn large, scaled with the text;
    // anything else keeps its body and 15.
    void emojiSizes_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<double>("scale");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<double>("size");
        const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");
        QTest::newRow("one") << QStringLiteral("  ") + smile + QStringLiteral(" ") << 1.0 << smile << 56.0;
        QTest::newRow("two") << smile + smile << 1.0 << smile + smile << 44.0;
        QTest::newRow("three") << smile + smile + smile << 1.0 << smile + smile + smile << 36.0;
        QTest::newRow("four") << QStringLiteral(" ") + smile + smile + smile + smile << 1.0 << smile + smile + smile + smile << 15.0;
        QTest::newRow("scaled") << smile << 1.5 << smile << 84.0;
        QTest::newRow("emoji and letter") << QStringLiteral(" ") + smile + QStringLiteral("a ") << 1.0
                                          << QStringLiteral(" ") + smile + QStringLiteral("a ") << 15.0;
        QTest::newRow("alias letter") << QStringLiteral(" x ") << 1.0 << QStringLiteral(" x ") << 15.0;
        QTest::newRow("spaces") << QStringLiteral("   ") << 1.0 << QStringLiteral("   ") << 15.0;
    }
    void emojiSizes()
    {
        QFETCH(QString, body);
        QFETCH(double, scale);
        QFETCH(QString, shown);
        QFETCH(double, size);
        if ((shown != body || size != 15) && EmojiOnlyText::clusterCount(QString::fromUtf8("\xF0\x9F\x98\x80")) == 0)
            QSKIP("emoji-only counting is not in this build yet");
        incoming(QStringLiteral("c1"), QStringLiteral("e"), 1, QStringLiteral("placeholder"));
        // The store trims what it is given: the body is put in as is.
        replace(QStringLiteral("c1"), QStringLiteral("e"), [&body](ChatMessage::Fields &f) { f.body = body; });
        F::context().textScaleStore().scaleNotifier().setValue(scale);
        model().setChat(QStringLiteral("c1"));
        QCOMPARE(role(QStringLiteral("e"), MessageHistoryModel::ShownBodyRole).toString(), shown);
        QCOMPARE(role(QStringLiteral("e"), MessageHistoryModel::BodyFontSizeRole).toReal(), size);
    }

    // The set of the chat's messages whose local media was removed follows
    // the store and is announced only when it changes; the row shows it.
    void removedMediaSet()
    {
        MessageDraft file;
        file.type = QStringLiteral("attachment");
        file.attachmentId = QStringLiteral("att");
        file.attachmentPath = QStringLiteral("/tmp/f.pdf");
        incoming(QStringLiteral("c1"), QStringLiteral("f"), 1, QStringLiteral("file"), file);
        incoming(QStringLiteral("c1"), QStringLiteral("g"), 2);
        model().setChat(QStringLiteral("c1"));
        QSignalSpy changed(&model(), &MessageHistoryModel::removedMediaChanged);
        QVERIFY(model().removedMediaIds().isEmpty());
        replace(QStringLiteral("c1"), QStringLiteral("f"), [](ChatMessage::Fields &f) { f.localMediaRemoved = true; });
        QCOMPARE(changed.size(), 1);
        QCOMPARE(model().removedMediaIds(), QSet<QString>{QStringLiteral("f")});
        QVERIFY(role(QStringLiteral("f"), MessageHistoryModel::RemovedMediaRole).toBool());
        // Another change of the same message leaves the set as it was.
        replace(QStringLiteral("c1"), QStringLiteral("f"), [](ChatMessage::Fields &f) { f.body = QStringLiteral("again"); });
        replace(QStringLiteral("c1"), QStringLiteral("g"), [](ChatMessage::Fields &f) { f.body = QStringLiteral("again"); });
        QCOMPARE(changed.size(), 1);
        // Opening the chat afresh finds the set as stored.
        model().setChat(QStringLiteral("c2"));
        QCOMPARE(changed.size(), 2);
        model().setChat(QStringLiteral("c1"));
        QCOMPARE(model().removedMediaIds(), QSet<QString>{QStringLiteral("f")});
    }

    // The status line and the reaction groups follow the store: a reaction,
    // a receipt or the loss of the local media changes the one row, with a
    // new revision (the row's height may change with it).
    void statusLineAndReactionsFollowTheStore()
    {
        incoming(QStringLiteral("c1"), QStringLiteral("a"), 1);
        MessageDraft file;
        file.type = QStringLiteral("attachment");
        file.attachmentId = QStringLiteral("att");
        file.attachmentPath = QStringLiteral("/tmp/f.pdf");
        file.attachmentName = QStringLiteral("f.pdf");
        const ChatMessagePtr own = await(store().addMessage(QStringLiteral("c1"), QStringLiteral("local"), QStringLiteral("Attachment"), file));
        replace(QStringLiteral("c1"), own->id(), [](ChatMessage::Fields &f) { f.failedAt = at(2); });
        model().setChat(QStringLiteral("c1"));
        QAbstractItemModelTester tester(&model());
        Mirror mirror(model());
        const auto line = [this, &own] { return role(own->id(), MessageHistoryModel::StatusLineRole).value<MessageStatusLine>(); };
        const auto groups = [this](const QString &id) {
            return role(id, MessageHistoryModel::ReactionsRole).value<QList<ReactionGroup>>();
        };
        QVERIFY(line().tappable);
        QCOMPARE(role(own->id(), MessageHistoryModel::StatusTextRole).toString(), QStringLiteral("Failed · Tap to retry"));
        QCOMPARE(groups(QStringLiteral("a")), QList<ReactionGroup>());
        QCOMPARE(role(QStringLiteral("a"), MessageHistoryModel::StatusLineRole).value<MessageStatusLine>().label, QString());

        const quint64 before = role(QStringLiteral("a"), MessageHistoryModel::RevisionRole).toULongLong();
        const QString heart = QString::fromUtf8("\xE2\x9D\xA4\xEF\xB8\x8F");
        // This user's reaction, by the id the identity gives it.
        const QString self = ThreadTitles::currentSenderId(F::context().identityStore().publicId());
        QVERIFY(await(store().applyReaction(QStringLiteral("add"), QStringLiteral("c1"), heart, QStringLiteral("a"), at(3),
                                            QLatin1Char(' ') + self + QLatin1Char(' '))));
        QVERIFY(await(store().applyReaction(QStringLiteral("add"), QStringLiteral("c1"), heart, QStringLiteral("a"), at(4),
                                            QStringLiteral("peer"))));
        QCOMPARE(mirror.changed, (QStringList{QStringLiteral("a"), QStringLiteral("a")}));
        QCOMPARE(groups(QStringLiteral("a")), (QList<ReactionGroup>{{heart, 2, true}}));
        QVERIFY(role(QStringLiteral("a"), MessageHistoryModel::RevisionRole).toULongLong() != before);

        // Its media gone from this device, the failed send cannot be retried.
        mirror.changed.clear();
        replace(QStringLiteral("c1"), own->id(), [](ChatMessage::Fields &f) {
            f.localMediaRemoved = true;
            f.attachmentPath = QString();
        });
        QCOMPARE(mirror.changed, QStringList{own->id()});
        QVERIFY(!line().tappable);
        QCOMPARE(line().label, QStringLiteral("Failed"));
        replace(QStringLiteral("c1"), own->id(), [](ChatMessage::Fields &f) { f.readAt = at(5); });
        QCOMPARE(line().label, QStringLiteral("Read"));
        QCOMPARE(line().icon, MessageStatusLine::Icon::DoubleCheck);
    }

    // Rows are worked out again when what they depend on changes, and
    // only the rows whose texts changed are announced with a new revision.
    void refreshTouchesOnlyChangedRows()
    {
        incoming(QStringLiteral("c1"), QStringLiteral("a"), 1);
        MessageDraft reply;
        reply.replyTo = MessageReplyPreview(QStringLiteral("a"), QStringLiteral("peer"));
        incoming(QStringLiteral("c1"), QStringLiteral("b"), 2, QStringLiteral("answer"), reply);
        model().setChat(QStringLiteral("c1"));
        Mirror mirror(model());
        const quint64 a = role(QStringLiteral("a"), MessageHistoryModel::RevisionRole).toULongLong();
        const quint64 b = role(QStringLiteral("b"), MessageHistoryModel::RevisionRole).toULongLong();
        // The same texts again: nothing to tell.
        F::context().dateTimeFormatStore().formatNotifier().setValue({OskelTimeFormat::twentyFourHour, OskelDateFormat::yearMonthDay});
        model().refreshAll();
        QCOMPARE(mirror.changed, QStringList());
        model().setSenderLabel([](const QString &) { return QStringLiteral("Ana"); });
        QCOMPARE(mirror.changed, QStringList{QStringLiteral("b")});
        QCOMPARE(role(QStringLiteral("b"), MessageHistoryModel::QuoteSenderRole).toString(), QStringLiteral("Ana"));
        QVERIFY(role(QStringLiteral("b"), MessageHistoryModel::RevisionRole).toULongLong() != b);
        QCOMPARE(role(QStringLiteral("a"), MessageHistoryModel::RevisionRole).toULongLong(), a);
    }
};

QTEST_MAIN(TestMessageHistoryModel)
#include "tst_message_history_model.moc"
