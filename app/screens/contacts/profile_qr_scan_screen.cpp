/*
 * Sets a scanner panel into a settings page and turns the payload it hands back into the result
 * the view closes with. The panel does the scanning and saving itself; it runs the callback only
 * in add-contact mode, so otherwise the page stays open after a save.
 */
#include "screens/contacts/profile_qr_scan_screen.h"

#include "widgets/kit/view_frame.h"
#include "widgets/settings_sections.h"

#include <QPointer>
#include <QVBoxLayout>

ProfileQrScanScreen::ProfileQrScanScreen(ProfileQrScanServices services, bool forAddContact, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("ProfileQrScanScreen"));
    ProfileQrScannerPanel::Options options;
    options.forAddContact = forAddContact;
    options.active = true;
    options.showPrivacyNotes = true;
    // QVariant::fromValue relies on the metatype declared for ProfileQrPayload in the header.
    options.onPayload = [this](const ProfileQrPayload &payload) { ViewFrame::maybePop(this, QVariant::fromValue(payload)); };
    m_panel = new ProfileQrScannerPanel(std::move(services), std::move(options));
    auto *hero = new SettingsHeroCard(
        QStringLiteral("Scan a Oskel QR"),
        QStringLiteral("Add a Oskel contact from a private-safe profile QR. The scan accepts only Oskel contact links."));
    auto *body = new SettingsPageBody({hero, m_panel, new SettingsFooter()}, 560);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new SettingsScreenScaffold(QStringLiteral("Scan Oskel QR"), body, this));
}
