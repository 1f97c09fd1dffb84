#pragma once

#include "widgets/camera_qr_scanner.h"

#include <QWidget>

// The join screen's camera page ("Scan Invite"): closes with the trimmed
// text of the first code of the first capture that holds a non-blank one,
// or with nothing when left by its back button. Later detections are
// ignored.
class ChatInviteScanScreen : public QWidget
{
    Q_OBJECT

public:
    explicit ChatInviteScanScreen(QWidget *parent = nullptr);

    CameraQrScanner *scanner() const { return m_scanner; }
    bool isHandled() const { return m_handled; }
    void handleDetect(const QrCapture &capture);

private:
    CameraQrScanner *m_scanner;
    bool m_handled = false;
};
