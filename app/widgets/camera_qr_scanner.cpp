/*
 * Runs the default video input through a capture session into a video widget and reads frames back
 * from that widget's sink. An accepted frame becomes a QImage, is decoded off the event loop, and
 * its texts return to decode, which passes them to handCapture and so to detected. The decoding
 * flag spans that round trip and limits it to one frame. Two pointers carry the state: a null
 * m_camera means no device was found, a non-null m_error means an error is on display.
 */
#include "widgets/camera_qr_scanner.h"

#include "core/async/off_loop.h"
#include "widgets/oskel_qr_reader.h"
#include "widgets/settings_sections.h"

#include <QCamera>
#include <QCameraDevice>
#include <QLabel>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QVBoxLayout>
#include <QVideoFrame>
#include <QVideoSink>
#include <QVideoWidget>
#include <optional>

namespace {

// Frames wider than this are scaled down before they are decoded.
constexpr int kDecodeWidth = 1280;

// The texts of the codes in `picture`; none when it cannot be decoded.
QCoro::Task<QStringList> decodeOffLoop(QImage picture)
{
    try {
        // The picture is moved into the closure, so the work owns its pixels and needs nothing
        // from the widget.
        co_return co_await Async::offLoop([picture = std::move(picture)] {
            // Scaling keeps the aspect ratio: 1920x1080 is decoded as 1280x720, while a frame
            // exactly 1280 wide passes unchanged.
            const QImage scaled = picture.width() > kDecodeWidth ? picture.scaledToWidth(kDecodeWidth) : picture;
            return OskelQrReader::decode(scaled);
        });
    } catch (const std::exception &) {
        co_return QStringList(); // an undecodable frame counts as one without a code
    }
}

} // namespace

// Exists only when a device was found. The session is declared after the camera it points to and
// is therefore destroyed before it; the view belongs to its Qt parent.
struct CameraQrScanner::Camera
{
    std::unique_ptr<QCamera> camera;
    QMediaCaptureSession session;
    QVideoWidget *view = nullptr;
    bool decoding = false;
};

CameraQrScanner::CameraQrScanner(QWidget *parent) : CameraQrScanner(Texts(), parent) { }

CameraQrScanner::CameraQrScanner(Texts texts, QWidget *parent) : QWidget(parent), m_texts(std::move(texts))
{
    setObjectName(QStringLiteral("camera-scanner"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    const QCameraDevice device = QMediaDevices::defaultVideoInput();
    if (device.isNull()) {
        // showError adds its label to layout(), so the column must already be installed here.
        showError(m_texts.noCamera);
        return;
    }
    m_camera = std::make_unique<Camera>();
    m_camera->camera = std::make_unique<QCamera>(device);
    m_camera->view = new QVideoWidget(this);
    m_camera->view->setObjectName(QStringLiteral("camera-scanner-view"));
    column->addWidget(m_camera->view, 1);
    m_camera->session.setCamera(m_camera->camera.get());
    m_camera->session.setVideoOutput(m_camera->view);
    connect(m_camera->camera.get(), &QCamera::errorOccurred, this, [this](QCamera::Error error, const QString &) {
        if (error != QCamera::NoError)
            showError(m_texts.failed);
    });
    connect(m_camera->view->videoSink(), &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame &frame) {
        if (!m_camera || m_camera->decoding || !frame.isValid())
            return;
        QImage image = frame.toImage();
        if (image.isNull())
            return;
        // Set before decode is called, because a QCoro coroutine starts running at the call
        // itself.
        m_camera->decoding = true;
        m_scope.start(decode(std::move(image)), QStringLiteral("decode"));
    });
    m_camera->camera->start();
}

QCoro::Task<void> CameraQrScanner::decode(QImage picture)
{
    const QStringList texts = co_await m_scope.guard(decodeOffLoop(std::move(picture)));
    if (!m_camera)
        co_return;
    // Freed before the capture is emitted, so frames are accepted again even if a slot on detected
    // runs a nested event loop.
    m_camera->decoding = false;
    handCapture(QrCapture{texts});
}

CameraQrScanner::~CameraQrScanner()
{
    if (m_camera && m_camera->camera)
        m_camera->camera->stop();
}

// Does nothing once an error label exists, and nothing here removes that label.
void CameraQrScanner::start()
{
    if (m_camera && !m_error)
        m_camera->camera->start();
}

void CameraQrScanner::stop()
{
    if (m_camera)
        m_camera->camera->stop();
}

bool CameraQrScanner::hasCamera() const
{
    return m_camera && !m_error;
}

QString CameraQrScanner::errorText() const
{
    return m_error ? m_error->text() : QString();
}

void CameraQrScanner::handCapture(const QrCapture &capture)
{
    emit detected(capture);
}

// Serves both a missing device and a later camera error. The label is created once; another error
// only replaces its text.
void CameraQrScanner::showError(const QString &text)
{
    if (m_camera) {
        m_camera->camera->stop();
        if (m_camera->view)
            m_camera->view->hide();
    }
    if (!m_error) {
        const OskelThemeColors theme = settingsTheme(this);
        m_error = new QLabel(this);
        m_error->setObjectName(QStringLiteral("camera-scanner-error"));
        m_error->setWordWrap(true);
        m_error->setAlignment(Qt::AlignCenter);
        m_error->setMargin(24);
        m_error->setFont(settingsFont(this, 15, 500));
        m_error->setStyleSheet(QStringLiteral("color: %1;").arg(theme.textSoft.name()));
        static_cast<QVBoxLayout *>(layout())->addWidget(m_error, 1);
    }
    m_error->setText(text);
}
