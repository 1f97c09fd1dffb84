/*
 * Checks a chat's collection sheet against a message store filled from a stored JSON list. One
 * test opens a sheet over 2000 photos and counts the preview loads; another keeps a sheet open
 * while messages are added, replaced and delivered to a second chat, and watches the models'
 * signals; the last compares preview identity strings with no sheet at all. Sheet tests fill the
 * store first, then build the sheet, drain events so that it settles, and finally close the
 * frame's layer before awaiting the task that show() returned.
 */
#include "support/ui_frame_fixture.h"

#include "core/ui/item_entries.h"
#include "main/app_context.h"
#include "state/message_store.h"
#include "support/message_store_fixture.h"
#include "widgets/chat_message_collection_sheet.h"

#include <QAbstractItemModelTester>
#include <QListView>
#include <QSignalSpy>
#include <QTest>

using TestSupport::drainEvents;
using UiTest::Frame;

namespace {

const QString kChat = QStringLiteral("chat-a");

// The index sets both id and time: 7 gives id m00007, attachment a7 and a creation time 7 ms after
// the base, so a higher index is a newer message. Padding to five digits keeps the ids in the same
// order as text and as numbers.
ChatMessagePtr mediaMessage(int i)
{
    return std::make_shared<const ChatMessage>(ChatMessage::Fields{
        .id = QStringLiteral("m%1").arg(i, 5, 10, QLatin1Char('0')),
        .chatId = kChat,
        .senderId = QStringLiteral("bob"),
        .type = QStringLiteral("attachment"),
        .body = QStringLiteral("photo %1").arg(i),
        .attachmentId = QStringLiteral("a%1").arg(i),
        .attachmentName = QStringLiteral("photo%1.png").arg(i),
        .attachmentMime = QStringLiteral("image/png"),
        .attachmentPath = QStringLiteral("/media/photo%1.png").arg(i),
        .createdAt = Timestamp::fromMillis(1'700'000'000'000 + i, true),
    });
}

// A starred source with nothing in it, which leaves the saved tab in its empty state whatever
// messages the store holds.
class NoStarred : public ChatCollectionStarredSource
{
public:
    QString generationFor(const QString &) const override { return QStringLiteral("g"); }
    QCoro::Task<QSet<QString>> read(QString) override { co_return QSet<QString>{}; }
    QCoro::Task<std::optional<bool>> setStarred(QString, QString, QString) override { co_return std::nullopt; }
    // Hands out a reference to the member below, so this object must outlive whatever listens to
    // the notifier.
    ValueNotifier<qint64> &dataRevision() override { return revision; }
    ValueNotifier<qint64> revision{0};
};

} // namespace

// The store loaded with these messages, as a start-up loads them.
void storeMessages(MessageStoreFixture &fixture, const QList<ChatMessagePtr> &list)
{
    Json stored = Json::array();
    for (const ChatMessagePtr &message : list)
        stored.push_back(message->toJson());
    // The entry has to be in place before init(), which starts the store on what the fixture
    // holds.
    fixture.storeSealed(QStringLiteral("am_messages_v1"), JsonCodec::encodeToString(stored));
    fixture.init();
}

// Reads the key of each row in model order, so a single list comparison checks which rows exist
// and also where they stand.
QStringList keys(QAbstractItemModel *model)
{
    QStringList out;
    for (int row = 0; row < model->rowCount(); ++row)
        out << model->index(row, 0).data(ItemEntries::KeyRole).toString();
    return out;
}

class TstChatMessageCollectionSheet : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs all test functions on one object, so the optional is what gives each function a
    // fixture of its own.
    void init() { m_fixture.emplace(); }
    void cleanup() { m_fixture.reset(); }

    void buildsOnlyTheVisibleTiles()
    {
        QList<ChatMessagePtr> list;
        for (int i = 0; i < 2000; ++i)
            list.append(mediaMessage(i));
        storeMessages(*m_fixture, list);
        MessageStore &messages = TestSupport::context().messageStore();
        // Declared before the frame, as is the list of loaded ids: locals are destroyed in reverse
        // order, so both outlive the frame that shows the sheet using them.
        NoStarred starred;
        QStringList loaded;
        Frame frame(QSize(800, 900));
        auto *sheet = new ChatMessageCollectionSheet(
            kChat, messages, starred, ChatCollectionTab::media, {}, {},
            [&loaded](ChatMessagePtr message) -> QCoro::Task<std::optional<QByteArray>> {
                // Noting the id before answering with no image makes the list a record of which
                // tiles asked for a preview, and in what order.
                loaded.append(message->id());
                co_return std::nullopt;
            },
            [](const ChatMessage &message) { return message.senderId(); });
        auto task = ChatMessageCollectionSheet::show(frame.page(), sheet);
        // Runs the event loop for 50 ms so that the sheet can be laid out and painted before the
        // counts are read.
        QTest::qWait(50);
        drainEvents();
        QCOMPARE(sheet->currentTab(), int(ChatCollectionTab::media));
        QCOMPARE(sheet->listFor(ChatCollectionTab::media)->model()->rowCount(), 2000);
        QVERIFY2(!loaded.isEmpty(), "the visible tiles load their previews");
        // The model has all 2000 rows, so a view that built a tile for each would ask for 2000
        // previews. The bound of 60 leaves room for the tiles in an 800 by 900 frame, and a
        // failure prints the real count.
        QVERIFY2(loaded.size() < 60, qPrintable(QString::number(loaded.size())));
        // Newest first.
        QCOMPARE(loaded.first(), QStringLiteral("m01999"));
        const int before = sheet->previewLoadsStarted();
        // repaint() paints at once instead of queuing an update, so the counter can be compared on
        // the next line without draining events.
        sheet->listFor(ChatCollectionTab::media)->viewport()->repaint();
        QCOMPARE(sheet->previewLoadsStarted(), before); // once per tile
        QCOMPARE(sheet->statusText(ChatCollectionTab::saved), QStringLiteral("No saved messages yet.\nHold a message and choose Save message."));
        QCOMPARE(sheet->statusText(ChatCollectionTab::links), QStringLiteral("No web links in this conversation."));
        // An empty tab shows its icon over the text (the star outline for
        // "Saved"); a tab with items shows none.
        QVERIFY(!sheet->findChild<QWidget *>(QStringLiteral("collection-empty-icon-saved"))->isHidden());
        QVERIFY(sheet->findChild<QWidget *>(QStringLiteral("collection-empty-icon-media"))->isHidden());
        frame.layer->close();
        TestSupport::await(std::move(task));
    }

    // The tabs follow the store message by message: a new message adds its
    // rows at their place, an edit changes its link rows, a removal takes
    // its rows; nothing resets a tab, and another chat's messages touch none.
    void rowsFollowTheStoreByMessage()
    {
        // Indexes 1 and 3 leave a gap of one millisecond value between them, which the photo added
        // later fills.
        storeMessages(*m_fixture, {mediaMessage(1), mediaMessage(3)});
        MessageStore &messages = TestSupport::context().messageStore();
        NoStarred starred;
        Frame frame(QSize(800, 900));
        // Opens on the links tab with empty callbacks. The media model is checked as well,
        // although its tab is not the one opened.
        auto *sheet = new ChatMessageCollectionSheet(kChat, messages, starred, ChatCollectionTab::links, {}, {}, {}, {});
        auto task = ChatMessageCollectionSheet::show(frame.page(), sheet);
        drainEvents();
        QAbstractItemModel *media = sheet->listFor(ChatCollectionTab::media)->model();
        QAbstractItemModel *links = sheet->listFor(ChatCollectionTab::links)->model();
        // The testers check the models' signals and indexes on every change from here on, and
        // report a broken contract as a test failure.
        QAbstractItemModelTester mediaTester(media, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QAbstractItemModelTester linksTester(links, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // The spies are attached after the first drain, so the initial filling of the tabs is not
        // counted.
        QSignalSpy mediaResets(media, &QAbstractItemModel::modelReset);
        QSignalSpy linkResets(links, &QAbstractItemModel::modelReset);
        QSignalSpy linkInserts(links, &QAbstractItemModel::rowsInserted);
        QCOMPARE(keys(media), (QStringList{QStringLiteral("media-m00003"), QStringLiteral("media-m00001")}));

        // A photo between the two, then a text with two links.
        m_fixture->clock.setNow(Timestamp::fromMillis(1'700'000'000'002, true));
        MessageDraft photo;
        photo.type = QStringLiteral("attachment");
        photo.attachmentId = QStringLiteral("a2");
        photo.attachmentPath = QStringLiteral("/media/photo2.png");
        photo.attachmentMime = QStringLiteral("image/png");
        // The call takes no time of its own: the clock was set to the base plus 2 ms, which puts
        // the photo between the stored messages 1 and 3. Its id comes from the store, so the
        // expected key below is built from the returned message.
        const ChatMessagePtr added = TestSupport::await(messages.addMessage(kChat, QStringLiteral("bob"), QStringLiteral("photo 2"), photo));
        QVERIFY(added);
        drainEvents();
        QCOMPARE(keys(media), (QStringList{QStringLiteral("media-m00003"), QStringLiteral("media-") + added->id(),
                                           QStringLiteral("media-m00001")}));
        // Here id and time are given by the caller, so the link keys can be written out in full.
        const ChatMessagePtr text = TestSupport::await(messages.addIncomingMessage(
            kChat, QStringLiteral("bob"), QStringLiteral("see https://a.example/x and https://b.example/y"),
            Timestamp::fromMillis(1'800'000'000'000, true), QStringLiteral("t1"), QStringLiteral("p-t1")));
        QVERIFY(text);
        drainEvents();
        QCOMPARE(keys(links), (QStringList{QStringLiteral("link-t1:https://a.example/x"), QStringLiteral("link-t1:https://b.example/y")}));
        // Two links in one body make two rows, but they must arrive in one insert signal.
        QCOMPARE(linkInserts.count(), 1);
        QCOMPARE(sheet->statusText(ChatCollectionTab::links), QString());

        // Edited to one link: its rows become that one.
        QVERIFY(TestSupport::await(messages.replaceMessage(
            std::make_shared<const ChatMessage>(text->copyWith({.body = QStringLiteral("now https://c.example/z")})))));
        drainEvents();
        QCOMPARE(keys(links), QStringList{QStringLiteral("link-t1:https://c.example/z")});

        // Another chat's message touches nothing here.
        QVERIFY(TestSupport::await(messages.addIncomingMessage(QStringLiteral("chat-b"), QStringLiteral("bob"),
                                                               QStringLiteral("https://d.example/"), Timestamp::fromMillis(1'800'000'000'500, true),
                                                               QStringLiteral("t2"), QStringLiteral("p-t2"))));
        drainEvents();
        // The other chat's text does hold a link, so a model that ignored the chat id would show
        // two rows.
        QCOMPARE(links->rowCount(), 1);
        // Covers the whole test: the inserts, the edit and the foreign message must all reach the
        // models as row changes.
        QCOMPARE(mediaResets.count(), 0);
        QCOMPARE(linkResets.count(), 0);
        frame.layer->close();
        TestSupport::await(std::move(task));
    }

    // The identity joins message id, path, MIME type and the removed flag with colons. A change to
    // the path or the flag alone must give a different string, even though the message id stays
    // m00001.
    void previewIdentityFollowsTheStoredFile()
    {
        const ChatMessagePtr message = mediaMessage(1);
        const QString before = ChatMessageCollectionSheet::previewIdentity(*message);
        QCOMPARE(before, QStringLiteral("m00001:/media/photo1.png:image/png:false"));
        QVERIFY(ChatMessageCollectionSheet::previewIdentity(message->copyWith({.attachmentPath = QStringLiteral("/media/new.png")}))
                != before);
        QVERIFY(ChatMessageCollectionSheet::previewIdentity(message->copyWith({.localMediaRemoved = true})) != before);
    }

private:
    std::optional<MessageStoreFixture> m_fixture;
};

QTEST_MAIN(TstChatMessageCollectionSheet)
#include "tst_chat_message_collection_sheet.moc"
