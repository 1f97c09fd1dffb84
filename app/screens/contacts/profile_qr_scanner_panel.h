#pragma once

#include "core/async/task_scope.h"
#include "core/oskel/contact_invite_client.h"
#include "core/oskel/profile_qr_payload.h"
#include "widgets/camera_qr_scanner.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

class ContactsStore;
class OskelPeerStore;
class QVBoxLayout;

// What the profile QR scanner works with: the contacts and cached device
// addresses it saves to, the device approval of a resolved seal, and the
// relay's resolution of short seal links (`ScreenFactory::profileQrScanServices`
// gives the application's).
struct ProfileQrScanServices
{
    ContactsStore *contacts = nullptr;
    OskelPeerStore *peers = nullptr;
    // Approves the device a resolved seal names (nothing for other links).
    std::function<QCoro::Task<void>(ParsedContactLink link)> acceptInvite;
    std::function<QCoro::Task<std::optional<ContactInviteResolution>>(QString link)> resolveLink;
};

// The camera, one detected code at a time, the card of what it found and its
// save. A detection locks the panel (the camera stops) until the user scans
// again; a short seal link is resolved through the relay before anything is
// shown. In add-contact mode the main button hands the payload on instead of
// saving it.
class ProfileQrScannerPanel : public QWidget
{
    Q_OBJECT

public:
    struct Options
    {
        bool forAddContact = false;
        // The camera may run.
        bool active = true;
        std::function<void(const ProfileQrPayload &payload)> onPayload;
        bool showPrivacyNotes = true;
    };

    ProfileQrScannerPanel(ProfileQrScanServices services, Options options, QWidget *parent = nullptr);
    ~ProfileQrScannerPanel() override;

    void setActive(bool active);
    void handleDetect(const QrCapture &capture);
    // The result's main button ("Add Contact" or "Use in Add Contact").
    void saveContact();
    // Back to the camera ("Scan Again", "Scan Another", "Cancel").
    void scanAgain();

    CameraQrScanner *scanner() const { return m_scanner; }
    const std::optional<ProfileQrPayloadResult> &result() const { return m_result; }
    bool isLocked() const { return m_locked; }
    bool isResolving() const { return m_resolving; }
    bool isSaving() const { return m_saving; }
    bool isSaved() const { return m_saved; }

private:
    void queueStart();
    void startScanner();
    void rebuild();
    QWidget *buildScannerCard();
    QWidget *buildResultCard(const ProfileQrPayload &payload);
    QWidget *buildInvalidCard();
    QCoro::Task<void> processPayload(QString text);
    QCoro::Task<ProfileQrPayloadResult> parseOrResolvePayload(QString text);
    QCoro::Task<void> runSave(ProfileQrPayload payload);

    ProfileQrScanServices m_services;
    Options m_options;
    std::optional<ProfileQrPayloadResult> m_result;
    bool m_locked = false;
    bool m_resolving = false;
    bool m_saving = false;
    bool m_saved = false;
    QVBoxLayout *m_column = nullptr;
    QWidget *m_scannerCard = nullptr;
    CameraQrScanner *m_scanner = nullptr;
    QWidget *m_paused = nullptr;
    QPointer<QWidget> m_card;
    TaskScope m_scope{QStringLiteral("ProfileQrScanner")};
};
