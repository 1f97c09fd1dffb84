/*
 * Turns an image into grayscale, runs ZXing over it for QR codes and returns the valid texts.
 */
#include "widgets/oskel_qr_reader.h"

#define ZX_USE_UTF8 1
#include <ReadBarcode.h>

QStringList OskelQrReader::decode(const QImage &image)
{
    if (image.isNull())
        return {};
    const QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
    // The view does not own its pixels, so gray must outlive it; bytesPerLine accounts for
    // QImage's padded rows.
    ZXing::ImageView view(gray.constBits(), gray.width(), gray.height(), ZXing::ImageFormat::Lum,
                          static_cast<int>(gray.bytesPerLine()));
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    QStringList texts;
    for (const ZXing::Result &result : ZXing::ReadBarcodes(view, hints)) {
        if (result.isValid())
            texts.append(QString::fromStdString(result.text()));
    }
    return texts;
}
