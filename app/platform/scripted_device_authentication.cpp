/*
 * Answers availability queries and verifications from public settings that a test can change
 * between calls. A verification is recorded first, then may wait on a gate shared by the held ones
 * until release() completes it. The answer is read only after that wait, so changing it meanwhile
 * decides the held calls too.
 */
#include "platform/scripted_device_authentication.h"

#include "core/errors.h"

void ScriptedDeviceAuthentication::release()
{
    holdAnswers = false;
    // The gate is taken out before it completes, so holding again later starts with a fresh one.
    if (const auto gate = std::exchange(m_gate, nullptr))
        gate->complete();
}

QCoro::Task<bool> ScriptedDeviceAuthentication::isDeviceSupported()
{
    if (queriesFail)
        throw StateError(QStringLiteral("Device authentication could not be queried."));
    co_return supported;
}

QCoro::Task<bool> ScriptedDeviceAuthentication::canCheckBiometrics()
{
    if (queriesFail)
        throw StateError(QStringLiteral("Device authentication could not be queried."));
    co_return biometrics;
}

QCoro::Task<DeviceAuthenticationResult> ScriptedDeviceAuthentication::authenticate(QString reason,
                                                                                   DeviceAuthenticationOptions options,
                                                                                   QWidget *window)
{
    m_reasons.append(reason);
    m_lastOptions = options;
    m_lastWindow = window;
    if (holdAnswers) {
        if (!m_gate)
            m_gate = std::make_shared<Completer<void>>();
        SharedFuture<void> future = m_gate->future();
        ++m_waiting;
        co_await future;
        // Touches the object after the wait, so the object must outlive each held verification.
        --m_waiting;
    }
    switch (answer) {
    case Answer::Verified:
        co_return DeviceAuthenticationResult::Verified;
    case Answer::Declined:
        co_return DeviceAuthenticationResult::Declined;
    case Answer::Failed:
        break;
    }
    throw StateError(QStringLiteral("The verification failed."));
}

// Matches the exact lower-case words; other text gives none.
std::optional<ScriptedDeviceAuthentication::Answer> ScriptedDeviceAuthentication::answerFromText(const QString &text)
{
    if (text == QStringLiteral("verified"))
        return Answer::Verified;
    if (text == QStringLiteral("declined"))
        return Answer::Declined;
    if (text == QStringLiteral("failed"))
        return Answer::Failed;
    return std::nullopt;
}
