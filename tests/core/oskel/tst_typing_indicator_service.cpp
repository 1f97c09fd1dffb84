/*
 * Drives TypingIndicatorService against a scripted backend and a fake clock, to fix when it probes
 * the relay, polls, announces typing and closes its lease. Fixture, backend and service are built
 * anew for each test; tests that need a working session then call startReady, and run moves time
 * on while the event loop delivers what falls due. The backend logs its calls with their clock
 * time, so order and timing can be compared exactly. The last test leaves the service aside and
 * checks how the setting's store behaves when a save fails.
 */
#include "support/chat_list_fixture.h"

#include "core/oskel/typing_indicator_service.h"
#include "state/security_store.h"
#include "state/typing_indicators_store.h"

#include <QtTest>

using TestSupport::await;

namespace {

// Reads the shared clock that the fixture's fake one drives, so recorded times move only when a
// test advances it.
qint64 elapsed()
{
    return Clock::instance().elapsedMillis();
}

// The relay, engine and transport as the service sees them, recording what
// reaches them and when (ms on the clock).
class FakeTypingBackend : public TypingIndicatorBackend
{
public:
    struct Sent
    {
        qint64 atMs;
        bool active;
    };

    std::optional<OskelAddress> address = OskelAddress{QStringLiteral("me"), 1};
    QString mailbox = QStringLiteral("mbx-me");
    // The answer to supported(). With false the service must neither poll nor send.
    bool capable = true;
    int probes = 0;
    QStringList events;           // "poll <chat> @ms", "close <mailbox> @ms"
    QList<Sent> sent;
    QList<EphemeralPoll> replies; // the next polls' answers; else an empty poll
    std::map<QString, RelayMessage> plaintexts; // by envelope id
    std::optional<Completer<void>> pollGate;    // holds every poll while set

    std::optional<OskelAddress> localAddress() override { return address; }
    QString deviceMailboxId() override { return mailbox; }
    // The event is logged before the gate, so a held poll already shows in the list. isCurrent is
    // asked after the gate, because the chat may have changed during the wait; the answer is then
    // nullopt and no scripted reply is used up.
    QCoro::Task<std::optional<EphemeralPoll>> poll(QString mailboxId, ChatThreadPtr chat, IsCurrent isCurrent) override
    {
        events.append(QStringLiteral("poll %1 @%2").arg(chat->id()).arg(elapsed()));
        Q_UNUSED(mailboxId);
        if (pollGate)
            co_await pollGate->future();
        if (!isCurrent())
            co_return std::nullopt;
        if (!replies.isEmpty())
            co_return replies.takeFirst();
        co_return EphemeralPoll{{}, Timestamp::now().millis()};
    }
    QCoro::Task<std::optional<RelayMessage>> decrypt(OskelAddress, OskelInboundEnvelope envelope) override
    {
        // The ciphertext is ignored and the envelope id alone picks the plaintext. An id without
        // an entry acts as an envelope that cannot be decrypted.
        const auto it = plaintexts.find(envelope.envelopeId);
        if (it == plaintexts.end())
            throw StateError(QStringLiteral("no session"));
        co_return it->second;
    }
    QCoro::Task<bool> send(RelayMessage message, IsCurrent isCurrent) override
    {
        // A send that is no longer current is refused and leaves no record, so the sent list holds
        // only accepted announcements.
        if (!isCurrent())
            co_return false;
        sent.append(Sent{elapsed(), message.as<RelayTypingPayload>() && message.as<RelayTypingPayload>()->active});
        co_return true;
    }
    QCoro::Task<bool> supported() override
    {
        ++probes;
        co_return capable;
    }
    QCoro::Task<void> closeLease(QString mailboxId) override
    {
        events.append(QStringLiteral("close %1 @%2").arg(mailboxId).arg(elapsed()));
        co_return;
    }

    // Counts by prefix, since polls and lease closings share one list to keep their relative
    // order.
    int polls() const
    {
        int count = 0;
        for (const QString &event : events)
            count += event.startsWith(QLatin1String("poll")) ? 1 : 0;
        return count;
    }
};

// The chat id is the one the sender's side uses, naming the receiver. The service has to map it to
// the local chat with that sender, as the polling test checks.
RelayMessage typingFrom(const QString &sender, bool active)
{
    RelayMessage message;
    message.messageId = QStringLiteral("t");
    message.chatId = QStringLiteral("direct:me");
    message.senderId = sender;
    message.directPeerId = QStringLiteral("me");
    message.payload = RelayTypingPayload{active};
    return message;
}

// The timestamp is the relay's, from which the age of the typing signal is worked out. Without a
// group id the envelope belongs to a direct chat.
EphemeralEnvelope envelopeFrom(const QString &id, const QString &user, qint64 serverTimestampMs,
                               std::optional<QString> groupId = std::nullopt)
{
    OskelInboundEnvelope envelope;
    envelope.envelopeId = id;
    envelope.source = OskelAddress{user, 2};
    envelope.ciphertext = OskelCiphertext{QStringLiteral("whisper"), QStringLiteral("AQID")};
    envelope.serverTimestampMs = serverTimestampMs;
    return EphemeralEnvelope{envelope, std::move(groupId)};
}

} // namespace

class TestTypingIndicatorService : public QObject
{
    Q_OBJECT

    std::optional<ChatListFixture> m_fixture;
    // Built after the fixture and destroyed before it; the service, which is given this backend,
    // lives inside that span.
    std::optional<FakeTypingBackend> m_backend;
    std::unique_ptr<TypingIndicatorService> m_service;
    QString m_chat;

    FakeClock &clock() { return m_fixture->clock; }
    AppContext &context() { return ChatListFixture::context(); }
    TypingIndicatorService &service() { return *m_service; }
    FakeTypingBackend &backend() { return *m_backend; }

    // Moves the clock on in 50 ms steps, letting the loop run after each.
    void run(qint64 milliseconds)
    {
        for (qint64 done = 0; done < milliseconds; done += 50) {
            clock().advance(50);
            for (int i = 0; i < 10; ++i)
                QCoreApplication::processEvents();
        }
    }
    // Lets work that is already due finish without moving the clock. Several rounds are needed
    // because one resumed coroutine can queue the next.
    void settle()
    {
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
    }
    // Setting on, unlocked, in the foreground, the direct chat open, and the
    // first poll done.
    void startReady()
    {
        await(context().typingIndicatorsStore().setEnabled(true));
        service().init();
        service().setActiveChat(m_chat);
        settle();
        QCOMPARE(service().availability().value(), TypingAvailability::available);
        QVERIFY(service().isReady());
    }

private slots:
    // QtTest calls this before each test. The fixture comes first because the context, stores and
    // clock depend on it, and the service last because it is given all of them. The typing setting
    // is loaded but still off.
    void init()
    {
        m_fixture.emplace();
        m_chat = ChatListFixture::direct(QStringLiteral("alice"), QStringLiteral("Alice"));
        ChatListFixture::group(QStringLiteral("g1"), QStringLiteral("Group"));
        context().securityStore().lockedNotifier().setValue(false);
        await(context().typingIndicatorsStore().init());
        m_backend.emplace();
        m_service = std::make_unique<TypingIndicatorService>(context().typingIndicatorsStore(), context().securityStore(),
                                                             context().chatStore(), context().appLifecycle(), *m_backend);
    }
    void cleanup()
    {
        // The reverse of the building order, so the service goes while the backend and the stores
        // it was given still exist.
        m_service.reset();
        m_backend.reset();
        m_fixture.reset();
    }

    void keystrokesAnnounceEveryThreeSecondsThenOneStop()
    {
        startReady();
        const qint64 start = elapsed();
        // Keys fall at 0, 1, and so on up to 7 s, and the clock ends at 14 s. Typing is announced
        // at 0, 3 and 6 s; the stop follows 4 s after the last key, at 11 s.
        for (int key = 0; key < 8; ++key) {
            service().updateLocalTyping(m_chat, true);
            run(1000);
        }
        run(6000);
        QList<std::pair<qint64, bool>> sent;
        for (const auto &s : backend().sent)
            sent.append({s.atMs - start, s.active});
        QCOMPARE(sent, (QList<std::pair<qint64, bool>>{{0, true}, {3000, true}, {6000, true}, {11000, false}}));
        // Polling every 2 s meanwhile.
        QCOMPARE(backend().events.first(), QStringLiteral("poll %1 @0").arg(m_chat));
        // One poll at the start and one every 2 s up to 14 s gives 1 + 7 = 8.
        QCOMPARE(backend().polls(), 1 + 14 / 2);
        QCOMPARE(backend().probes, 1);
    }

    void clearingTheComposerStopsOnlyAnnouncedTyping()
    {
        startReady();
        // Nothing has been announced yet, so neither call has anything to take back.
        service().updateLocalTyping(m_chat, false);
        service().stopTyping(m_chat);
        settle();
        QVERIFY(backend().sent.isEmpty());
        service().updateLocalTyping(m_chat, true);
        run(500);
        service().updateLocalTyping(m_chat, false);
        settle();
        QCOMPARE(backend().sent.size(), 2);
        QCOMPARE(backend().sent.at(1).active, false);
        QCOMPARE(backend().sent.at(1).atMs - backend().sent.at(0).atMs, 500);
        // Another chat's keystrokes are not this one's.
        service().updateLocalTyping(QStringLiteral("g1"), true);
        // Longer than the 4 s idle time, so a late stop for the other chat would show up as well.
        run(5000);
        QCOMPARE(backend().sent.size(), 2);
    }

    void nothingReachesTheRelayUnlessEligible_data()
    {
        QTest::addColumn<QString>("condition");
        // Each row takes away one condition and leaves the others in place. The setting is off
        // from the start, so this row merely skips turning it on.
        QTest::newRow("setting off") << "off";
        QTest::newRow("locked") << "locked";
        QTest::newRow("paused") << "paused";
        QTest::newRow("no chat open") << "no chat";
        QTest::newRow("chat unknown") << "unknown chat";
        QTest::newRow("no relay address") << "no address";
    }
    void nothingReachesTheRelayUnlessEligible()
    {
        QFETCH(QString, condition);
        if (condition != QLatin1String("off"))
            await(context().typingIndicatorsStore().setEnabled(true));
        if (condition == QLatin1String("locked"))
            context().securityStore().lockedNotifier().setValue(true);
        if (condition == QLatin1String("paused"))
            context().appLifecycle().report(AppLifecycleState::Paused);
        if (condition == QLatin1String("no address"))
            backend().address.reset();
        // The conditions are set up before this call, so the service is never eligible, not even
        // for a moment.
        service().init();
        if (condition != QLatin1String("no chat"))
            service().setActiveChat(condition == QLatin1String("unknown chat") ? QStringLiteral("nope") : m_chat);
        service().updateLocalTyping(m_chat, true);
        // Over two minutes, long enough for the once-a-minute probe to come round twice if it were
        // running.
        run(130000);
        service().updateLocalTyping(m_chat, true);
        settle();
        QCOMPARE(backend().events, QStringList());
        QCOMPARE(backend().probes, 0);
        QVERIFY(backend().sent.isEmpty());
        // With no probe made, the availability is still undecided rather than unavailable.
        QCOMPARE(service().availability().value(), TypingAvailability::checking);
        // Ends the paused state that one of the rows reported.
        context().appLifecycle().report(AppLifecycleState::Resumed);
    }

    void lockingStopsAndClosesTheLease()
    {
        startReady();
        service().updateLocalTyping(m_chat, true);
        run(1000);
        context().securityStore().lockedNotifier().setValue(true);
        settle();
        // The lease is closed at the moment of locking, not at the next poll, which would be due
        // at 2 s.
        QCOMPARE(backend().events.last(), QStringLiteral("close mbx-me @1000"));
        const int polls = backend().polls();
        service().updateLocalTyping(m_chat, true);
        run(20000);
        QCOMPARE(backend().polls(), polls);
        // Only the announcement from before the lock is there: locking sends no stop, and later
        // keystrokes send nothing.
        QCOMPARE(backend().sent.size(), 1);
    }

    void unavailableRelayIsAskedOncePerMinute()
    {
        backend().capable = false;
        await(context().typingIndicatorsStore().setEnabled(true));
        service().init();
        service().setActiveChat(m_chat);
        run(185000);
        QCOMPARE(service().availability().value(), TypingAvailability::unavailable);
        QCOMPARE(backend().probes, 4); // at 0, 60, 120 and 180 s
        QCOMPARE(backend().polls(), 0);
        service().updateLocalTyping(m_chat, true);
        QVERIFY(backend().sent.isEmpty());
        // The tile's forced probe finds it offered: polling starts at once.
        backend().capable = true;
        // The next regular probe would come at 240 s, so only the forced one at 185 s can find the
        // change.
        QVERIFY(await(service().refreshAvailability(true)));
        settle();
        QCOMPARE(backend().polls(), 1);
        run(2000);
        QCOMPARE(backend().polls(), 2);
    }

    void anotherChatClosesTheLeaseAfterTheRunningPoll()
    {
        startReady();
        // Set after the first poll has finished, so it is the second poll, due at 2 s, that gets
        // held.
        backend().pollGate.emplace();
        run(2000); // the next poll starts, and is held
        QCOMPARE(backend().events.size(), 2);
        service().setActiveChat(QStringLiteral("g1"));
        // Typing shown for the old chat goes at once, without waiting for the held poll.
        QVERIFY(service().state().typingByChat().value().isEmpty());
        run(1000);
        // The lease stays open while its poll runs.
        QCOMPARE(backend().events, (QStringList{QStringLiteral("poll %1 @0").arg(m_chat), QStringLiteral("poll %1 @2000").arg(m_chat)}));
        // The gate is copied and cleared before it is completed. Otherwise the poll for g1, which
        // starts as soon as the held one ends, would still find a gate set.
        Completer<void> gate = *backend().pollGate;
        backend().pollGate.reset();
        gate.complete();
        settle();
        // Both chats use the same mailbox, so the old lease must be closed before the new chat's
        // poll begins.
        QCOMPARE(backend().events.mid(2), (QStringList{QStringLiteral("close mbx-me @3000"), QStringLiteral("poll g1 @3000")}));
    }

    void polledTypingIsShownUntilItExpires()
    {
        startReady();
        const qint64 now = Timestamp::now().millis();
        const QString otherChat = QStringLiteral("g1");
        backend().plaintexts.emplace(QStringLiteral("e1"), typingFrom(QStringLiteral("alice"), true));
        backend().plaintexts.emplace(QStringLiteral("own"), typingFrom(QStringLiteral("me"), true));
        backend().plaintexts.emplace(QStringLiteral("grouped"), typingFrom(QStringLiteral("alice"), true));
        backend().plaintexts.emplace(QStringLiteral("old"), typingFrom(QStringLiteral("alice"), true));
        // Only e1 may be shown. The others are the user's own typing, a group envelope with a
        // direct chat's message, one already 8 s old, and one that cannot be decrypted. That
        // failure comes before e1, so it must not end the batch.
        backend().replies.append(EphemeralPoll{{envelopeFrom(QStringLiteral("own"), QStringLiteral("me"), now - 100),
                                                envelopeFrom(QStringLiteral("grouped"), QStringLiteral("alice"), now - 100, otherChat),
                                                envelopeFrom(QStringLiteral("old"), QStringLiteral("alice"), now - 8000),
                                                envelopeFrom(QStringLiteral("undecryptable"), QStringLiteral("alice"), now - 100),
                                                envelopeFrom(QStringLiteral("e1"), QStringLiteral("alice"), now - 1000)},
                                               now});
        run(2000);
        QCOMPARE(service().state().typingByChat().value(),
                 (TypingIndicatorState::TypingByChat{{m_chat, QSet<QString>{QStringLiteral("alice")}}}));
        // The relay's clock said 1 s at the poll: 7 s later the ticker drops it.
        run(6750);
        QVERIFY(!service().state().typingByChat().value().isEmpty());
        run(500);
        QVERIFY(service().state().typingByChat().value().isEmpty());
    }

    void suspensionDrainsAndResumesChecking()
    {
        startReady();
        service().updateLocalTyping(m_chat, true);
        await(service().suspendAndDrain());
        // The lease is already closed when the awaited call returns, with no further turn of the
        // loop.
        QCOMPARE(backend().events.last(), QStringLiteral("close mbx-me @0"));
        run(5000);
        QCOMPARE(backend().polls(), 1);
        service().resumeAfterDataMutation();
        QCOMPARE(service().availability().value(), TypingAvailability::checking);
        // Resuming forgets the open chat, so nothing is polled until setActiveChat is called
        // again.
        QVERIFY(!service().activeChatId());
        service().setActiveChat(m_chat);
        settle();
        // Only 5 s have passed since the first probe, so the second shows that suspension discards
        // the earlier answer.
        QCOMPARE(backend().probes, 2);
        QCOMPARE(backend().polls(), 2);
    }

    void settingSavesAndFailsAsReported()
    {
        TypingIndicatorsStore &store = context().typingIndicatorsStore();
        QVERIFY(!store.enabled());
        m_fixture->file->failWrites = true;
        QCOMPARE(TestSupport::failureOf(store.setEnabled(true)), QStringLiteral("Bad state: Could not save typing indicator preference."));
        // Turning on takes effect only once it is saved, so a failed write leaves the setting off.
        QVERIFY(!store.enabled());
        m_fixture->file->failWrites = false;
        await(store.setEnabled(true));
        QVERIFY(store.enabled());
        // Off takes effect before the save, even a failing one.
        m_fixture->file->failWrites = true;
        // The task is kept and not yet awaited, so that the next line sees the setting before the
        // outcome of the save is known.
        auto turningOff = store.setEnabled(false);
        QVERIFY(!store.enabled());
        QCOMPARE(TestSupport::failureOf(std::move(turningOff)), QStringLiteral("Bad state: Could not save typing indicator preference."));
        m_fixture->file->failWrites = false;
        // What was saved is what the next start reads.
        TypingIndicatorsStore again(context().preferences());
        await(again.init());
        // The failed save left the stored value at true, although the first store now says off in
        // memory.
        QVERIFY(again.enabled());
    }
};

QTEST_GUILESS_MAIN(TestTypingIndicatorService)
#include "tst_typing_indicator_service.moc"
