/*
 * Carries each engine operation to the helper process as one JSON request and turns the reply into
 * a typed value or an OskelBridgeError. Arguments are packed into a JSON object, sent through
 * invoke to the client, and the result passes a shape check before a model reads it. Errors from
 * the client go to the caller unchanged. The only state of its own is m_stateReplacements, which
 * importState and reset move and stateGeneration adds to the client's count, so that callers can
 * tell when the engine state may have changed.
 */
#include "core/oskel/desktop_oskel_helper_bridge.h"

#include "core/oskel/desktop_oskel_helper_client.h"

#include <QCoreApplication>
#include <QPointer>
#include <cmath>

namespace {

// The cast through quint8 keeps values within 0 to 255 where char is signed: the byte 0xFF becomes
// 255, not -1. Empty input gives an empty array, not null.
Json bytesToJson(const QByteArray &bytes)
{
    Json list = Json::array();
    for (const char byte : bytes)
        list.push_back(int(quint8(byte)));
    return list;
}

// Method and arguments are taken by value so that they live in this coroutine's frame for as long
// as the request is under way.
QCoro::Task<Json> invoke(DesktopOskelHelperClient *client, QString method, Json args)
{
    co_return co_await client->invoke(std::move(method), std::move(args));
}

// Hands back the reference it was given, so the result must outlive its use; the callers keep it
// in a local. A reply without a result arrives as null and ends here as oskel_null_result.
const Json &requireObjectResult(const QString &method, const Json &result)
{
    if (!result.is_object())
        throw OskelBridgeError(QStringLiteral("oskel_null_result"),
                               QStringLiteral("Desktop Oskel helper method ") + method + QStringLiteral(" returned no payload"));
    return result;
}

// Accepts integers, finite fractions and numeric strings as elements, and refuses the whole result
// at the first one that is none of these. An empty array is a valid, empty plaintext. Values are
// not limited to 0 to 255 here.
QList<qint64> plaintextValues(const Json &result)
{
    if (!result.is_array())
        throw OskelBridgeError(QStringLiteral("oskel_null_plaintext"), QStringLiteral("Desktop Oskel helper returned no plaintext bytes"));
    const auto invalid = [] {
        return OskelBridgeError(QStringLiteral("oskel_invalid_argument"),
                                QStringLiteral("Desktop Oskel helper returned invalid decrypt result value"));
    };
    QList<qint64> values;
    values.reserve(qsizetype(result.size()));
    for (const Json &element : result) {
        if (element.is_number_integer() || element.is_number_unsigned()) {
            values.append(element.is_number_unsigned() ? qint64(element.get<quint64>()) : element.get<qint64>());
        } else if (element.is_number_float()) {
            // Fractions are cut toward zero, 72.9 to 72. The bound of 9.0e18 lies below the 64-bit
            // maximum of about 9.22e18, because converting a double outside that range is
            // undefined.
            const double value = std::trunc(element.get<double>());
            if (!std::isfinite(value) || std::fabs(value) > 9.0e18)
                throw invalid();
            values.append(qint64(value));
        } else if (element.is_string()) {
            try {
                // The element is wrapped in a small object because readInteger reads a named
                // member. Its FormatError is replaced so that bad elements of every kind give the
                // same error.
                values.append(OskelJson::readInteger(Json{{"v", element}}, "v"));
            } catch (const FormatError &) {
                throw invalid();
            }
        } else {
            throw invalid();
        }
    }
    return values;
}

// A proof of blanks alone counts as missing; otherwise the trimmed text is returned.
QString proofText(const Json &result)
{
    const QString proof = OskelJson::textForm(result).trimmed();
    if (proof.isEmpty())
        throw OskelBridgeError(QStringLiteral("oskel_null_result"), QStringLiteral("Desktop Oskel helper returned no identity proof"));
    return proof;
}

Json identityArgs(const QString &userId, qint64 deviceId)
{
    return Json{{"userId", userId.toStdString()}, {"deviceId", deviceId}};
}

} // namespace

QCoro::Task<void> DesktopOskelHelperBridge::restartHelper()
{
    co_await client().restart();
}

// Counts restarts alone. A helper that exits by itself moves stateGeneration but not this.
quint64 DesktopOskelHelperBridge::restartGeneration() const
{
    return client().restartGeneration();
}

// Meant for comparison: read it before an operation and again after it, and a different number
// means the state may have been replaced in between. With a helper count of 3 and 2 replacements
// it is 5, and one finished import makes it 7.
quint64 DesktopOskelHelperBridge::stateGeneration() const
{
    // Both counts only grow, so their sum moves whenever either does.
    return client().helperGeneration() + m_stateReplacements;
}

bool DesktopOskelHelperBridge::isConfiguredSync() const
{
    return client().isConfiguredSync();
}

QCoro::Task<OskelDeviceIdentity> DesktopOskelHelperBridge::getOrCreateIdentity(QString userId, qint64 deviceId)
{
    const QString method = QStringLiteral("getOrCreateIdentity");
    const Json result = co_await invoke(m_client, method, identityArgs(userId, deviceId));
    co_return OskelDeviceIdentity::fromJson(requireObjectResult(method, result));
}

QCoro::Task<OskelPreKeyUpload> DesktopOskelHelperBridge::generatePreKeyUpload(QString userId, qint64 deviceId, qint64 oneTimePreKeyCount)
{
    const QString method = QStringLiteral("generatePreKeyUpload");
    Json args = identityArgs(userId, deviceId);
    args["oneTimePreKeyCount"] = oneTimePreKeyCount;
    const Json result = co_await invoke(m_client, method, std::move(args));
    co_return OskelPreKeyUpload::fromJson(requireObjectResult(method, result));
}

// There is no result to check; an error from the helper is the only sign of failure.
QCoro::Task<void> DesktopOskelHelperBridge::processPreKeyBundle(OskelAddress localAddress, OskelPreKeyBundle bundle)
{
    co_await invoke(m_client, QStringLiteral("processPreKeyBundle"), Json{{"localAddress", localAddress.toJson()}, {"bundle", bundle.toJson()}});
}

QCoro::Task<OskelCiphertext> DesktopOskelHelperBridge::encrypt(OskelAddress localAddress, OskelAddress destination, QByteArray plaintext)
{
    const QString method = QStringLiteral("encrypt");
    const Json result = co_await invoke(m_client, method, Json{{"localAddress", localAddress.toJson()},
                                                     {"destination", destination.toJson()},
                                                     {"plaintext", bytesToJson(plaintext)}});
    co_return OskelCiphertext::fromJson(requireObjectResult(method, result));
}

// Needs an array, not an object, so the result goes through plaintextValues instead of
// requireObjectResult.
QCoro::Task<QList<qint64>> DesktopOskelHelperBridge::decrypt(OskelAddress localAddress, OskelInboundEnvelope envelope)
{
    const Json result = co_await invoke(m_client, QStringLiteral("decrypt"), Json{{"localAddress", localAddress.toJson()}, {"envelope", envelope.toJson()}});
    co_return plaintextValues(result);
}

QCoro::Task<OskelFingerprint> DesktopOskelHelperBridge::generateFingerprint(OskelAddress localAddress, OskelDeviceIdentity remoteIdentity)
{
    const QString method = QStringLiteral("generateFingerprint");
    const Json result = co_await invoke(m_client, method, Json{{"localAddress", localAddress.toJson()}, {"remoteIdentity", remoteIdentity.toJson()}});
    co_return OskelFingerprint::fromJson(requireObjectResult(method, result));
}

QCoro::Task<void> DesktopOskelHelperBridge::requireRemoteIdentity(OskelAddress localAddress, OskelAddress remoteAddress,
                                                                  QString identityPublicKeyB64)
{
    co_await invoke(m_client, QStringLiteral("requireRemoteIdentity"), Json{{"localAddress", localAddress.toJson()},
                                                                 {"remoteAddress", remoteAddress.toJson()},
                                                                 {"identityPublicKeyB64", identityPublicKeyB64.toStdString()}});
}

QCoro::Task<void> DesktopOskelHelperBridge::archiveSession(OskelAddress localAddress, OskelAddress remoteAddress)
{
    co_await invoke(m_client, QStringLiteral("archiveSession"), Json{{"localAddress", localAddress.toJson()}, {"remoteAddress", remoteAddress.toJson()}});
}

QCoro::Task<QString> DesktopOskelHelperBridge::createIdentityBootstrapProof(QString userId, qint64 deviceId, QString serverPublicKeyB64,
                                                                            QByteArray transcript)
{
    Json args = identityArgs(userId, deviceId);
    args["serverPublicKeyB64"] = serverPublicKeyB64.toStdString();
    args["transcript"] = bytesToJson(transcript);
    const Json result = co_await invoke(m_client, QStringLiteral("createIdentityBootstrapProof"), std::move(args));
    co_return proofText(result);
}

QCoro::Task<Json> DesktopOskelHelperBridge::exportState()
{
    const QString method = QStringLiteral("exportState");
    const Json result = co_await invoke(m_client, method, Json::object());
    co_return requireObjectResult(method, result);
}

// Moves the count by two, whether the import succeeds or fails. The second step comes after the
// wait, so this bridge must still exist when the request ends.
QCoro::Task<void> DesktopOskelHelperBridge::importState(Json state)
{
    // Counted before it is sent and again once it ends: whatever the engine
    // answered meanwhile may have come from either state, and a failed
    // import may have replaced part of it.
    ++m_stateReplacements;
    try {
        co_await invoke(m_client, QStringLiteral("importState"), Json{{"state", std::move(state)}});
    } catch (...) {
        ++m_stateReplacements;
        throw;
    }
    ++m_stateReplacements;
}

// Leaves the count alone, unlike importState: this request is treated as one that replaces no
// state.
QCoro::Task<void> DesktopOskelHelperBridge::validateImportState(Json state)
{
    co_await invoke(m_client, QStringLiteral("validateImportState"), Json{{"state", std::move(state)}});
}

// Counts like importState, and the restart that follows moves the client's own count once more if
// a helper is running: 5 becomes 8. When the request fails, the error leaves before the restart
// and the helper keeps running.
QCoro::Task<void> DesktopOskelHelperBridge::reset()
{
    ++m_stateReplacements;
    try {
        co_await invoke(m_client, QStringLiteral("reset"), Json::object());
    } catch (...) {
        ++m_stateReplacements;
        throw;
    }
    ++m_stateReplacements;
    // Comes last because it kills the process that had to answer the reset. The next request
    // starts a new one.
    co_await client().restart();
}
