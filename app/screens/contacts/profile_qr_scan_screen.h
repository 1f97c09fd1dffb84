#pragma once

#include "screens/contacts/profile_qr_scanner_panel.h"

#include <QWidget>

// "Scan Oskel QR": the scanner panel with its privacy notes on a settings
// page. To add a contact at once, or (`forAddContact`) to hand the scanned
// payload back: the screen then closes with it as its result (a
// `ProfileQrPayload` in the QVariant).
class ProfileQrScanScreen : public QWidget
{
    Q_OBJECT

public:
    ProfileQrScanScreen(ProfileQrScanServices services, bool forAddContact, QWidget *parent = nullptr);

    ProfileQrScannerPanel *panel() const { return m_panel; }

private:
    ProfileQrScannerPanel *m_panel = nullptr;
};

Q_DECLARE_METATYPE(ProfileQrPayload)
