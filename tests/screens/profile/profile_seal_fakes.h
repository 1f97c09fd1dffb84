#pragma once

#include "core/async/completer.h"
#include "core/errors.h"
#include "oskel_config.h"
#include "screens/profile/profile_screen_services.h"

#include <QStringList>
#include <memory>
#include <optional>

namespace ProfileSealFakes {

inline QString site(const QString &rest)
{
    return QStringLiteral("https://") + QStringLiteral(OSKEL_WEB_HOST) + rest;
}

// 43 characters, as a key commitment is.
inline QString commitment(QChar fill)
{
    return QString(43, fill);
}

// A short seal link for `token`, optionally bound with a commitment.
inline QString sealLink(const QString &token, std::optional<QChar> bound = std::nullopt)
{
    QString link = site(QStringLiteral("/c/") + token);
    if (bound)
        link += QStringLiteral("#ok1.") + commitment(*bound);
    return link;
}

// The relay and device side of the seal: counts what is asked, issues a new
// token per creation, binds links with this device's commitment ('K' until
// changed), and fails or holds as told.
struct Relay
{
    int creates = 0;
    int binds = 0;
    int readies = 0;
    QStringList names;
    QList<std::optional<qint64>> deviceIds;
    // The creation waits for release() while set.
    bool hold = false;
    // Registration fails (readyLocal raises).
    bool failReady = false;
    // Creation answers nothing with this category.
    std::optional<ContactInviteFailureCategory> failure;
    // No registered device: binding has no address.
    bool noAddress = false;
    QChar key = u'K';
    qint64 deviceId = 2;
    Timestamp expiresAt = Timestamp::fromMillis(Q_INT64_C(1700000000000) + 24 * 3600 * 1000, true).toLocal();
    std::optional<ContactInviteFailureCategory> last;
    std::shared_ptr<Completer<void>> gate;

    QString tokenOf(int n) const { return QStringLiteral("osk_token%1abc").arg(n, 3, 10, QLatin1Char('0')); }
    // The link the n-th creation's seal shows once bound.
    QString boundLinkOf(int n) const { return sealLink(tokenOf(n), key); }
    void release()
    {
        hold = false;
        if (gate) {
            const std::shared_ptr<Completer<void>> open = gate;
            gate.reset();
            open->complete();
        }
    }

    ProfileSealServices services()
    {
        ProfileSealServices s;
        s.localAddress = [this]() -> std::optional<OskelAddress> {
            if (noAddress)
                return std::nullopt;
            return OskelAddress{QStringLiteral("me"), deviceId};
        };
        s.readyLocal = [this]() -> QCoro::Task<std::optional<OskelAddress>> {
            ++readies;
            if (failReady)
                throw StateError(QStringLiteral("Device registration failed."));
            if (noAddress)
                co_return std::nullopt;
            co_return OskelAddress{QStringLiteral("me"), deviceId};
        };
        s.bindOwnLink = [this](QString link, OskelAddress) -> QCoro::Task<QString> {
            ++binds;
            co_return link.section(u'#', 0, 0) + QStringLiteral("#ok1.") + commitment(key);
        };
        s.createInvite = [this](QString, QString displayName, std::optional<qint64> device) -> QCoro::Task<std::optional<ContactInvite>> {
            const int n = ++creates;
            names << displayName;
            deviceIds << device;
            if (hold) {
                if (!gate)
                    gate = std::make_shared<Completer<void>>();
                SharedFuture<void> wait = gate->future();
                co_await wait;
            }
            if (failure) {
                last = failure;
                co_return std::nullopt;
            }
            last.reset();
            co_return ContactInvite{tokenOf(n), sealLink(tokenOf(n)), expiresAt};
        };
        s.lastCreateFailure = [this] { return last; };
        return s;
    }
};

} // namespace ProfileSealFakes
