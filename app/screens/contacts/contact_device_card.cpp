/*
 * Turns one device's details into ready texts and flags, then shows them as a card.
 * ContactDeviceCardInputs::from() makes the decisions about verification and permitted actions,
 * and the constructor lays out whatever those inputs hold, leaving out parts that are unset. The
 * buttons only emit signals, so copying, marking and clearing are left to whoever connects to
 * them. The frame is painted separately in paintEvent(), beneath the child widgets.
 */
#include "screens/contacts/contact_device_card.h"

#include "core/oskel/oskel_verification_store.h"
#include "screens/contacts/contact_device_format.h"
#include "widgets/oskel_qr_code.h"
#include "widgets/settings_sections.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

const QColor kVerifiedGreen(0x2E, 0x9E, 0x5B);
const QColor kNoteOrange(0xE0, 0x8A, 0x1E);

// The card's three button icons: two sheets (copy), a shield with a tick
// (verified) and a shield crossed out (clear).
QIcon cardIcon(const QString &name, const QColor &color)
{
    // The coordinates below are laid out for this 40 by 40 canvas, so another size means redrawing
    // the shapes.
    QPixmap pixmap(40, 40);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    // Any name other than "copy" draws the shield, and any other than "verified" crosses it out,
    // so a new icon needs its own branch.
    if (name == QLatin1String("copy")) {
        p.drawRoundedRect(QRectF(13, 12, 18, 22), 3, 3);
        p.drawPolyline(QPolygonF({QPointF(9, 26), QPointF(9, 8), QPointF(24, 8)}));
    } else {
        QPainterPath shield;
        shield.moveTo(20, 6);
        shield.lineTo(32, 11);
        shield.cubicTo(32, 24, 27, 31, 20, 35);
        shield.cubicTo(13, 31, 8, 24, 8, 11);
        // The path has run from the top point down the right side and up the left to (8, 11);
        // closing it draws the last edge back to (20, 6).
        shield.closeSubpath();
        p.drawPath(shield);
        if (name == QLatin1String("verified"))
            p.drawPolyline(QPolygonF({QPointF(14, 20), QPointF(18.5, 24.5), QPointF(26, 16)}));
        else
            p.drawLine(QPointF(6, 6), QPointF(34, 34));
    }
    return QIcon(pixmap);
}

// The view serves only to look up the font. The label has no parent until the card's layout takes
// it, so a label that is not added to a layout would be left without an owner.
QLabel *line(const QString &text, QWidget *view, double pixels, int weight, const QColor &color, const QString &key)
{
    auto *label = new QLabel(text);
    label->setObjectName(key);
    label->setWordWrap(true);
    label->setFont(settingsFont(view, pixels, weight));
    label->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
    return label;
}

} // namespace

ContactDeviceCardInputs ContactDeviceCardInputs::from(const ContactDeviceDetails &details)
{
    ContactDeviceCardInputs inputs;
    inputs.details = details;
    // Without a fingerprint both texts stay unset, and the card then shows no safety number, no QR
    // code and no Copy button.
    if (details.fingerprint) {
        inputs.groupedFingerprint = ContactDeviceFormat::formatFingerprint(details.fingerprint->displayable);
        inputs.qrPayload = ContactDeviceFormat::qrPayload(details.identity.address, *details.fingerprint);
    }
    // Having a record is not enough: it is compared with the identity and fingerprint the device
    // has now, and a record that no longer matches counts as not verified.
    inputs.verified = OskelVerificationStore::matchesCurrentIdentity(details.identity, details.verifiedRecord, details.fingerprint);
    // The record is dereferenced without a test, which relies on a match being impossible when
    // there is no record.
    if (inputs.verified)
        inputs.verifiedAt = ContactDeviceFormat::formatVerifiedAt(details.verifiedRecord->verifiedAt);
    inputs.shortIdentityKey = ContactDeviceFormat::shortIdentityKey(details.identity.identityPublicKeyB64);
    inputs.canCopy = details.fingerprint.has_value();
    // Marking and clearing exclude each other. An unverified device with a fingerprint offers Copy
    // and Mark verified; once verified, it offers Copy and Clear.
    inputs.canMarkVerified = details.fingerprint.has_value() && !inputs.verified;
    inputs.canClear = inputs.verified;
    return inputs;
}

// Verification is tested first, so a device that is both verified and approved shows its
// verification time rather than the approval text.
QString ContactDeviceCardInputs::status() const
{
    if (verified)
        return QStringLiteral("Verified ") + verifiedAt.value_or(QString());
    if (details.approved)
        return QStringLiteral("Ready to message \u00B7 Safety number comparison is optional");
    return QStringLiteral("Not verified yet");
}

// The inputs have been moved into m_inputs, so the body must read that member and not the emptied
// parameter.
ContactDeviceCard::ContactDeviceCard(ContactDeviceCardInputs inputs, OskelThemeColors colors, QWidget *parent)
    : QWidget(parent), m_inputs(std::move(inputs)), m_colors(colors)
{
    const QString id = QString::number(m_inputs.details.identity.address.deviceId);
    // Prefix for the object names of the card's parts, which keeps cards of different device IDs
    // apart: device 3 gives "contact-device-3" and "contact-device-3-status".
    const QString key = QStringLiteral("contact-device-") + id;
    setObjectName(key);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(14, 12, 14, 12);
    column->setSpacing(6);
    column->addWidget(line(QStringLiteral("Device ") + id, this, 14, 700, colors.text, key + QStringLiteral("-title")));
    column->addWidget(line(QStringLiteral("Registration ") + QString::number(m_inputs.details.identity.registrationId), this, 12, 400,
                           colors.textSoft, key + QStringLiteral("-registration")));
    column->addWidget(line(QStringLiteral("Identity key: ") + m_inputs.shortIdentityKey, this, 12, 400, colors.textSoft,
                           key + QStringLiteral("-key")));
    column->addWidget(line(m_inputs.status(), this, 13, m_inputs.verified ? 600 : 400, m_inputs.verified ? kVerifiedGreen : colors.text,
                           key + QStringLiteral("-status")));
    if (m_inputs.groupedFingerprint) {
        QLabel *number = line(*m_inputs.groupedFingerprint, this, 14, 700, colors.text, key + QStringLiteral("-fingerprint"));
        number->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        column->addWidget(number);
    }
    if (m_inputs.details.note)
        column->addWidget(line(*m_inputs.details.note, this, 13, 500, kNoteOrange, key + QStringLiteral("-note")));
    if (m_inputs.qrPayload) {
        auto *tile = new QWidget;
        tile->setObjectName(key + QStringLiteral("-qr"));
        tile->setAttribute(Qt::WA_StyledBackground);
        // Selecting by object name keeps the white background and the rounding on the tile and off
        // the code inside it.
        tile->setStyleSheet(QStringLiteral("#%1 { background: white; border-radius: 14px; }").arg(tile->objectName()));
        auto *tileLayout = new QVBoxLayout(tile);
        tileLayout->setContentsMargins(10, 10, 10, 10);
        OskelQrCode::Params qr;
        qr.data = *m_inputs.qrPayload;
        qr.size = kQrSide;
        // Fixed dark modules on white, whatever the theme, keep the code's contrast in a dark
        // theme too; only the accent follows the theme.
        qr.moduleColor = QColor(0x14, 0x09, 0x1D);
        qr.frameColor = qr.moduleColor;
        qr.coreColor = qr.moduleColor;
        qr.accentColor = colors.accent;
        qr.backgroundColor = Qt::white;
        qr.emblem = false;
        qr.semanticLabel = QStringLiteral("Safety number QR code");
        auto *code = new OskelQrCode(qr, tile);
        // Same side as qr.size. With the 10 pixel margins the tile comes to kQrSide + 20 each way.
        code->setFixedSize(kQrSide, kQrSide);
        tileLayout->addWidget(code);
        column->addWidget(tile, 0, Qt::AlignLeft);
    }
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    // Takes the signal to emit as a member pointer, so a click is passed on with no slot in
    // between. Capturing by reference is fine because the lambda is used only inside this
    // constructor.
    const auto addButton = [&](const QString &label, const QString &icon, const QString &suffix, void (ContactDeviceCard::*signal)()) {
        auto *button = new QPushButton(cardIcon(icon, colors.text), label);
        button->setObjectName(key + suffix);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 12px;"
                                             " padding: 6px 12px; font-weight: 600; }")
                                  .arg(colors.surfaceAlt.name(), colors.text.name(), colors.border.name()));
        connect(button, &QPushButton::clicked, this, signal);
        buttons->addWidget(button);
    };
    if (m_inputs.canCopy)
        addButton(QStringLiteral("Copy"), QStringLiteral("copy"), QStringLiteral("-copy"), &ContactDeviceCard::copyRequested);
    if (m_inputs.canMarkVerified)
        addButton(QStringLiteral("Mark verified"), QStringLiteral("verified"), QStringLiteral("-mark"),
                  &ContactDeviceCard::markVerifiedRequested);
    if (m_inputs.canClear)
        addButton(QStringLiteral("Clear"), QStringLiteral("clear"), QStringLiteral("-clear"), &ContactDeviceCard::clearRequested);
    // Takes up the spare width, so the buttons stay at the left however many were added.
    buttons->addStretch(1);
    column->addLayout(buttons);
}

void ContactDeviceCard::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(m_colors.border, 1));
    p.setBrush(m_colors.surfaceAlt);
    // A 1 pixel pen is centred on its path, so the half pixel inset keeps the outline inside the
    // widget: at a width of 200 the path runs from 0.5 to 199.5 and the stroke covers 0 to 200.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
}
