#pragma once

#include <QImage>
#include <QStringList>

// Reads QR symbols from an image with a standard decoder (ZXing-C++).
namespace OskelQrReader {

// The texts of every QR symbol found in `image`, in the decoder's order.
QStringList decode(const QImage &image);

} // namespace OskelQrReader
