#pragma once

#include "core/async/task_scope.h"

#include <QCoro/QCoroTask>
#include <QImage>
#include <QStringList>
#include <QWidget>
#include <memory>

class QLabel;

// What one look of the camera found: the raw texts of the QR codes in the
// frame, in the decoder's order (none when the frame holds no code).
struct QrCapture
{
    QStringList texts;
};

// The platform's camera QR scanner: the first camera's picture filling the
// view, each frame decoded off the event loop (one at a time; frames that
// arrive meanwhile are skipped) and every decoded frame handed on as a
// capture through `detected`. Without a camera it shows why
// ("camera-scanner-error") and detects nothing. Tests and the devtool hand
// captures in with `handCapture`.
class CameraQrScanner : public QWidget
{
    Q_OBJECT

public:
    // What the view says when there is no camera, and when the camera
    // failed; each screen that holds a scanner words its own.
    struct Texts
    {
        QString noCamera = QStringLiteral("No camera is available on this device. Paste the invite instead.");
        QString failed = QStringLiteral("The camera could not be started. Paste the invite instead.");
    };

    explicit CameraQrScanner(QWidget *parent = nullptr);
    explicit CameraQrScanner(Texts texts, QWidget *parent = nullptr);
    ~CameraQrScanner() override;

    // The camera runs from construction; stopped, it reports nothing until
    // started again.
    void start();
    void stop();

    bool hasCamera() const;
    QString errorText() const;
    // A capture as if the camera had taken it.
    void handCapture(const QrCapture &capture);

signals:
    void detected(const QrCapture &capture);

private:
    struct Camera;
    void showError(const QString &text);
    QCoro::Task<void> decode(QImage picture);

    Texts m_texts;
    std::unique_ptr<Camera> m_camera;
    QLabel *m_error = nullptr;
    TaskScope m_scope{QStringLiteral("CameraScanner")};
};
