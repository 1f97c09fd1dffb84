#pragma once

#include "core/async/completer.h"
#include "platform/device_authentication.h"

#include <QStringList>
#include <optional>

// A device authentication that answers as told, for tests and the devtool's
// screen runs: whether the device is supported, and whether a verification
// is verified, declined or fails. Answers can be held back until release().
class ScriptedDeviceAuthentication : public DeviceAuthentication
{
public:
    enum class Answer { Verified, Declined, Failed };

    bool supported = true;
    bool biometrics = true;
    // The availability queries fail.
    bool queriesFail = false;
    Answer answer = Answer::Verified;
    // Verifications wait for release().
    bool holdAnswers = false;

    int verificationCount() const { return int(m_reasons.size()); }
    const QStringList &reasons() const { return m_reasons; }
    std::optional<DeviceAuthenticationOptions> lastOptions() const { return m_lastOptions; }
    QWidget *lastWindow() const { return m_lastWindow; }
    bool waiting() const { return m_waiting > 0; }
    // Lets every held verification answer.
    void release();

    QCoro::Task<bool> isDeviceSupported() override;
    QCoro::Task<bool> canCheckBiometrics() override;
    QCoro::Task<DeviceAuthenticationResult> authenticate(QString reason, DeviceAuthenticationOptions options,
                                                         QWidget *window) override;

    static std::optional<Answer> answerFromText(const QString &text);

private:
    QStringList m_reasons;
    std::optional<DeviceAuthenticationOptions> m_lastOptions;
    QWidget *m_lastWindow = nullptr;
    int m_waiting = 0;
    std::shared_ptr<Completer<void>> m_gate;
};
