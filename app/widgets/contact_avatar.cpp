/*
 * Stacks a drawn avatar and an optional fallback widget of the same size, and shows one of them. A
 * photo path wins, and without one the fallback takes its place if it was given. The choice is
 * made again at each change of the photo map. The store must outlive the widget, whose destructor
 * still uses it to remove the listener.
 */
#include "widgets/contact_avatar.h"

#include "widgets/kit/oskel_avatar.h"
#include "state/contact_photo_store.h"

#include <cmath>

ContactAvatar::ContactAvatar(ContactPhotoStore &photos, std::optional<QString> contactId, QString initial, double radius,
                             QWidget *fallback, QWidget *parent)
    : QWidget(parent)
    , m_photos(photos)
    , m_contactId(std::move(contactId))
    , m_avatar(new OskelAvatar(std::move(initial), std::nullopt, radius, 0, std::nullopt, this))
    , m_fallback(fallback)
{
    // Rounded up so that a fractional diameter is not cut off: radius 22.3 gives 44.6, so 45
    // pixels.
    const int side = int(std::ceil(2 * radius));
    setFixedSize(side, side);
    if (m_fallback) {
        m_fallback->setParent(this);
        m_fallback->setGeometry(0, 0, side, side);
    }
    m_listener = m_photos.photos().addListener(this, [this] { refresh(); });
    refresh();
}

ContactAvatar::~ContactAvatar()
{
    m_photos.photos().removeListener(m_listener);
}

std::optional<QString> ContactAvatar::photoPath() const
{
    if (!m_contactId)
        return std::nullopt;
    const std::optional<ContactPhoto> photo = m_photos.photoFor(*m_contactId);
    if (!photo)
        return std::nullopt;
    return photo->localPath ? photo->localPath : photo->sharedPath;
}

bool ContactAvatar::fallbackShown() const
{
    // Asks relative to this widget, so the answer holds even while the window is not on screen.
    return m_fallback && m_fallback->isVisibleTo(this);
}

void ContactAvatar::refresh()
{
    const std::optional<QString> path = photoPath();
    const bool useFallback = !path && m_fallback;
    if (m_fallback)
        m_fallback->setVisible(useFallback);
    m_avatar->setVisible(!useFallback);
    m_avatar->setImagePath(path);
}
