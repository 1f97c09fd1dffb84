/*
 * Runs the exchange of profile photos over the test context's stores, with the sending link
 * replaced by a list. Starting the service, or changing the own photo or the sharing setting,
 * makes it queue messages, which the tests read back as short lines. Incoming messages go directly
 * into receive, and the gate for outgoing ones is asked separately. The service works through the
 * event loop, so a test has to settle before it looks at the list, and clear the list before the
 * step it wants to observe.
 */
#include "core/bytes.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "state/chat_store.h"
#include "state/contact_photo_store.h"
#include "state/contacts_store.h"
#include "state/profile_photo_codec.h"
#include "state/profile_photo_sync_service.h"
#include "support/message_store_fixture.h"
#include "support/test_support.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

using TestSupport::await;

namespace {

AppContext &context()
{
    return TestSupport::context();
}

} // namespace

// The exchange over the context's stores, with an outbox of its own that
// records what is queued.
class TstProfilePhotoSync : public QObject
{
    Q_OBJECT

    std::optional<MessageStoreFixture> m_fixture;
    // Documents folder for the photo store and for the copied own photo, new for each test.
    std::optional<QTemporaryDir> m_dir;
    // Its links capture this object and write to m_queued, so cleanup drains and destroys it
    // before the directory and the fixture go.
    std::unique_ptr<ProfilePhotoSyncService> m_service;
    QList<RelayMessage> m_queued;
    // The answer of the second link. While it is false the service may queue nothing.
    bool m_registered = true;
    QString m_self;

    ProfilePhotoSyncService &service() { return *m_service; }
    ContactPhotoStore &photos() { return context().contactPhotoStore(); }

    // What was queued, as "<kind> <contact> <revision> <photo or ->".
    QStringList queued()
    {
        // A photo message without a picture at revision 3 reads "profile_photo ana r3 -". A
        // request has no revision and ends after the contact, because as() gives null for another
        // payload type.
        QStringList out;
        for (const RelayMessage &message : m_queued) {
            QString line = message.kindText() + QLatin1Char(' ') + message.directPeerId.value_or(QString());
            if (const auto *photo = message.as<RelayProfilePhotoPayload>())
                line += QStringLiteral(" r") + QString::number(photo->revision) + (photo->photoB64 ? " photo" : " -");
            out << line;
        }
        return out;
    }
    // Builds a message that receive should accept when it comes from a saved contact: addressed to
    // the own id, in the sender's direct chat. The photo variant carries revision 1 and no
    // picture. Refusal tests then spoil one property of it.
    RelayMessage incoming(const QString &from, bool request)
    {
        RelayMessage message;
        message.messageId = QStringLiteral("profile_1");
        message.chatId = ChatStore::directChatIdForContact(NormalizedId(from));
        message.senderId = from;
        message.directPeerId = m_self;
        message.createdAt = Timestamp::nowUtc();
        if (request)
            message.payload = RelayProfilePhotoRequestPayload{};
        else
            message.payload = RelayProfilePhotoPayload{std::nullopt, 1};
        return message;
    }
    void startAndSettle()
    {
        service().init();
        settle();
    }
    // Waits a fixed time of at least 100 ms instead of for a condition, because several tests must
    // show that nothing gets queued. Events are drained again in each round, since finished work
    // can post more work.
    void settle()
    {
        for (int i = 0; i < 20; ++i) {
            TestSupport::drainEvents();
            QTest::qWait(5);
        }
    }

private slots:
    void init()
    {
        m_fixture.emplace();
        m_dir.emplace();
        m_queued.clear();
        m_registered = true;
        await(context().identityStore().init());
        // Read after the identity store has been initialised; the expected sender and recipient
        // ids all come from here.
        m_self = context().identityStore().publicId();
        await(context().contactsStore().init());
        await(context().chatStore().init());
        // The folder is set before the photo store is initialised, so that the store works in the
        // temporary directory from the start.
        photos().setDocumentsDirectory(m_dir->path());
        await(photos().init());
        m_service = std::make_unique<ProfilePhotoSyncService>(context().standInCalls(), context().preferences(), context().identityStore(),
                                                              context().chatStore(), context().contactsStore(), photos());
        // The first link records the message and reports success, as an outbox that took it would.
        // The closure must live as long as the coroutine it starts, because the coroutine reaches
        // this object through it.
        m_service->setLinks({[this](RelayMessage message) -> QCoro::Task<bool> {
                                 m_queued << message;
                                 co_return true;
                             },
                             [this] { return m_registered; }});
        // Ana is a saved contact with a direct chat; Ben has a chat but is no
        // saved contact; Cy is saved without a chat; and a group.
        await(context().contactsStore().addContact(NormalizedId("ana"), QStringLiteral("Ana")));
        await(context().contactsStore().addContact(NormalizedId("cy"), QStringLiteral("Cy")));
        QVERIFY(await(context().chatStore().createChatForContact(NormalizedId("ana"), QStringLiteral("Ana"))));
        QVERIFY(await(context().chatStore().createChatForContact(NormalizedId("ben"), QStringLiteral("Ben"))));
        // Only Ana meets both conditions, a saved contact and a direct chat, so the expected lists
        // below name her alone.
        QVERIFY(await(context().chatStore().createChat(QStringLiteral("Group"))));
    }
    void cleanup()
    {
        // The service can be missing if init stopped early. It is drained first because unfinished
        // work still uses the stores and m_queued; after that things go in the reverse order of
        // their creation.
        if (m_service)
            await(m_service->suspendAndDrain());
        m_service.reset();
        m_dir.reset();
        m_fixture.reset();
    }

    // Each direct chat with a saved contact gets one photo message per own
    // revision and one request per start; the first revision is made on
    // demand; the gate lets only the current announcement out.
    void passesAnnounceEachRevision()
    {
        // Zero stands for no revision made yet; the start has to raise it to at least 1.
        QCOMPARE(photos().ownRevision().value(), 0);
        startAndSettle();
        const qint64 first = photos().ownRevision().value();
        QVERIFY(first >= 1);
        // The announcement comes before the request. It ends in "-" because no own photo has been
        // set.
        QCOMPARE(queued(), QStringList({"profile_photo ana r" + QString::number(first) + " -", "profile_photo_request ana"}));
        const RelayMessage announced = m_queued.first();
        QVERIFY(announced.messageId.startsWith(QLatin1String("profile_")));
        QCOMPARE(announced.senderId, m_self);
        QVERIFY(service().permitsOutgoing(announced));

        // An own photo: a new revision, sent with the photo, once.
        const QString source = m_dir->filePath(QStringLiteral("me.png"));
        QImage image(64, 48, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        QVERIFY(image.save(source));
        // Copied into the same folder the photo store was given in init.
        const std::optional<QString> own = await(copyProfilePhotoToAppStorage(source, m_dir->path()));
        QVERIFY(own);
        m_queued.clear();
        // Nobody calls the service here: the changed avatar path alone has to bring about the new
        // revision and its message.
        await(context().identityStore().setAvatarPath(own));
        settle();
        const qint64 second = photos().ownRevision().value();
        QVERIFY(second > first);
        // The request is missing on purpose, as it goes out once per start and not with each
        // revision.
        QCOMPARE(queued(), QStringList{"profile_photo ana r" + QString::number(second) + " photo"});
        // The earlier announcement names an older revision, so it is held back even though it was
        // valid when it was queued.
        QVERIFY(!service().permitsOutgoing(announced));
        QVERIFY(service().permitsOutgoing(m_queued.first()));
        // The photo travels as base64 of the normalized JPEG, hence 256 x 256 although the source
        // was 64 x 48.
        const QByteArray sent = Bytes::fromBase64NonSecret(*m_queued.first().as<RelayProfilePhotoPayload>()->photoB64);
        QCOMPARE(QImage::fromData(sent).size(), QSize(256, 256));

        // Sharing off: a newer revision without the photo; the photo
        // message still queued may not leave.
        const RelayMessage withPhoto = m_queued.first();
        m_queued.clear();
        await(photos().setSharingEnabled(false));
        settle();
        QCOMPARE(queued(), QStringList{"profile_photo ana r" + QString::number(photos().ownRevision().value()) + " -"});
        QVERIFY(!service().permitsOutgoing(withPhoto));
        QVERIFY(service().permitsOutgoing(m_queued.first()));

        // After a stop everything is sent again.
        await(service().suspendAndDrain());
        m_queued.clear();
        startAndSettle();
        // One announcement and one request. The revision has not changed since the last
        // announcement, so stopping must have cleared what was noted as sent.
        QCOMPARE(queued().size(), 2);
    }

    // Not registered yet: nothing is sent or recorded; the next pass sends.
    void waitsForTheRegistration()
    {
        m_registered = false;
        startAndSettle();
        QVERIFY(m_queued.isEmpty());
        m_registered = true;
        // Nothing tells the service that m_registered has changed, so a new pass is asked for. Had
        // the first pass noted its messages as sent, this one would queue none.
        service().refresh();
        settle();
        QCOMPARE(queued().size(), 2);
    }

    void gate_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("permitted");
        QTest::newRow("the request") << "" << true;
        QTest::newRow("no such chat") << "chat" << false;
        QTest::newRow("another recipient") << "recipient" << false;
        QTest::newRow("another sender") << "sender" << false;
        QTest::newRow("not a saved contact") << "ben" << false;
        // The gate judges photo messages and requests only; a text passes even with a chat that
        // does not exist.
        QTest::newRow("a text message") << "text" << true;
    }
    void gate()
    {
        QFETCH(QString, change);
        QFETCH(bool, permitted);
        // Starts from a request that is permitted and spoils it for the given row. The service is
        // not started here, so the gate has to answer without init.
        RelayMessage message;
        message.messageId = QStringLiteral("profile_x");
        message.chatId = ChatStore::directChatIdForContact(NormalizedId("ana"));
        message.senderId = m_self;
        message.directPeerId = QStringLiteral("ana");
        message.payload = RelayProfilePhotoRequestPayload{};
        // Cy is a saved contact, so the recipient row fails because the recipient does not belong
        // to the chat and not because he is unknown.
        if (change == QLatin1String("chat"))
            message.chatId = QStringLiteral("direct:nobody");
        else if (change == QLatin1String("recipient"))
            message.directPeerId = QStringLiteral("cy");
        else if (change == QLatin1String("sender"))
            message.senderId = QStringLiteral("someone");
        else if (change == QLatin1String("text"))
        {
            message.chatId = QStringLiteral("direct:nobody");
            message.payload = RelayTextPayload{};
        }
        // Chat and recipient agree and the chat exists, which leaves the missing contact entry as
        // the reason for refusal.
        if (change == QLatin1String("ben")) {
            message.chatId = ChatStore::directChatIdForContact(NormalizedId("ben"));
            message.directPeerId = QStringLiteral("ben");
        }
        QCOMPARE(service().permitsOutgoing(message), permitted);
    }

    void receiveRefuses_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("device 0") << "device";
        QTest::newRow("not a saved contact") << "ben";
        QTest::newRow("from the own id") << "self";
        QTest::newRow("addressed to another") << "recipient";
        QTest::newRow("with a body") << "body";
        QTest::newRow("sender is not the source") << "sender";
    }
    void receiveRefuses()
    {
        QFETCH(QString, change);
        // Started first, because a stopped service refuses requests anyway and would hide the rule
        // under test.
        startAndSettle();
        m_queued.clear();
        // Both kinds, the photo and the request, have to obey the same rules. In the own id row
        // sender and source are changed together, so that a mismatch between them is not what
        // refuses the message.
        for (const bool request : {false, true}) {
            QString from = change == QLatin1String("ben") ? QStringLiteral("ben") : QStringLiteral("ana");
            RelayMessage message = incoming(from, request);
            qint64 device = 1;
            if (change == QLatin1String("device"))
                device = 0;
            else if (change == QLatin1String("self"))
                message.senderId = from = m_self;
            else if (change == QLatin1String("recipient"))
                message.directPeerId = QStringLiteral("cy");
            else if (change == QLatin1String("body"))
                message.body = QStringLiteral("hello");
            else if (change == QLatin1String("sender"))
                message.senderId = QStringLiteral("cy");
            QVERIFY(!await(service().receive(message, m_self, from, device)));
        }
        // A refused message leaves no trace: no photo is stored for Ana and no answer is queued.
        QCOMPARE(photos().photoFor(QStringLiteral("ana")), std::nullopt);
        QVERIFY(m_queued.isEmpty());
    }

    // A photo from a saved contact is taken when newer; a request is
    // answered at most once in 30 seconds per device and own revision.
    void receivesPhotosAndAnswersRequests()
    {
        QImage image(30, 30, QImage::Format_RGB32);
        image.fill(Qt::yellow);
        RelayMessage photo = incoming(QStringLiteral("ana"), false);
        // Made as a sender would make it: encoded, normalized and turned into base64, here with
        // revision 4.
        photo.payload = RelayProfilePhotoPayload{Bytes::toBase64NonSecret(ProfilePhotoCodec::normalize(
                                                     [&image] {
                                                         QByteArray bytes;
                                                         QBuffer buffer(&bytes);
                                                         buffer.open(QIODevice::WriteOnly);
                                                         image.save(&buffer, "png");
                                                         return bytes;
                                                     }())),
                                                 4};
        QVERIFY(await(service().receive(photo, m_self, QStringLiteral("ana"), 2)));
        QVERIFY(photos().photoFor(QStringLiteral("ana"))->sharedPath->contains(QLatin1String("contact-shared-")));
        // The same revision 4 again is not newer, so it is not taken a second time.
        QVERIFY(!await(service().receive(photo, m_self, QStringLiteral("ana"), 2)));
        RelayMessage broken = photo;
        // Revision 5 would be new enough, so the refusal comes from the text that does not decode.
        broken.payload = RelayProfilePhotoPayload{QStringLiteral("not base64!"), 5};
        QVERIFY(!await(service().receive(broken, m_self, QStringLiteral("ana"), 2)));

        const RelayMessage request = incoming(QStringLiteral("ana"), true);
        // Stopped: no answer.
        QVERIFY(!await(service().receive(request, m_self, QStringLiteral("ana"), 2)));
        startAndSettle();
        m_queued.clear();
        QVERIFY(await(service().receive(request, m_self, QStringLiteral("ana"), 2)));
        QCOMPARE(queued().size(), 1);
        QVERIFY(queued().first().startsWith(QLatin1String("profile_photo ana r")));
        QVERIFY(!await(service().receive(request, m_self, QStringLiteral("ana"), 2)));
        // Device 3 gets its answer although device 2 was just served, since the limit is kept per
        // device.
        QVERIFY(await(service().receive(request, m_self, QStringLiteral("ana"), 3)));
        // One millisecond past the 30 seconds, on the fixture's clock and without waiting. The
        // answer that follows opens a new period, so the next request is refused again.
        m_fixture->clock.advance(30001);
        QVERIFY(await(service().receive(request, m_self, QStringLiteral("ana"), 2)));
        QVERIFY(!await(service().receive(request, m_self, QStringLiteral("ana"), 2)));
        // A new own revision is answered at once.
        await(photos().markOwnPhotoChanged());
        settle();
        // Removes the announcement that the new revision caused, leaving just the answer to count.
        // The clock has not moved since device 2 was last answered, so the new revision is what
        // lifts the limit.
        m_queued.clear();
        QVERIFY(await(service().receive(request, m_self, QStringLiteral("ana"), 2)));
        QCOMPARE(m_queued.size(), 1);
    }
};

QTEST_MAIN(TstProfilePhotoSync)
#include "tst_profile_photo_sync.moc"
