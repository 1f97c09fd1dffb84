#include "core/chat/conversation_connection_state.h"
#include "main/app_context.h"
#include "support/test_context.h"

#include <QtTest>

using Phase = ConversationConnectionPhase;
Q_DECLARE_METATYPE(ConversationConnectionPhase)

namespace {

ConversationConnectionState &connectionState()
{
    return TestSupport::context().conversationConnectionState();
}

} // namespace

class TstConversationConnectionState : public QObject
{
    Q_OBJECT

private slots:
    void init() { TestSupport::resetContext(); }

    // Each row: the phase before, the operation, the phase after and whether
    // the listeners heard about it.
    void operations_data()
    {
        QTest::addColumn<Phase>("from");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<Phase>("to");
        QTest::addColumn<int>("notified");
        QTest::newRow("begin from inactive") << Phase::inactive << "begin" << Phase::connecting << 1;
        QTest::newRow("begin while connecting") << Phase::connecting << "begin" << Phase::connecting << 0;
        QTest::newRow("begin while connected") << Phase::connected << "begin" << Phase::connected << 0;
        QTest::newRow("begin keeps needsAttention") << Phase::needsAttention << "begin" << Phase::needsAttention << 0;
        QTest::newRow("begin keeps interrupted") << Phase::interrupted << "begin" << Phase::interrupted << 0;
        QTest::newRow("connected") << Phase::reconnecting << "connected" << Phase::connected << 1;
        QTest::newRow("connected twice") << Phase::connected << "connected" << Phase::connected << 0;
        QTest::newRow("reconnecting") << Phase::connected << "reconnecting" << Phase::reconnecting << 1;
        QTest::newRow("interrupted") << Phase::reconnecting << "interrupted" << Phase::interrupted << 1;
        QTest::newRow("needsAttention") << Phase::connecting << "needsAttention" << Phase::needsAttention << 1;
        QTest::newRow("pause from needsAttention") << Phase::needsAttention << "pause" << Phase::inactive << 1;
        QTest::newRow("pause while inactive") << Phase::inactive << "pause" << Phase::inactive << 0;
    }
    void operations()
    {
        QFETCH(Phase, from);
        QFETCH(QString, operation);
        QFETCH(Phase, to);
        QFETCH(int, notified);
        ConversationConnectionState &state = connectionState();
        auto &phase = state.phase();
        phase.setValue(from);
        int heard = 0;
        const int id = phase.addListener([&] { ++heard; });
        const std::map<QString, void (ConversationConnectionState::*)()> operations{
            {"begin", &ConversationConnectionState::begin},
            {"connected", &ConversationConnectionState::connected},
            {"reconnecting", &ConversationConnectionState::reconnecting},
            {"interrupted", &ConversationConnectionState::interrupted},
            {"needsAttention", &ConversationConnectionState::needsAttention},
            {"pause", &ConversationConnectionState::pause},
        };
        (state.*operations.at(operation))();
        phase.removeListener(id);
        QCOMPARE(phase.value(), to);
        QCOMPARE(heard, notified);
    }

    void aPassAfterAHaltStartsOverFromInactive()
    {
        ConversationConnectionState &state = connectionState();
        state.needsAttention();
        state.begin();
        QCOMPARE(state.phase().value(), Phase::needsAttention);
        state.pause();
        state.begin();
        QCOMPARE(state.phase().value(), Phase::connecting);
    }
};

QTEST_GUILESS_MAIN(TstConversationConnectionState)
#include "tst_conversation_connection_state.moc"
