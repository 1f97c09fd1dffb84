#pragma once

#include <QString>
#include <optional>

// A point in time with microsecond precision and a UTC/local flag, written
// in the ISO-8601 forms of the records: three digits of milliseconds, three
// more only for non-zero microseconds, and "Z" only for UTC values.
class Timestamp
{
public:
    Timestamp() = default; // the epoch, UTC
    static Timestamp fromMicros(qint64 micros, bool utc = false) { return Timestamp(micros, utc); }
    static Timestamp fromMillis(qint64 millis, bool utc = false) { return Timestamp(millis * 1000, utc); }
    static Timestamp epoch() { return Timestamp(0, true); }
    // The current time from the process clock (Clock::instance()).
    static Timestamp now();
    static Timestamp nowUtc() { return now().toUtc(); }

    // Reads the ISO-8601 forms: a date, optionally a time with fractional
    // seconds, optionally "Z" or an offset (then the value is UTC). Out-of-range
    // fields roll over. Anything else is absent (tryParse) or FormatError.
    static std::optional<Timestamp> tryParse(const QString &text);
    static Timestamp parse(const QString &text);

    qint64 micros() const { return m_micros; }
    qint64 millis() const;
    bool isUtc() const { return m_utc; }
    Timestamp toUtc() const { return Timestamp(m_micros, true); }
    Timestamp toLocal() const { return Timestamp(m_micros, false); }
    Timestamp addMicros(qint64 delta) const { return Timestamp(m_micros + delta, m_utc); }
    Timestamp addMillis(qint64 delta) const { return addMicros(delta * 1000); }

    QString toIso8601() const;

    bool isBefore(const Timestamp &other) const { return m_micros < other.m_micros; }
    bool isAfter(const Timestamp &other) const { return m_micros > other.m_micros; }
    bool isAtSameMomentAs(const Timestamp &other) const { return m_micros == other.m_micros; }
    // Equal when the same moment with the same UTC flag.
    bool operator==(const Timestamp &other) const = default;
    int compareTo(const Timestamp &other) const
    {
        return m_micros < other.m_micros ? -1 : (m_micros > other.m_micros ? 1 : 0);
    }

private:
    Timestamp(qint64 micros, bool utc) : m_micros(micros), m_utc(utc) { }
    qint64 m_micros = 0;
    bool m_utc = true;
};
