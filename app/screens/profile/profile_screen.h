#pragma once

#include "core/async/task_scope.h"
#include "screens/profile/profile_screen_services.h"
#include "widgets/oskel_contact_seal.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <optional>

class OskelAvatar;
class ProfileHeader;
class ProfileQrPager;
class ProfileQrScannerPanel;
class ProfileSealController;
class QLabel;
class QPushButton;
class QVBoxLayout;
class SettingsPageBody;

// The user's own profile ("/profile", "/profile-qr"): photo, display name
// ("title") and build, and a two-page QR section: Share shows the contact
// seal as a QR card with its copy, share and renewal actions, Scan holds the
// profile QR scanner. Screen capture is kept off while the seal shows, and
// always while the user's setting forbids screenshots. The seal's logic is
// ProfileSealController's; the screen binds to it, edits the name and photo,
// and waits in its task scope, ended with it.
class ProfileScreen : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kMaxContentWidth = 520;
    static constexpr int kPagerMs = 220;

    explicit ProfileScreen(ProfileScreenServices services, QWidget *parent = nullptr);
    ~ProfileScreen() override;

    ProfileSealController *seal() const { return m_seal; }
    // 0 = Share, 1 = Scan.
    int qrPageIndex() const { return m_qrPageIndex; }
    bool avatarBusy() const { return m_avatarBusy; }
    // "" until the package version has been read.
    QString versionText() const { return m_versionText; }
    OskelContactSealPreset sealPreset() const { return m_preset; }
    // The title editor's text.
    QString titleText() const { return m_titleText; }
    void setTitleText(const QString &text) { m_titleText = text; }
    // The display name as shown: trimmed, the placeholder when blank.
    QString shownName() const;
    // Whether screen capture was last asked to be blocked (none before the
    // first switch).
    std::optional<bool> protectionApplied() const { return m_protectionApplied; }
    ProfileQrScannerPanel *scanner() const { return m_scanner; }

    // A tab tapped: the pager slides there.
    void setQrPage(int index);
    // The user swiped the pager to `index`.
    void handleQrPageChanged(int index);
    // Fills the title text: the name when the user chose one, else empty.
    void syncTitleController();
    // Stores the title text as the display name; a changed name renews the seal.
    QCoro::Task<void> saveTitle();
    // The "Change Title" dialog; completes when it has closed.
    QCoro::Task<void> showTitleEditor();
    // The photo sheet; completes when it has closed and its choice has run.
    QCoro::Task<void> showAvatarActions();
    QCoro::Task<void> changeProfilePhoto();
    QCoro::Task<void> clearProfilePhoto();
    // Blocks capture while the seal shows or the setting forbids screenshots.
    void applyQrScreenshotProtection();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void build();
    void rebuild();
    void rebuildSharePage();
    QWidget *buildLoadingCard();
    QWidget *buildSealView(const QString &link);
    void loadPackageInfo();
    void showSnack(const QString &text);
    void start(QCoro::Task<void> task, const QString &event);
    QCoro::Task<void> runProtection();

    const ProfileScreenServices m_services;
    ProfileSealController *m_seal = nullptr;
    int m_qrPageIndex = 0;
    bool m_avatarBusy = false;
    QString m_versionText;
    OskelContactSealPreset m_preset = OskelContactSealPreset::obsidian;
    QString m_titleText;

    SettingsPageBody *m_body = nullptr;
    ProfileHeader *m_header = nullptr;
    QPushButton *m_shareTab = nullptr;
    QPushButton *m_scanTab = nullptr;
    ProfileQrPager *m_pager = nullptr;
    QWidget *m_sharePage = nullptr;
    QVBoxLayout *m_shareColumn = nullptr;
    QWidget *m_shareContent = nullptr;
    ProfileQrScannerPanel *m_scanner = nullptr;

    int m_identityListener = 0;
    int m_screenshotsListener = 0;
    bool m_protectionWanted = false;
    bool m_protectionRunning = false;
    bool m_protectionWaitsForWindow = false;
    std::optional<bool> m_protectionApplied;
    QPointer<QWidget> m_protectedWindow;
    // Last: cancelled first when the screen goes.
    TaskScope m_scope{QStringLiteral("Profile")};
};
