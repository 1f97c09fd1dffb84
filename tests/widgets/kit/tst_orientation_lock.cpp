/*
 * Drives an OrientationLock whose platform call is replaced by a coroutine that records the
 * requested orientations. Pushing or popping changes the lock's stack and then hands the resulting
 * set to that coroutine; the tests compare the recorded strings and the stack.
 * OrientationLockScope ties a push to a widget's construction and a pop to its destruction, so a
 * lock has to outlive its scopes.
 */
#include "widgets/kit/orientation_lock.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;

namespace {

// Keeps the order of the set, so the strings compared below check the order as well as the
// content.
QString describe(const DeviceOrientations &set)
{
    QStringList names;
    for (const DeviceOrientation orientation : set) {
        switch (orientation) {
        case DeviceOrientation::PortraitUp:
            names << QStringLiteral("portraitUp");
            break;
        case DeviceOrientation::PortraitDown:
            names << QStringLiteral("portraitDown");
            break;
        case DeviceOrientation::LandscapeLeft:
            names << QStringLiteral("landscapeLeft");
            break;
        case DeviceOrientation::LandscapeRight:
            names << QStringLiteral("landscapeRight");
            break;
        }
    }
    return names.join(u',');
}

const DeviceOrientations kPortrait{DeviceOrientation::PortraitUp};
const DeviceOrientations kConversation{DeviceOrientation::PortraitUp, DeviceOrientation::LandscapeLeft,
                                       DeviceOrientation::LandscapeRight};

} // namespace

// The orientation stack and its scopes, with a platform that records what it
// is handed (and can refuse it).
class TstOrientationLock : public QObject
{
    Q_OBJECT

    QStringList m_applied;
    // Read at every platform call, so a test can set it before or after it builds the lock.
    bool m_refuse = false;

    // Captures this object, so the records of all locks in a test end up in the same m_applied.
    OrientationLock::Apply recorder()
    {
        return [this](DeviceOrientations set) -> QCoro::Task<void> {
            // Recorded before the refusal, so a failed call is counted too.
            m_applied << describe(set);
            if (m_refuse)
                throw std::runtime_error("refused");
            // Makes the lambda a coroutine, which puts the exception above into the returned task
            // instead of throwing it at the caller.
            co_return;
        };
    }

private slots:
    void init()
    {
        m_applied.clear();
        m_refuse = false;
    }

    void pushAndPop()
    {
        OrientationLock lock(recorder());
        // Popping an empty stack is allowed: the depth stays 0 and the platform is still given
        // portraitUp.
        await(lock.pop());
        QCOMPARE(m_applied, QStringList{"portraitUp"});
        QCOMPARE(lock.depth(), 0);

        await(lock.push(kPortrait));
        await(lock.push(kConversation));
        QCOMPARE(lock.depth(), 2);
        await(lock.pop());
        await(lock.pop());
        // In order: the pop on the empty stack, the two pushes, the pop that brings back
        // kPortrait, and the last pop, which falls back to portraitUp because nothing is left.
        QCOMPARE(m_applied, QStringList({"portraitUp", "portraitUp", "portraitUp,landscapeLeft,landscapeRight",
                                         "portraitUp", "portraitUp"}));
        QCOMPARE(lock.depth(), 0);
    }

    void stackChangesBeforePlatformAnswers()
    {
        // The platform answers later; the stack follows the calls at once.
        std::vector<std::shared_ptr<Completer<void>>> pending;
        OrientationLock lock([&pending](DeviceOrientations) -> QCoro::Task<void> {
            // Shared between the vector and the suspended coroutine, so the gate lives as long as
            // either needs it.
            auto gate = std::make_shared<Completer<void>>();
            pending.push_back(gate);
            co_await gate->future();
        });
        auto first = lock.push(kPortrait);
        auto second = lock.push(kConversation);
        // No gate has been completed yet, so the depth of 2 cannot come from an answer of the
        // platform.
        QCOMPARE(lock.depth(), 2);
        QCOMPARE(lock.stack().last(), kConversation);
        for (const auto &gate : pending)
            gate->complete();
        await(std::move(first));
        await(std::move(second));
    }

    void failuresIgnored()
    {
        m_refuse = true;
        OrientationLock lock(recorder());
        // The platform's exception must not reach whoever awaits push() or pop(); the two records
        // show that it was asked both times.
        QCOMPARE(TestSupport::failureOf(lock.push(kPortrait)), QString());
        QCOMPARE(TestSupport::failureOf(lock.pop()), QString());
        QCOMPARE(m_applied.size(), 2);
    }

    void scopes()
    {
        OrientationLock lock(recorder());
        {
            OrientationLockScope outer(lock, kPortrait, new QWidget);
            QCOMPARE(outer.child()->parentWidget(), &outer);
            {
                OrientationLockScope inner(lock, kConversation, new QWidget);
                // The scope cannot be awaited, so events are run before the record is read.
                TestSupport::drainEvents();
                QCOMPARE(m_applied.last(), describe(kConversation));
                QCOMPARE(lock.depth(), 2);
            }
            TestSupport::drainEvents();
            QCOMPARE(m_applied.last(), QStringLiteral("portraitUp"));
            QCOMPARE(lock.depth(), 1);
        }
        // Read without draining: the scope's destructor changes the stack itself, and only the
        // platform call may come later.
        QCOMPARE(lock.depth(), 0);
    }

    void scopesRemovedOutOfOrderPopMostRecent()
    {
        OrientationLock lock(recorder());
        // Created with new so that the older scope can be deleted first, which automatic variables
        // would not allow. A scope without a child is accepted.
        auto *first = new OrientationLockScope(lock, kConversation, nullptr);
        auto *second = new OrientationLockScope(lock, kPortrait, nullptr);
        delete first;
        // The most recent set went, not the first scope's own.
        QCOMPARE(lock.stack(), QList<DeviceOrientations>{kConversation});
        TestSupport::drainEvents();
        QCOMPARE(m_applied.last(), describe(kConversation));
        // The remaining scope pops the set that the first one had pushed, so the pushes and pops
        // still balance at 0.
        delete second;
        QCOMPARE(lock.depth(), 0);
    }
};

QTEST_MAIN(TstOrientationLock)
#include "tst_orientation_lock.moc"
