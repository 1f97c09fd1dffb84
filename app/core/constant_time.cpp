/*
 * Compares byte strings by gathering the differences of all positions and testing the sum of them
 * once at the end, so no mismatch ends the loop early.
 */
#include "core/constant_time.h"

#include "core/bytes.h"

bool ConstantTime::equalsBytes(const QByteArray &a, const QByteArray &b)
{
    const qsizetype la = a.size();
    const qsizetype lb = b.size();
    // Starting from the lengths keeps "a" and "a" plus a zero byte unequal, though the padded
    // bytes agree.
    quint64 difference = quint64(la) ^ quint64(lb);
    const qsizetype longer = la > lb ? la : lb;
    const auto *pa = reinterpret_cast<const unsigned char *>(a.constData());
    const auto *pb = reinterpret_cast<const unsigned char *>(b.constData());
    for (qsizetype i = 0; i < longer; ++i) {
        // Indices past a shorter input read as 0 without a data-dependent branch
        // on the content.
        const unsigned char x = i < la ? pa[i] : 0;
        const unsigned char y = i < lb ? pb[i] : 0;
        difference |= quint64(x ^ y);
    }
    return difference == 0;
}

bool ConstantTime::equalsUtf8(const QString &a, const QString &b)
{
    // These are temporary copies of possibly secret text, wiped once compared.
    QByteArray ua = a.toUtf8();
    QByteArray ub = b.toUtf8();
    const bool equal = equalsBytes(ua, ub);
    Bytes::wipe(ua);
    Bytes::wipe(ub);
    return equal;
}
