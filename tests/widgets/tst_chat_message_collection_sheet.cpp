#include "support/ui_frame_fixture.h"

#include "widgets/chat_message_collection_sheet.h"

#include <QListView>
#include <QTest>

using TestSupport::drainEvents;
using UiTest::Frame;

namespace {

const QString kChat = QStringLiteral("chat-a");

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

class NoStarred : public ChatCollectionStarredSource
{
public:
    QString generationFor(const QString &) const override { return QStringLiteral("g"); }
    QCoro::Task<QSet<QString>> read(QString) override { co_return QSet<QString>{}; }
    QCoro::Task<std::optional<bool>> setStarred(QString, QString, QString) override { co_return std::nullopt; }
    ValueNotifier<qint64> &dataRevision() override { return revision; }
    ValueNotifier<qint64> revision{0};
};

} // namespace

class TstChatMessageCollectionSheet : public QObject
{
    Q_OBJECT

private slots:
    void buildsOnlyTheVisibleTiles()
    {
        QList<ChatMessagePtr> list;
        for (int i = 0; i < 2000; ++i)
            list.append(mediaMessage(i));
        ValueNotifier<QList<ChatMessagePtr>> messages(list);
        NoStarred starred;
        QStringList loaded;
        Frame frame(QSize(800, 900));
        auto *sheet = new ChatMessageCollectionSheet(
            kChat, messages, starred, ChatCollectionTab::media, {}, {},
            [&loaded](ChatMessagePtr message) -> QCoro::Task<std::optional<QByteArray>> {
                loaded.append(message->id());
                co_return std::nullopt;
            },
            [](const ChatMessage &message) { return message.senderId(); });
        auto task = ChatMessageCollectionSheet::show(frame.page(), sheet);
        QTest::qWait(50);
        drainEvents();
        QCOMPARE(sheet->currentTab(), int(ChatCollectionTab::media));
        QCOMPARE(sheet->listFor(ChatCollectionTab::media)->model()->rowCount(), 2000);
        QVERIFY2(!loaded.isEmpty(), "the visible tiles load their previews");
        QVERIFY2(loaded.size() < 60, qPrintable(QString::number(loaded.size())));
        // Newest first.
        QCOMPARE(loaded.first(), QStringLiteral("m01999"));
        const int before = sheet->previewLoadsStarted();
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

    void previewIdentityFollowsTheStoredFile()
    {
        const ChatMessagePtr message = mediaMessage(1);
        const QString before = ChatMessageCollectionSheet::previewIdentity(*message);
        QCOMPARE(before, QStringLiteral("m00001:/media/photo1.png:image/png:false"));
        QVERIFY(ChatMessageCollectionSheet::previewIdentity(message->copyWith({.attachmentPath = QStringLiteral("/media/new.png")}))
                != before);
        QVERIFY(ChatMessageCollectionSheet::previewIdentity(message->copyWith({.localMediaRemoved = true})) != before);
    }
};

QTEST_MAIN(TstChatMessageCollectionSheet)
#include "tst_chat_message_collection_sheet.moc"
