#pragma once

#include "support/stand_in_harness.h"
#include "support/test_support.h"

#include <QObject>
#include <QtTest>
#include <memory>

namespace TestSupport {

// The base of a test program that drives a devtool profile against the relay
// stand-in: every test starts with an empty relay and a fresh profile
// (`m_home`, run with devtool()); a test makes more profiles as it needs.
// Without a network namespace of its own every test is skipped.
class RelayProfileTest : public QObject
{
    Q_OBJECT

protected:
    std::pair<int, Json> devtool(const QStringList &args, const QByteArray &input = {})
    {
        return m_home->run(args, input);
    }

    StandInHarness m_harness;
    std::unique_ptr<DevtoolHome> m_home;

private slots:
    void initTestCase()
    {
        STAND_IN_PREPARE(m_harness);
    }
    void init()
    {
        m_home = std::make_unique<DevtoolHome>();
        STAND_IN_VERIFY(m_harness.startRelay());
    }
    void cleanup()
    {
        m_harness.stopRelay();
        m_home.reset();
    }
};

} // namespace TestSupport
