/*
 * Lets the user pick, replace or clear their own photo for a contact. A click starts a task in the
 * editor's scope, the photo store does the saving, and its change notice brings the buttons up to
 * date. The avatar listens to the same store by itself, so refresh() handles the buttons only.
 * Picking a file can outlast the editor, so that flow holds a guarded pointer and checks it after
 * waiting. Both stores must outlive the editor.
 */
#include "widgets/contact_photo_editor.h"

#include "core/async/async.h"
#include "core/errors.h"
#include "core/log.h"
#include "widgets/kit/modal_layer.h"
#include "widgets/kit/oskel_avatar.h"
#include "widgets/kit/view_frame.h"
#include "state/contact_photo_store.h"
#include "state/contacts_store.h"
#include "widgets/contact_avatar.h"
#include "widgets/oskel_icon_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QPushButton *textButton(const QString &text, const QString &key, const OskelThemeColors &colors, bool icon)
{
    auto *button = new QPushButton(text);
    button->setObjectName(key);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    // The second padding value completes the first: with an icon it reads "8px 12px 8px 36px",
    // which leaves 36 pixels on the left for the glyph; without one both sides get 12.
    button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none; padding: 8px 12px %2; font-weight: 600; }"
                                         " QPushButton:disabled { color: %3; }")
                              .arg(colors.accent.name(), icon ? QStringLiteral("8px 36px") : QStringLiteral("8px 12px"),
                                   colors.textSoft.name()));
    if (icon) {
        auto *glyph = new OskelIconView(QStringLiteral("add_photo"), colors.accent, 18, button);
        glyph->move(12, 8);
    }
    return button;
}

} // namespace

ContactPhotoEditor::ContactPhotoEditor(ContactPhotoStore &photos, ContactsStore &contacts, QString contactId,
                                       QString displayName, PickPhoto pickPhoto, OskelThemeColors colors,
                                       QWidget *parent)
    : QWidget(parent)
    , m_photos(photos)
    , m_contacts(contacts)
    , m_contactId(std::move(contactId))
    , m_pickPhoto(std::move(pickPhoto))
{
    setObjectName(QStringLiteral("contact-photo-editor"));
    m_avatar = new ContactAvatar(m_photos, m_contactId, OskelAvatar::initialOf(displayName, QStringLiteral("?")), 46);
    m_set = textButton(QStringLiteral("Set contact photo"), QStringLiteral("set-contact-photo"), colors, true);
    m_clear = textButton(QStringLiteral("Use their photo"), QStringLiteral("clear-contact-photo"), colors, false);
    auto *note = new QLabel(QStringLiteral("Photos you set here are visible only to you."));
    QFont small = note->font();
    small.setPixelSize(12);
    note->setFont(small);
    QPalette notePalette = note->palette();
    notePalette.setColor(QPalette::WindowText, withOpacity(colors.textSoft, 0.8));
    note->setPalette(notePalette);
    note->setAlignment(Qt::AlignHCenter);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_set);
    buttons->addWidget(m_clear);
    buttons->addStretch(1);
    auto *column = new QVBoxLayout(this);
    column->setSpacing(8);
    column->addWidget(m_avatar, 0, Qt::AlignHCenter);
    column->addLayout(buttons);
    column->addWidget(note);

    connect(m_set, &QPushButton::clicked, this, [this] {
        m_scope.start(choose(), QStringLiteral("choose"));
    });
    connect(m_clear, &QPushButton::clicked, this, [this] {
        // The store's write runs to its end if the editor goes meanwhile.
        m_scope.start(m_photos.clearLocalPhoto(m_contactId), QStringLiteral("clear"));
    });
    m_listener = m_photos.photos().addListener(this, [this] { refresh(); });
    refresh();
}

ContactPhotoEditor::~ContactPhotoEditor()
{
    m_photos.photos().removeListener(m_listener);
}

// A photo shared by the contact does not count, so the button for going back to it appears only
// when there is a local photo to clear.
bool ContactPhotoEditor::hasLocalPhoto() const
{
    const std::optional<ContactPhoto> photo = m_photos.photoFor(m_contactId);
    return photo && photo->localPath;
}

void ContactPhotoEditor::refresh()
{
    const bool local = hasLocalPhoto();
    m_set->setText(local ? QStringLiteral("Change contact photo") : QStringLiteral("Set contact photo"));
    // Both buttons are disabled while a choice runs, so a clear cannot be clicked between the pick
    // and its save.
    m_set->setEnabled(!m_choosing);
    m_clear->setVisible(local);
    m_clear->setEnabled(!m_choosing);
}

QCoro::Task<void> ContactPhotoEditor::choose()
{
    // The work is in a static coroutine that holds a QPointer instead of `this`, so it can notice
    // that the editor was deleted while it waited.
    return runChoose(this);
}

QCoro::Task<void> ContactPhotoEditor::runChoose(QPointer<ContactPhotoEditor> editor)
{
    // A second call during a running choice returns at once; it does not wait for the first.
    if (!editor || editor->m_choosing)
        co_return;
    editor->m_choosing = true;
    editor->refresh();
    bool failed = false;
    try {
        // The copy lives in the coroutine, so the function and what it captured stay valid if the
        // editor is deleted while picking.
        const PickPhoto pick = editor->m_pickPhoto;
        const std::optional<QString> path = pick ? co_await pick(editor) : std::nullopt;
        // Saves only if a file was picked, the editor still exists and the contact is still
        // stored; the contact may have been removed meanwhile. A cancelled pick changes nothing
        // and shows no message.
        if (path && editor && editor->m_contacts.getById(NormalizedId(editor->m_contactId))) {
            ContactPhotoStore &photos = editor->m_photos;
            co_await photos.setLocalPhoto(editor->m_contactId, *path);
        }
    } catch (const std::exception &) {
        // Only noted here, because the editor must be checked before the message is shown. An
        // exception from the picker ends here too.
        failed = true;
    }
    if (!editor)
        co_return;
    if (failed) {
        if (ModalLayer *layer = ViewFrame::nearestModalLayer(editor))
            layer->postSnackBar(QString::fromUtf8(kSaveFailedText), 4000);
    }
    // Reached after success, cancel and failure alike; otherwise the buttons would stay disabled.
    editor->m_choosing = false;
    editor->refresh();
}
