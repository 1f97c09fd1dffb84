/*
 * Builds the sheet of sending choices and turns its outcome into an optional policy. show() puts a
 * sheet on the nearest modal layer and waits. The confirming button runs confirm(), which saves
 * the Wi-Fi choice and only then calls finish(); the cancel button calls finish() directly.
 * finish() records the result, emits the signal and closes the layer with a QVariant, which show()
 * turns back into a policy or none.
 */
#include "widgets/attachment_options_sheet.h"

#include "widgets/kit/modal_layer.h"
#include "widgets/kit/view_frame.h"
#include "widgets/oskel_switch.h"
#include "widgets/settings_sections.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

// Lets the policy travel inside a QVariant from finish() to show().
Q_DECLARE_METATYPE(MediaSendPolicy)

namespace {

constexpr double kMaxHeightFactor = 0.9;

// A switch row: its title and subtitle on the left, the switch on the right.
OskelSwitch *addSwitchRow(QVBoxLayout *column, QWidget *view, const QString &name, const QString &title,
                          const QString &subtitle, bool on)
{
    // Created without a parent: adding the row to the column hands it to the widget that owns the
    // layout, and the labels and switch go to the row in the same way.
    auto *row = new QWidget;
    // The row's name derives from the switch's: `attachment-options-wifi-only` gives
    // `attachment-options-wifi-only-row`.
    row->setObjectName(name + QStringLiteral("-row"));
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(0, 4, 0, 4);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *heading = new QLabel(title);
    heading->setFont(settingsFont(view, 15, 600));
    heading->setStyleSheet(QStringLiteral("color: %1;").arg(settingsTheme(view).text.name()));
    auto *sub = new QLabel(subtitle);
    sub->setFont(settingsFont(view, 13));
    sub->setStyleSheet(QStringLiteral("color: %1;").arg(settingsTheme(view).textSoft.name()));
    texts->addWidget(heading);
    texts->addWidget(sub);
    // The stretch gives the texts the spare width and keeps the switch at the right edge.
    line->addLayout(texts, 1);
    auto *toggle = new OskelSwitch;
    toggle->setObjectName(name);
    toggle->setCheckable(true);
    toggle->setChecked(on);
    toggle->setAccessibleName(title);
    line->addWidget(toggle, 0, Qt::AlignVCenter);
    column->addWidget(row);
    return toggle;
}

} // namespace

AttachmentOptionsSheet::AttachmentOptionsSheet(bool allImages, bool wifiOnly, SaveWifiOnly saveWifiOnly, QWidget *parent)
    : QWidget(parent), m_saveWifiOnly(std::move(saveWifiOnly))
{
    setObjectName(QStringLiteral("attachment-options-sheet"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 16, 20, 16);
    column->setSpacing(12);
    m_title = new QLabel(allImages ? QStringLiteral("Photo options") : QStringLiteral("Send Attachment"));
    m_title->setObjectName(QStringLiteral("attachment-options-title"));
    m_title->setFont(settingsFont(this, 18, 700));
    m_title->setStyleSheet(QStringLiteral("color: %1;").arg(settingsTheme(this).text.name()));
    column->addWidget(m_title);
    m_note = new QLabel(QStringLiteral("Attachments keep their original size by default. Metadata removal supports JPEG, PNG "
                                       "and still WebP photos. Processed WebP photos are sent as PNG."));
    m_note->setObjectName(QStringLiteral("attachment-options-note"));
    m_note->setWordWrap(true);
    m_note->setAlignment(Qt::AlignHCenter);
    m_note->setFont(settingsFont(this, 13));
    m_note->setStyleSheet(QStringLiteral("color: %1;").arg(settingsTheme(this).textSoft.name()));
    column->addWidget(m_note);
    m_strip = addSwitchRow(column, this, QStringLiteral("attachment-options-strip-metadata"), QStringLiteral("Strip metadata"),
                           QStringLiteral("Only if you want to remove EXIF data"), false);
    m_wifi = addSwitchRow(column, this, QStringLiteral("attachment-options-wifi-only"), QStringLiteral("Upload only on Wi-Fi"),
                          QStringLiteral("Optional global preference"), wifiOnly);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("Cancel"));
    m_cancel->setObjectName(QStringLiteral("attachment-options-cancel"));
    m_cancel->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2; border-radius: 16px;"
                                           " min-height: 18px; padding: 8px 16px; font-weight: 600; }")
                                .arg(settingsTheme(this).text.name(), settingsTheme(this).border.name()));
    m_confirm = new QPushButton(allImages ? QStringLiteral("Continue to review") : QStringLiteral("Send Original"));
    m_confirm->setObjectName(QStringLiteral("attachment-options-confirm"));
    m_confirm->setDefault(true);
    m_confirm->setStyleSheet(QStringLiteral("QPushButton { background: #8e3b5f; color: white; border: none; border-radius: 16px;"
                                            " min-height: 18px; padding: 8px 16px; font-weight: 700; }"
                                            " QPushButton:disabled { background: #6b4a58; }"));
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_confirm);
    column->addLayout(buttons);
    column->addStretch(1);

    connect(m_cancel, &QPushButton::clicked, this, [this] { finish(std::nullopt); });
    connect(m_confirm, &QPushButton::clicked, this, [this] { m_scope.start(confirm(), QStringLiteral("confirm")); });
}

QCoro::Task<void> AttachmentOptionsSheet::confirm()
{
    // A second press while a save is running does nothing.
    if (m_saving)
        co_return;
    // The save belongs to the caller and may outlast the sheet, so members are touched after the
    // wait only if this pointer still holds.
    QPointer<AttachmentOptionsSheet> self(this);
    // Both switches are read before the wait. Flipping one during the save then changes neither
    // what is stored nor the policy returned.
    const bool strip = m_strip->isChecked();
    const bool wifi = m_wifi->isChecked();
    m_saving = true;
    m_confirm->setEnabled(false);
    try {
        // Without a save function the sheet simply closes with the policy.
        if (m_saveWifiOnly)
            co_await m_saveWifiOnly(wifi);
    } catch (...) {
        // After a failure the sheet becomes usable again, so the user can retry or cancel. The
        // error still goes on to the scope that started the task.
        if (self) {
            self->m_saving = false;
            self->m_confirm->setEnabled(true);
        }
        throw;
    }
    if (!self)
        co_return;
    // The button stays disabled, since the sheet is about to close.
    m_saving = false;
    finish(MediaSendPolicy{MediaQualityPreset::original, strip, wifi});
}

void AttachmentOptionsSheet::finish(std::optional<MediaSendPolicy> policy)
{
    // Stored before the signal, so a slot can already read result(). The sheet is still used after
    // the signal, so a slot must not delete it directly.
    m_result = policy;
    Q_EMIT finished(policy);
    if (ModalLayer *layer = ViewFrame::nearestModalLayer(this))
        layer->close(this, policy ? QVariant::fromValue(*policy) : QVariant());
}

QCoro::Task<std::optional<MediaSendPolicy>> AttachmentOptionsSheet::show(QWidget *context, bool allImages, bool wifiOnly,
                                                                         SaveWifiOnly saveWifiOnly)
{
    ModalLayer *layer = ViewFrame::nearestModalLayer(context);
    // Without a layer to open on, the caller gets the same answer as after a cancel.
    if (!layer)
        co_return std::nullopt;
    auto *sheet = new AttachmentOptionsSheet(allImages, wifiOnly, std::move(saveWifiOnly));
    // The sheet itself is not touched after this wait; the answer comes from the returned value
    // alone.
    const QVariant result = co_await layer->showSheet(sheet, true, kMaxHeightFactor);
    if (!result.isValid() || !result.canConvert<MediaSendPolicy>())
        co_return std::nullopt;
    co_return result.value<MediaSendPolicy>();
}
