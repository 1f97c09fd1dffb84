#pragma once

#include <QByteArrayView>
#include <QList>
#include <QString>

// The read-back check of a written preferences file: the file is read a
// block at a time and compared with the pieces it was written from, so no
// second copy of the whole file is made. Plain file work, safe to run off
// the event loop.
namespace PreferencesFileCheck {

// Small enough to come from the heap and be reused, not mapped afresh for
// every check.
constexpr qsizetype kBlockBytes = 256 * 1024;

// True when the plain file at `path` holds exactly the pieces joined, no
// byte more or less. A missing file, a link or anything but a plain file is
// false; read failures throw StateError.
bool fileHolds(const QString &path, const QList<QByteArrayView> &pieces, qsizetype blockBytes = kBlockBytes);

} // namespace PreferencesFileCheck
