#include "devtool_fn_registry.h"

#include "core/errors.h"
#include "widgets/oskel_qr_reader.h"

#include <QImage>

// QR symbols read back with a standard decoder.
namespace {

// {"path": a PNG file} -> the texts of every QR symbol found in it.
const DevtoolFn::Registration qrDecode("qrDecode", [](const Json &args) -> Json {
    const QString path = DevtoolFn::requireText(args, "path");
    QImage image;
    if (!image.load(path, "PNG"))
        throw ArgumentError(QStringLiteral("\"path\" is not a readable PNG file"));
    Json texts = Json::array();
    for (const QString &text : OskelQrReader::decode(image))
        texts.push_back(text.toStdString());
    return texts;
});

} // namespace
