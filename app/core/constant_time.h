#pragma once

#include <QByteArray>
#include <QString>

// Comparison of secrets, codes and digests in time that depends only on the
// two lengths: every position up to the longer length is visited.
class ConstantTime
{
public:
    ConstantTime() = delete;
    static bool equalsBytes(const QByteArray &a, const QByteArray &b);
    static bool equalsUtf8(const QString &a, const QString &b);
};
