#pragma once

#include "core/oskel/oskel_models.h"
#include "core/oskel/oskel_verified_device.h"
#include "core/ui/oskel_theme_palette.h"

#include <QWidget>
#include <functional>
#include <optional>

// One device the relay directory lists for a contact, as the profile's
// device section found it.
struct ContactDeviceDetails
{
    OskelDeviceIdentity identity;
    // The safety number between this device and that one, when computed.
    std::optional<OskelFingerprint> fingerprint;
    // Why there is no safety number.
    std::optional<QString> note;
    // This device's full approval of that device, when stored.
    std::optional<OskelVerifiedDevice> verifiedRecord;
    // An approval or a direct grant matches the device's current key.
    bool approved = false;
};

// What a device card shows and offers, worked out from the details.
struct ContactDeviceCardInputs
{
    ContactDeviceDetails details;
    std::optional<QString> groupedFingerprint;
    std::optional<QString> qrPayload;
    bool verified = false;
    std::optional<QString> verifiedAt;
    QString shortIdentityKey;
    bool canCopy = false;
    bool canMarkVerified = false;
    bool canClear = false;

    static ContactDeviceCardInputs from(const ContactDeviceDetails &details);
    // "Verified <time>", else the approval's or the unverified line.
    QString status() const;
};

// A device's card: device and registration ids, the shortened key, the
// status line, the grouped safety number, the note, the safety-number QR
// code on a white tile and the buttons the inputs allow.
class ContactDeviceCard : public QWidget
{
    Q_OBJECT

public:
    ContactDeviceCard(ContactDeviceCardInputs inputs, OskelThemeColors colors, QWidget *parent = nullptr);

    const ContactDeviceCardInputs &inputs() const { return m_inputs; }

    static constexpr int kQrSide = 132;

signals:
    void copyRequested();
    void markVerifiedRequested();
    void clearRequested();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    ContactDeviceCardInputs m_inputs;
    OskelThemeColors m_colors;
};
