#pragma once

#include <QByteArray>
#include <QString>

// Still images of video files, through the platform's media framework. One
// implementation per OS.
namespace VideoThumbnailExtractor {

struct Request
{
    // The widest the still may be; its height follows the aspect ratio. A
    // narrower video keeps its own size.
    int maxWidth = 960;
    // JPEG quality, 0 to 100.
    int quality = 76;
    // Where in the video the frame is taken.
    qint64 positionMs = 0;
};

// A JPEG still of the plain file at `path`, or empty bytes when the
// framework, a plug-in the file needs or the file itself fails. Blocks
// while the video decodes: call it off the event loop.
QByteArray jpegStill(const QString &path, const Request &request = {});

} // namespace VideoThumbnailExtractor
