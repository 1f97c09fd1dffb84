#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "state/message_store.h"
#include "support/message_store_fixture.h"
#include "support/test_context.h"

#include <QtTest>

using TestSupport::await;

// The context's close as the program quits: what it leaves stored.
class TstAppContextClose : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A message added just before the quit, its write still on its way
    // (held here), and no send begun: the close ends only once the history
    // holds it.
    void aMessageAddedJustBeforeTheCloseIsStored()
    {
        MessageStoreFixture f;
        f.init();
        AppContext &context = TestSupport::context();
        await(context.identityStore().init());
        const QString self = context.identityStore().identity().userId;
        Completer<void> write = f.holdNextWrite();
        Async::startLogged(
            [](MessageStore &messages, QString self) -> QCoro::Task<void> {
                co_await messages.addMessage(QStringLiteral("c"), self, QStringLiteral("Running late"));
            }(context.messageStore(), self),
            QStringLiteral("Test"), QStringLiteral("add"));
        TestSupport::drainEvents();
        QCOMPARE(context.messageStore().getMessagesForChat(QStringLiteral("c")).size(), 1);

        auto closed = std::make_shared<bool>(false);
        Async::startLogged(
            [](AppContext &context, std::shared_ptr<bool> closed) -> QCoro::Task<void> {
                co_await context.close();
                *closed = true;
            }(context, closed),
            QStringLiteral("Test"), QStringLiteral("close"));
        TestSupport::drainEvents();
        QVERIFY(!*closed);

        write.complete();
        QTRY_VERIFY(*closed);
        const std::optional<QString> stored = f.stored();
        QVERIFY(stored);
        QVERIFY(stored->contains(QStringLiteral("Running late")));
    }
};

QTEST_GUILESS_MAIN(TstAppContextClose)
#include "tst_app_context_close.moc"
