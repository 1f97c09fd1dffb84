/*
 * Turns identity and safety-number data into the strings a device card displays and encodes. Each
 * function works from its arguments and keeps no state between calls; the time text also depends
 * on the computer's time zone.
 */
#include "screens/contacts/contact_device_format.h"

#include "core/json/json_codec.h"

#include <QDateTime>

namespace ContactDeviceFormat {

QString formatFingerprint(const QString &text)
{
    QString compact;
    compact.reserve(text.size());
    for (const QChar c : text) {
        if (!c.isSpace())
            compact.append(c);
    }
    if (compact.isEmpty())
        return text;
    QString grouped;
    // Room for the characters and the spaces between groups: 12 characters reserve 12 + 2 = 14,
    // which is exactly 5 + 1 + 5 + 1 + 2.
    grouped.reserve(compact.size() + compact.size() / 5);
    for (qsizetype at = 0; at < compact.size(); at += 5) {
        if (at > 0)
            grouped.append(QLatin1Char(' '));
        grouped.append(QStringView(compact).mid(at, 5));
    }
    return grouped;
}

QString formatVerifiedAt(const Timestamp &time)
{
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(time.millis(), Qt::LocalTime);
    const QDate date = local.date();
    const int hour = local.time().hour();
    // Hour 0 becomes 12, 12 stays 12 and 13 becomes 1, so 00:05 reads 12:05 AM and 13:05 reads
    // 1:05 PM.
    const int clockHour = hour % 12 == 0 ? 12 : hour % 12;
    return QStringLiteral("%1/%2/%3 %4:%5 %6")
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'))
        .arg(date.year())
        .arg(clockHour)
        .arg(local.time().minute(), 2, 10, QLatin1Char('0'))
        .arg(hour < 12 ? QStringLiteral("AM") : QStringLiteral("PM"));
}

QString shortIdentityKey(const QString &key)
{
    const QString trimmed = key.trimmed();
    // At 24 the two halves would already cover the whole key; at 25 the ellipsis stands for
    // exactly one character.
    if (trimmed.size() <= 24)
        return trimmed;
    return trimmed.left(12) + QChar(0x2026) + trimmed.right(12);
}

QString qrPayload(const OskelAddress &address, const OskelFingerprint &fingerprint)
{
    Json payload = Json::object();
    payload["userId"] = JsonCodec::str(address.userId);
    payload["deviceId"] = address.deviceId;
    payload["scannableFingerprintB64"] = JsonCodec::str(fingerprint.scannableFingerprintB64);
    return QString::fromUtf8(JsonCodec::encode(payload));
}

} // namespace ContactDeviceFormat
