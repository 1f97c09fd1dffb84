#pragma once

#include <QString>
#include <QtGlobal>

// How sizes and durations of media read in the conversation: a file's
// byte count on its card and a video's position and length in its player.
namespace MediaText {

// Empty below one byte; else the size in B, KB, MB or GB (steps of 1024,
// never past GB) with one decimal below 10 and none from 10 on: 5 gives
// "5.0 B", 1536 "1.5 KB", 20480 "20 KB".
QString formatBytes(qint64 bytes);

// "m:ss" under an hour ("0:07", "12:30"), else "h:mm:ss" ("1:02:03"), from
// the whole seconds of `milliseconds` (negative counts as zero).
QString formatMediaDuration(qint64 milliseconds);

} // namespace MediaText
