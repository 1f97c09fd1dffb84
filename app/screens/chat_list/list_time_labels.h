#pragma once

#include "core/timestamp.h"

#include <QHash>
#include <QString>
#include <limits>

class DateTimeFormatStore;

// The chat list's time labels ("14:05", "Yesterday", a date), kept for the
// minute they were made in: within one minute a time always gets the same
// label, so each time is turned into local time once per minute at most.
class ListTimeLabels
{
public:
    explicit ListTimeLabels(const DateTimeFormatStore &format);

    QString label(const Timestamp &time, const Timestamp &now);
    // The format changed: every label is made afresh.
    void clear();
    int conversions() const { return m_conversions; }

private:
    const DateTimeFormatStore &m_format;
    qint64 m_minute = std::numeric_limits<qint64>::min();
    QHash<qint64, QString> m_labels;
    int m_conversions = 0;
};
