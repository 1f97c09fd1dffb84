// The conversation's backdrop: how an appearance is read (clamps and
// defaults), the layers it paints with and without a wallpaper, the picture
// covering the area, blurred and darkened, and files that cannot be shown:
// missing, not a picture, or declaring a size too large to decode, each
// leaving only the tint, decoded without holding up the event loop.
#include "models/chat_appearance.h"
#include "screens/conversation/wallpaper_backdrop.h"
#include "support/test_support.h"

#include <QBuffer>
#include <QFile>
#include <QPainter>
#include <QSemaphore>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using Look = WallpaperBackdrop::Look;

// The two colours lie 200 apart in each channel, so a layer that is left out or mixed at the wrong
// strength moves the painted colour well past the tolerance of near().
const QColor kBackground(10, 20, 30);
const QColor kSurface(210, 220, 230);

// `top` over `bottom` at `alpha`.
QColor over(const QColor &bottom, const QColor &top, qreal alpha)
{
    // Plain linear mixing per channel, with an opaque result. Red 10 under red 100 at 0.65 gives
    // 10 × 0.35 + 100 × 0.65 = 68.5. The casts narrow the qreal sums to the float that fromRgbF
    // takes.
    return QColor::fromRgbF(float(bottom.redF() * (1 - alpha) + top.redF() * alpha),
                            float(bottom.greenF() * (1 - alpha) + top.greenF() * alpha),
                            float(bottom.blueF() * (1 - alpha) + top.blueF() * alpha));
}

// The expected tint before its alpha is applied: 45 % of the way from background to surface. Red
// is 10 + 200 × 0.45 = 100, so the whole colour is (100, 110, 120). It is worked out here rather
// than taken from WallpaperBackdrop::tintColor, so that the painting tests do not lean on the code
// they check.
QColor tint()
{
    return QColor::fromRgbF(float(kBackground.redF() + (kSurface.redF() - kBackground.redF()) * 0.45),
                            float(kBackground.greenF() + (kSurface.greenF() - kBackground.greenF()) * 0.45),
                            float(kBackground.blueF() + (kSurface.blueF() - kBackground.blueF()) * 0.45));
}

// Compares channel by channel and ignores alpha. The tolerance absorbs the rounding to 8 bits that
// happens at each painted layer.
bool near(const QColor &a, const QColor &b, int tolerance = 3)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
           && std::abs(a.blue() - b.blue()) <= tolerance;
}

// Gives the failure text as bytes because QVERIFY2 wants a C string, to which QByteArray converts.
QByteArray describe(const QColor &a, const QColor &b)
{
    return QStringLiteral("got %1, want %2").arg(a.name(), b.name()).toUtf8();
}

// Goes through lookFor() like a stored appearance does. An argument left out stays unset in the
// fields, so the look gets the default and not zero.
Look wallpaper(const QString &path, std::optional<double> brightness = std::nullopt, std::optional<double> blur = std::nullopt)
{
    ChatAppearance::Fields fields;
    fields.backgroundUri = path;
    fields.backgroundBrightness = brightness;
    fields.backgroundBlur = blur;
    return WallpaperBackdrop::lookFor(ChatAppearance(fields));
}

// Waits for the decodes under way to end.
bool settle(WallpaperBackdrop &backdrop)
{
    // A loop, since one settled signal need not mean that no other decode is under way. Each round
    // waits at most 10 seconds, and a round without a signal returns false, so a stuck decode
    // fails the test instead of hanging it.
    while (backdrop.isDecoding()) {
        QSignalSpy settled(&backdrop, &WallpaperBackdrop::pictureSettled);
        if (!settled.wait(10000))
            return false;
    }
    return true;
}

QColor pixel(WallpaperBackdrop &backdrop, QPoint at)
{
    // grab() renders the widget into a pixmap on the spot, so the colour is that of the widget's
    // state right now, with no wait for a paint event.
    return backdrop.grab().toImage().pixelColor(at);
}

// Holds every thread of the global pool until opened, so that work sent
// off the event loop waits: what the loop does meanwhile shows.
class PoolGate
{
public:
    // Starts as many blocking tasks as the global pool has threads. Anything sent to that pool
    // afterwards queues behind them until open().
    PoolGate()
    {
        for (int i = 0; i < QThreadPool::globalInstance()->maxThreadCount(); ++i)
            m_held.append(QtConcurrent::run([this] { m_release.acquire(); }));
    }
    // A failed QVERIFY returns from the test at once. Opening here still frees the pool then, and
    // keeps the tasks from using a semaphore that is gone.
    ~PoolGate() { open(); }
    void open()
    {
        // One permit for each held task, then a wait for all of them, because they use m_release
        // through `this`. Clearing the list makes a second call harmless: it releases 0 permits
        // and waits for nothing, which happens whenever a test opens the gate itself and the
        // destructor follows.
        m_release.release(int(m_held.size()));
        for (QFuture<void> &held : m_held)
            held.waitForFinished();
        m_held.clear();
    }

private:
    // Starts with no permits, so each acquire() blocks until open() releases.
    QSemaphore m_release;
    QList<QFuture<void>> m_held;
};

// The CRC-32 that PNG chunks carry: the register starts with all bits set, takes each byte from
// its lowest bit, and is inverted at the end.
quint32 crc32(const QByteArray &bytes)
{
    quint32 crc = 0xffffffffu;
    for (const char byte : bytes) {
        // The cast matters where char is signed: a byte of 0x80 or more would otherwise be
        // sign-extended and change the upper 24 bits too. In the inner loop, 0 - (crc & 1) is all
        // ones when the low bit is set and zero otherwise, so the polynomial is applied only for a
        // set bit.
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A real one-pixel PNG whose header then claims `side` × `side` pixels.
QByteArray pngClaiming(int side)
{
    QImage one(1, 1, QImage::Format_RGB32);
    one.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    one.save(&buffer, "PNG");
    // Signature (8), length (4), "IHDR" (4), then width and height.
    for (int i = 0; i < 4; ++i) {
        // PNG stores numbers with the highest byte first. A side of 40000 is 0x9c40, written as 00
        // 00 9c 40 at offsets 16 to 19 for the width and again at 20 to 23 for the height.
        png[16 + i] = char((side >> (24 - 8 * i)) & 0xff);
        png[20 + i] = char((side >> (24 - 8 * i)) & 0xff);
    }
    // The checksum covers the chunk type (4 bytes) and the header data (13 bytes), so offsets 12
    // to 28, and is itself stored at 29 to 32. Without a new one the file could be refused as
    // damaged before its size is even looked at.
    const quint32 crc = crc32(png.mid(12, 4 + 13));
    for (int i = 0; i < 4; ++i)
        png[29 + i] = char((crc >> (24 - 8 * i)) & 0xff);
    return png;
}

} // namespace

// The picture tests write into a temporary directory of their own. As decoded pictures are kept
// and a look includes its path, a picture from one test cannot answer for another.
class TstWallpaperBackdrop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The darken column follows (1 - brightness) × 0.72 when there is a wallpaper: 0.32 gives 0.68
    // × 0.72 = 0.4896, 0.5 gives 0.36, 0 gives the full 0.72 and 1 gives none. The tint is 0.18
    // over a wallpaper and 0.65 without one.
    void lookFor_data()
    {
        QTest::addColumn<bool>("hasAppearance");
        QTest::addColumn<QVariant>("uri");
        QTest::addColumn<QVariant>("brightness");
        QTest::addColumn<QVariant>("blur");
        QTest::addColumn<QString>("path");
        QTest::addColumn<qreal>("wantBrightness");
        QTest::addColumn<qreal>("wantBlur");
        QTest::addColumn<qreal>("darken");
        QTest::addColumn<qreal>("tintAlpha");

        // An invalid QVariant stands for a field that is not set, which differs from a field set
        // to zero or to blank text.
        const QVariant none;
        const QVariant file(QStringLiteral("/pictures/sea.jpg"));
        QTest::newRow("no appearance") << false << none << none << none << "" << 0.32 << 0.0 << 0.0 << 0.65;
        // Without a wallpaper the brightness is still read, but there is nothing to darken: the
        // alpha stays 0 and not 0.1 × 0.72.
        QTest::newRow("no wallpaper") << true << none << QVariant(0.9) << none << "" << 0.9 << 0.0 << 0.0 << 0.65;
        QTest::newRow("blank uri") << true << QVariant(QStringLiteral("   ")) << none << none << "" << 0.32 << 0.0 << 0.0 << 0.65;
        QTest::newRow("default brightness") << true << file << none << none << "/pictures/sea.jpg" << 0.32 << 0.0 << 0.4896 << 0.18;
        QTest::newRow("trimmed path") << true << QVariant(QStringLiteral("  /pictures/sea.jpg \n")) << none << none
                                      << "/pictures/sea.jpg" << 0.32 << 0.0 << 0.4896 << 0.18;
        QTest::newRow("full brightness") << true << file << QVariant(1.0) << none << "/pictures/sea.jpg" << 1.0 << 0.0 << 0.0 << 0.18;
        QTest::newRow("brightness above 1") << true << file << QVariant(1.7) << none << "/pictures/sea.jpg" << 1.0 << 0.0 << 0.0 << 0.18;
        QTest::newRow("brightness below 0") << true << file << QVariant(-0.5) << none << "/pictures/sea.jpg" << 0.0 << 0.0 << 0.72
                                            << 0.18;
        // NaN cannot be clamped into the range in a meaningful way, so the row wants the default
        // 0.32 instead of one of the ends.
        QTest::newRow("brightness not a number") << true << file << QVariant(std::nan("")) << none << "/pictures/sea.jpg" << 0.32
                                                 << 0.0 << 0.4896 << 0.18;
        QTest::newRow("blur kept") << true << file << QVariant(0.5) << QVariant(4.5) << "/pictures/sea.jpg" << 0.5 << 4.5 << 0.36 << 0.18;
        QTest::newRow("blur above 12") << true << file << none << QVariant(30.0) << "/pictures/sea.jpg" << 0.32 << 12.0 << 0.4896 << 0.18;
        QTest::newRow("blur below 0") << true << file << none << QVariant(-3.0) << "/pictures/sea.jpg" << 0.32 << 0.0 << 0.4896 << 0.18;
    }
    void lookFor()
    {
        QFETCH(bool, hasAppearance);
        QFETCH(QVariant, uri);
        QFETCH(QVariant, brightness);
        QFETCH(QVariant, blur);
        QFETCH(QString, path);
        QFETCH(qreal, wantBrightness);
        QFETCH(qreal, wantBlur);
        QFETCH(qreal, darken);
        QFETCH(qreal, tintAlpha);

        std::optional<ChatAppearance> appearance;
        if (hasAppearance) {
            ChatAppearance::Fields fields;
            if (uri.isValid())
                fields.backgroundUri = uri.toString();
            if (brightness.isValid())
                fields.backgroundBrightness = brightness.toDouble();
            if (blur.isValid())
                fields.backgroundBlur = blur.toDouble();
            appearance.emplace(fields);
        }
        const Look look = WallpaperBackdrop::lookFor(appearance);
        QCOMPARE(look.path, path);
        QCOMPARE(look.brightness, wantBrightness);
        QCOMPARE(look.blur, wantBlur);
        // An absolute tolerance, because the value comes from a multiplication and some rows want
        // exactly 0, where a relative comparison leaves no room for rounding.
        QVERIFY2(qAbs(look.darkenAlpha - darken) < 1e-9, qPrintable(QString::number(look.darkenAlpha)));
        QCOMPARE(look.tintAlpha, tintAlpha);
    }

    void tintColor()
    {
        // From black to white, 45 % of the way is 0.45 in each channel. The alpha passed in must
        // only become the colour's alpha and leave the mix alone. The tolerance covers the
        // rounding of channels inside QColor.
        const QColor tinted = WallpaperBackdrop::tintColor(Qt::black, Qt::white, 0.18);
        QVERIFY(qAbs(tinted.redF() - 0.45) < 0.002);
        QVERIFY(qAbs(tinted.blueF() - 0.45) < 0.002);
        QVERIFY(qAbs(tinted.alphaF() - 0.18) < 0.002);
        QVERIFY(qAbs(WallpaperBackdrop::tintColor(Qt::black, Qt::white, 0.65).alphaF() - 0.65) < 0.002);
    }

    // Background, picture darkened as its brightness says, then the tint.
    void paintsTheLayers_data()
    {
        QTest::addColumn<bool>("withPicture");
        QTest::addColumn<qreal>("brightness");

        QTest::newRow("no wallpaper: tint 65 %") << false << 0.0;
        QTest::newRow("wallpaper at full brightness") << true << 1.0;
        // A negative brightness is this test's mark for "not set": paintsTheLayers() then calls
        // wallpaper() without one. In the first row the brightness is not used at all.
        QTest::newRow("wallpaper at default brightness") << true << -1.0;
        QTest::newRow("wallpaper at brightness 0") << true << 0.0;
    }
    void paintsTheLayers()
    {
        QFETCH(bool, withPicture);
        QFETCH(qreal, brightness);

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("red.png"));
        // One flat colour, so neither the scaling nor the cropping changes what the sampled pixel
        // should be.
        QImage red(400, 200, QImage::Format_RGB32);
        red.fill(QColor(200, 40, 40));
        QVERIFY(red.save(path));

        WallpaperBackdrop backdrop;
        backdrop.setColors(kBackground, kSurface);
        backdrop.resize(60, 40);
        backdrop.show();
        const Look look = !withPicture ? WallpaperBackdrop::lookFor(std::nullopt)
                          : brightness < 0 ? wallpaper(path)
                                           : wallpaper(path, brightness);
        backdrop.setLook(look);
        QVERIFY(settle(backdrop));
        QCOMPARE(backdrop.hasPicture(), withPicture);

        // Rebuilds the expected colour layer by layer, and the order counts: black goes over the
        // picture first, then the tint over both. At default brightness red goes 200 × 0.5104 =
        // 102, then 102 × 0.82 + 100 × 0.18 = 102 again, rounded.
        const QColor under = withPicture ? over(QColor(200, 40, 40), Qt::black, look.darkenAlpha) : kBackground;
        const QColor want = over(under, tint(), withPicture ? 0.18 : 0.65);
        const QColor got = pixel(backdrop, QPoint(30, 20));
        QVERIFY2(near(got, want), describe(got, want));
    }

    // The picture covers the area: a wide picture loses its sides, never
    // stretches.
    void pictureCoversTheArea()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("bands.png"));
        QImage bands(300, 100, QImage::Format_RGB32);
        QPainter painter(&bands);
        painter.fillRect(0, 0, 100, 100, Qt::green);
        painter.fillRect(100, 0, 100, 100, Qt::red);
        painter.fillRect(200, 0, 100, 100, Qt::blue);
        painter.end();
        QVERIFY(bands.save(path));

        // To cover 80 × 80, the 300 × 100 picture is scaled by 0.8 to 240 × 80 and loses 80 pixels
        // on each side, which leaves just the red middle band. A stretched picture would show
        // green at x = 1 and blue at x = 78. The tolerance of 8 allows for smoothing where the
        // bands meet.
        const QImage picture = WallpaperBackdrop::renderPicture(path, QSize(80, 80), 0, 0, WallpaperBackdrop::kMaxDecodeBytes);
        QCOMPARE(picture.size(), QSize(80, 80));
        for (const QPoint at : {QPoint(1, 1), QPoint(78, 40), QPoint(40, 78)})
            QVERIFY2(near(picture.pixelColor(at), Qt::red, 8), describe(picture.pixelColor(at), Qt::red));
    }

    void blurSoftensEdges()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("edge.png"));
        QImage edge(100, 100, QImage::Format_RGB32);
        edge.fill(Qt::black);
        QPainter painter(&edge);
        painter.fillRect(50, 0, 50, 100, Qt::white);
        painter.end();
        QVERIFY(edge.save(path));

        // Rendered at the size of the source, so scaling softens nothing and any grey next to the
        // edge comes from the blur. The third argument is the blur: 0 here, 6 below.
        const QImage sharp = WallpaperBackdrop::renderPicture(path, QSize(100, 100), 0, 0, WallpaperBackdrop::kMaxDecodeBytes);
        const QImage soft = WallpaperBackdrop::renderPicture(path, QSize(100, 100), 6, 0, WallpaperBackdrop::kMaxDecodeBytes);
        QCOMPARE(sharp.pixelColor(48, 50).red(), 0);
        const int blurred = soft.pixelColor(48, 50).red();
        // The edge lies at x = 50. Two pixels to its left the blur must let in clear light yet
        // stay below the middle value 128; two pixels to its right it must stay above it.
        QVERIFY2(blurred > 60 && blurred < 128, QByteArray::number(blurred));
        QVERIFY(soft.pixelColor(52, 50).red() > 128 && soft.pixelColor(52, 50).red() < 200);
        // Far from the edge nothing changes, and the corners keep their colour.
        QCOMPARE(soft.pixelColor(5, 5).red(), 0);
        // A blur that counted the area outside the picture as dark or transparent would pull this
        // corner below 255.
        QCOMPARE(soft.pixelColor(95, 95).red(), 255);
    }

    // A picture that would take more than the limit is never decoded.
    void decodeLimit()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("pic.png"));
        QImage picture(400, 200, QImage::Format_RGB32);
        picture.fill(Qt::red);
        QVERIFY(picture.save(path));
        // The limit is measured on the full decoded picture at 4 bytes a pixel, 400 × 200 × 4 =
        // 320000 bytes, although the result is only 40 × 20. It is inclusive: one byte less gives
        // a null image, the exact amount still decodes.
        QVERIFY(WallpaperBackdrop::renderPicture(path, QSize(40, 20), 0, 0, 400 * 200 * 4 - 1).isNull());
        QCOMPARE(WallpaperBackdrop::renderPicture(path, QSize(40, 20), 0, 0, 400 * 200 * 4).size(), QSize(40, 20));
    }

    // Files that cannot be shown leave the background and the tint (the
    // tint of a chat with a wallpaper). The decode runs off the event loop:
    // the backdrop is still decoding when setLook returns.
    void unreadableFilesDrawOnlyTheTint_data()
    {
        QTest::addColumn<QByteArray>("content"); // empty: no file at all

        QTest::newRow("missing") << QByteArray();
        QTest::newRow("not a picture") << QByteArray("<svg this is not");
        // The PNG signature and two more bytes. The length has to be given, since the literal
        // contains zero bytes and would otherwise end at the first.
        QTest::newRow("truncated") << QByteArray("\x89PNG\r\n\x1a\n\0\0", 10);
        // At 4 bytes a pixel this header asks for 6.4 billion bytes, while the file holds the data
        // of a single pixel.
        QTest::newRow("declares 40000 x 40000") << pngClaiming(40000);
    }
    void unreadableFilesDrawOnlyTheTint()
    {
        QFETCH(QByteArray, content);

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("wallpaper.png"));
        if (!content.isEmpty()) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        WallpaperBackdrop backdrop;
        backdrop.setColors(kBackground, kSurface);
        backdrop.resize(60, 40);
        backdrop.show();
        // Closed before setLook(), so that even a decode that fails at once cannot end before the
        // checks below. Being declared after the backdrop, it is also destroyed, and thus opened,
        // before the backdrop if a check fails.
        PoolGate gate;
        backdrop.setLook(wallpaper(path, 0.5));
        QVERIFY(backdrop.isDecoding());
        QVERIFY(!backdrop.hasPicture());
        const QColor meanwhile = pixel(backdrop, QPoint(30, 20));
        gate.open();
        QVERIFY(settle(backdrop));
        QVERIFY(!backdrop.hasPicture());
        // The tint stays at 0.18 because the look still names a wallpaper. Red is 10 × 0.82 + 100
        // × 0.18 = 26.2, both while the decode waits and after it has failed.
        const QColor want = over(kBackground, tint(), 0.18);
        const QColor got = pixel(backdrop, QPoint(30, 20));
        QVERIFY2(near(got, want), describe(got, want));
        QVERIFY2(near(meanwhile, want), describe(meanwhile, want));
    }

    // Decoded once: another backdrop of the same look and size takes the
    // picture at once; another look of the file decodes again.
    void decodedPicturesAreKept()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("kept.png"));
        QImage picture(300, 300, QImage::Format_RGB32);
        picture.fill(QColor(20, 160, 90));
        QVERIFY(picture.save(path));

        WallpaperBackdrop first;
        first.resize(70, 50);
        first.show();
        first.setLook(wallpaper(path, 0.7, 2));
        QVERIFY(settle(first));
        QVERIFY(first.hasPicture());

        WallpaperBackdrop second;
        second.resize(70, 50);
        second.show();
        // With every pool thread held, no new decode could finish, so a picture present straight
        // after setLook() must be the one kept from `first`.
        PoolGate gate;
        second.setLook(wallpaper(path, 0.7, 2));
        QVERIFY(!second.isDecoding());
        QVERIFY(second.hasPicture());

        // Another look of the same file is another picture, never the last one meanwhile.
        second.setLook(wallpaper(path, 0.2, 2));
        QVERIFY(second.isDecoding());
        QVERIFY(!second.hasPicture());
        gate.open();
        QVERIFY(settle(second));
        QVERIFY(second.hasPicture());

        // Cleared, nothing is drawn but the 65 % tint.
        second.setLook(WallpaperBackdrop::lookFor(std::nullopt));
        QVERIFY(!second.hasPicture());
    }

    // A backdrop not shown yet decodes nothing: its size is not known.
    void decodesOnceShown()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("later.png"));
        QImage picture(200, 200, QImage::Format_RGB32);
        picture.fill(Qt::yellow);
        QVERIFY(picture.save(path));

        QWidget parent;
        auto *backdrop = new WallpaperBackdrop(&parent);
        // The look is set while the widget is neither sized nor shown, and is not set again below:
        // showing the parent has to start the decode from the remembered look.
        backdrop->setLook(wallpaper(path, 0.6));
        QVERIFY(!backdrop->isDecoding());
        PoolGate gate;
        parent.resize(90, 60);
        backdrop->setGeometry(parent.rect());
        parent.show();
        QVERIFY(backdrop->isDecoding());
        gate.open();
        QVERIFY(settle(*backdrop));
        QVERIFY(backdrop->hasPicture());
    }

    // Destroyed while decoding: the late result touches nothing.
    void destroyedWhileDecoding()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("late.png"));
        QImage picture(1200, 900, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        QVERIFY(picture.save(path));
        // Declared outside the inner block, so the gate stays closed while the backdrop is
        // destroyed and the decode can only run afterwards.
        PoolGate gate;
        {
            WallpaperBackdrop backdrop;
            backdrop.resize(300, 200);
            backdrop.show();
            backdrop.setLook(wallpaper(path, 0.3, 12));
            QVERIFY(backdrop.isDecoding());
        }
        gate.open();
        // First the decode has to end, then the events it posted have to be delivered, or a late
        // result would never be tried. There is no check after this: the test passes by getting to
        // its end without a crash.
        QThreadPool::globalInstance()->waitForDone();
        TestSupport::drainEvents();
    }
};

QTEST_MAIN(TstWallpaperBackdrop)
#include "tst_wallpaper_backdrop.moc"
