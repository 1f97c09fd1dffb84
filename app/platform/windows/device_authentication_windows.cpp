/*
 * Asks Windows Hello whether it is available and has it verify the user, turning Windows Runtime
 * asynchronous operations into coroutines. Each request gets the verifier's activation factory,
 * starts an operation and passes it to one shared wait helper. That helper moves the result from
 * the completion callback to the event loop and resumes the caller there. Failed system calls
 * surface as StateError carrying the HRESULT.
 */
#include "platform/device_authentication.h"

#include "core/async/completer.h"
#include "core/errors.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QWidget>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <roapi.h>
#include <winstring.h>
#include <wrl/client.h>
#include <wrl/event.h>
#include <wrl/wrappers/corewrappers.h>
#include <windows.foundation.h>
#include <windows.security.credentials.ui.h>
#include <userconsentverifierinterop.h>

// Windows Hello through the user-consent verifier: the availability check,
// then a verification with the reason text, parented to the application's
// window. The verifier's asynchronous operations complete on a worker
// thread; their results are handed back to the event loop.

namespace {

using ABI::Windows::Foundation::AsyncStatus;
using ABI::Windows::Foundation::IAsyncOperation;
using ABI::Windows::Foundation::IAsyncOperationCompletedHandler;
using ABI::Windows::Security::Credentials::UI::IUserConsentVerifierStatics;
using ABI::Windows::Security::Credentials::UI::UserConsentVerificationResult;
using ABI::Windows::Security::Credentials::UI::UserConsentVerifierAvailability;
using Microsoft::WRL::ComPtr;
using Microsoft::WRL::Wrappers::HStringReference;

// The cast to 32 unsigned bits keeps a negative HRESULT from being sign-extended: E_FAIL prints as
// 80004005, not ffffffff80004005.
[[noreturn]] void fail(const char *what, HRESULT hr)
{
    throw StateError(QString::fromLatin1(what) + QStringLiteral(" failed (0x")
                     + QString::number(qulonglong(quint32(hr)), 16) + QStringLiteral(")."));
}

const wchar_t kVerifierClass[] = L"Windows.Security.Credentials.UI.UserConsentVerifier";

// Carries an operation's result or its error code from the callback to the waiting coroutine, so
// that the exception is thrown in the coroutine and not inside a COM callback.
template<typename Result>
struct Outcome
{
    bool ok = false;
    Result value{};
    HRESULT error = S_OK;
};

// Waits for `operation` on the event loop.
template<typename Result>
QCoro::Task<Result> awaitOperation(ComPtr<IAsyncOperation<Result>> operation, const char *what)
{
    // Shared by the coroutine, the callback and the queued call, so it lives until the last of
    // them is done.
    auto completer = std::make_shared<Completer<Outcome<Result>>>();
    auto handler = Microsoft::WRL::Callback<IAsyncOperationCompletedHandler<Result>>(
        [completer](IAsyncOperation<Result> *done, AsyncStatus status) -> HRESULT {
            Outcome<Result> outcome;
            if (status == AsyncStatus::Completed) {
                outcome.error = done->GetResults(&outcome.value);
                outcome.ok = SUCCEEDED(outcome.error);
            } else {
                // E_FAIL stands in when the operation gives no access to its own error code.
                outcome.error = E_FAIL;
                ComPtr<ABI::Windows::Foundation::IAsyncInfo> info;
                if (SUCCEEDED(done->QueryInterface(IID_PPV_ARGS(&info))))
                    info->get_ErrorCode(&outcome.error);
            }
            // Queued to the application object's thread, so the waiting coroutine is not resumed
            // on the verifier's worker thread. Even a callback that fires at once completes the
            // wait only when the event loop runs the queued call.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [completer, outcome] { completer->complete(outcome); }, Qt::QueuedConnection);
            return S_OK;
        });
    // If the handler cannot be registered, no completion would ever arrive, so this throws instead
    // of waiting.
    const HRESULT hr = operation->put_Completed(handler.Get());
    if (FAILED(hr))
        fail(what, hr);
    const Outcome<Result> outcome = co_await completer->future();
    if (!outcome.ok)
        fail(what, outcome.error);
    co_return outcome.value;
}

class WindowsHelloAuthentication : public DeviceAuthentication
{
public:
    // Both queries give the same answer, because the verifier reports one availability and does
    // not tell biometrics from a PIN.
    QCoro::Task<bool> isDeviceSupported() override { co_return co_await available(); }
    QCoro::Task<bool> canCheckBiometrics() override { co_return co_await available(); }

    QCoro::Task<DeviceAuthenticationResult> authenticate(QString reason, DeviceAuthenticationOptions options,
                                                         QWidget *window) override
    {
        // The verifier always shows its own dialogs and accepts every method
        // the user has set up; the options need no translation here.
        Q_UNUSED(options);
        // The dialog needs a top-level window handle, hence window->window(); winId() creates the
        // native window if there is none yet. Without a widget, the calling thread's active window
        // is used, which can be null.
        HWND owner = window ? HWND(window->window()->winId()) : GetActiveWindow();
        ComPtr<IUserConsentVerifierInterop> interop;
        HRESULT hr = RoGetActivationFactory(HStringReference(kVerifierClass).Get(), IID_PPV_ARGS(&interop));
        if (FAILED(hr))
            fail("UserConsentVerifier", hr);
        // HStringReference points into this string without copying it, so the string must outlive
        // the call below.
        const std::wstring message = reason.toStdWString();
        ComPtr<IAsyncOperation<UserConsentVerificationResult>> operation;
        hr = interop->RequestVerificationForWindowAsync(owner, HStringReference(message.c_str(), UINT32(message.size())).Get(),
                                                         __uuidof(IAsyncOperation<UserConsentVerificationResult>),
                                                         reinterpret_cast<void **>(operation.GetAddressOf()));
        if (FAILED(hr))
            fail("RequestVerificationForWindowAsync", hr);
        const UserConsentVerificationResult result = co_await awaitOperation(operation, "RequestVerificationForWindowAsync");
        // Only a cancelled dialog counts as declined. Other outcomes, such as exhausted retries or
        // a missing device, are thrown with their number, so callers can tell a refusal from a
        // verification that could not take place.
        switch (result) {
        case UserConsentVerificationResult::UserConsentVerificationResult_Verified:
            co_return DeviceAuthenticationResult::Verified;
        case UserConsentVerificationResult::UserConsentVerificationResult_Canceled:
            co_return DeviceAuthenticationResult::Declined;
        default:
            break;
        }
        throw StateError(QStringLiteral("Windows Hello could not verify the user (result ") + QString::number(int(result))
                         + QStringLiteral(")."));
    }

private:
    // Returns false for every state other than Available, such as not configured or disabled by
    // policy; a failing system call throws instead.
    static QCoro::Task<bool> available()
    {
        ComPtr<IUserConsentVerifierStatics> statics;
        HRESULT hr = RoGetActivationFactory(HStringReference(kVerifierClass).Get(), IID_PPV_ARGS(&statics));
        if (FAILED(hr))
            fail("UserConsentVerifier", hr);
        ComPtr<IAsyncOperation<UserConsentVerifierAvailability>> operation;
        hr = statics->CheckAvailabilityAsync(&operation);
        if (FAILED(hr))
            fail("CheckAvailabilityAsync", hr);
        const UserConsentVerifierAvailability availability = co_await awaitOperation(operation, "CheckAvailabilityAsync");
        co_return availability == UserConsentVerifierAvailability::UserConsentVerifierAvailability_Available;
    }
};

} // namespace

std::shared_ptr<DeviceAuthentication> DeviceAuthentication::createForPlatform()
{
    // The object holds no state, so each caller can have its own.
    return std::make_shared<WindowsHelloAuthentication>();
}
