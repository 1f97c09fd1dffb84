#pragma once

#include "support/stand_in_harness.h"
#include "support/test_support.h"

namespace TestSupport {

// Alice and Bob as two devtool profiles registered with the harness's relay
// (each in a data root of its own), and, once they approved each other, the
// chat each of them has with the other. A step that fails logs the devtool's
// output and answers false.
struct TwoProfiles
{
    enum class Seed {
        // Registered only.
        None,
        // Also seeded with a display name ("Alice", "Bob") and no app lock,
        // as a program run against the profile needs.
        NamedWithoutAppLock,
    };

    DevtoolHome alice;
    DevtoolHome bob;
    Json aliceRegistration;
    Json bobRegistration;
    QString aliceId;
    QString bobId;
    QString chatAtAlice;
    QString chatAtBob;

    // Registers Alice, then Bob.
    [[nodiscard]] bool registerBoth(Seed seed = Seed::None);
    // Alice approves Bob as a contact, then Bob approves Alice.
    [[nodiscard]] bool approveEachOther();
};

} // namespace TestSupport
