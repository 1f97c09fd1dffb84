#pragma once

#include "core/ui/item_entries.h"
#include "screens/conversation/attachment_previews.h"
#include "screens/conversation/conversation_colors.h"
#include "screens/conversation/voice_bubble_painter.h"

#include <QCache>
#include <QHash>
#include <QPointer>
#include <QStyledItemDelegate>
#include <functional>
#include <memory>

class ChatMessage;
class QTextLayout;

// Paints one message of the history from the roles of MessageHistoryModel:
// the "New messages" divider, the bubble (or a sticker without one) with
// its reply quote, the body or caption, the placeholder of removed media,
// the reaction tray (a wrapping row of pills), then the metadata line: the
// edited marker, the time and, for own messages, the receipt icon and the
// status label. Every text is laid out as plain text. Layouts are kept for the last rows painted, keyed by
// message, revision and width; row heights by message. Each painted part is
// told as an entry keyed with the message id ("message-body-<id>", ...).
class MessageHistoryDelegate : public QStyledItemDelegate, public ItemParts
{
    Q_OBJECT

public:
    static constexpr int kLayoutCacheRows = 300;
    static constexpr qreal kBubbleShare = 0.72;
    static constexpr qreal kStickerShare = 0.52;
    static constexpr qreal kStickerQuoteShare = 0.54;
    static constexpr int kTextRadius = 18;
    static constexpr int kSenderCornerRadius = 8;
    static constexpr int kMediaRadius = 16;

    explicit MessageHistoryDelegate(ConversationColors colors, QObject *parent = nullptr);
    ~MessageHistoryDelegate() override;

    // A change of readability changes the rows' geometry: the caches go.
    void setColors(const ConversationColors &colors);
    const ConversationColors &colors() const { return m_colors; }

    // How a row is drawn now, as the view animates it: the highlight's
    // share (0..1), the swipe's shift in px and its arrow's opacity, the
    // sticker's scale.
    struct Motion
    {
        double highlight = 0;
        double shift = 0;
        double arrow = 0;
        double stickerScale = 1;
    };
    void setMotion(std::function<Motion(const QModelIndex &)> motion) { m_motion = std::move(motion); }

    // Where each part of a row goes (null rectangles for parts it lacks).
    struct Layout
    {
        QRect row;
        QRect divider;
        // The sender's side: bubble (or sticker), reactions, time.
        QRect column;
        QRect bubble;
        QRect quote;
        QRect quoteSender;
        QRect quoteText;
        // The media line (an attachment or voice note, or its removed
        // placeholder), its icon and texts.
        QRect media;
        QRect mediaIcon;
        QRect placeholderName;
        QRect removed;
        QRect body;
        QRect sticker;
        // The reaction tray under the bubble (empty without reactions) and
        // its pills, in the order of ReactionsRole's groups.
        QRect reactions;
        QList<QRect> pills;
        // The metadata line (its box when readability is on) and its
        // pieces: the own edited marker, the time (with the incoming edited
        // marker before it), the receipt icon and the status label.
        QRect meta;
        QRect edited;
        QRect time;
        QRect statusIcon;
        QRect status;
        int radius = 0;
    };
    Layout layout(const QStyleOptionViewItem &option, const QModelIndex &index) const;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QList<ItemEntries::Entry> parts(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // The emoji of the reaction pill at `at` (viewport coordinates), or an
    // empty text; whether `at` is on a status label that a tap retries.
    QString reactionAt(const QStyleOptionViewItem &option, const QModelIndex &index, const QPoint &at) const;
    bool onTappableStatus(const QStyleOptionViewItem &option, const QModelIndex &index, const QPoint &at) const;
    // An attachment's content comes from `previews` (none: shown as
    // loading); whether `at` is on an image or video that opens its preview.
    void setAttachmentPreviews(AttachmentPreviews *previews) { m_previews = previews; }
    bool onAttachmentPreview(const QStyleOptionViewItem &option, const QModelIndex &index, const QPoint &at) const;
    // What a voice note's player shows (without it: the note at rest), and
    // the control of it at `at`.
    void setVoiceBubble(std::function<VoiceBubble(const ChatMessage &)> bubble) { m_voiceBubble = std::move(bubble); }
    VoiceBubble voiceBubble(const QModelIndex &index) const;
    VoiceBubblePainter::Hit voiceHitAt(const QStyleOptionViewItem &option, const QModelIndex &index, const QPoint &at) const;

    // Forgets the layouts and heights (a new font); forgets one message's.
    void clearCaches();
    void forget(const QString &messageId);
    int cachedLayouts() const { return m_layouts.size(); }
    int cachedHeights() const { return int(m_heights.size()); }

private:
    struct Built;
    // The row's layout for `width`, made once per revision and width.
    const Built &built(const QModelIndex &index, int width, const QFont &base) const;

    ConversationColors m_colors;
    QPointer<AttachmentPreviews> m_previews;
    std::function<Motion(const QModelIndex &)> m_motion;
    std::function<VoiceBubble(const ChatMessage &)> m_voiceBubble;
    mutable QCache<QString, Built> m_layouts{kLayoutCacheRows};
    struct Height
    {
        quint64 revision = 0;
        int width = 0;
        int height = 0;
    };
    mutable QHash<QString, Height> m_heights;
};
