#pragma once

#include "core/ui/oskel_theme_palette.h"

#include <QColor>

// The colours of the history's rows for a palette: each side's bubble, its
// text and its reply quote, and the metadata under the bubbles. With
// automatic readability on, bubbles are made opaque over the background and
// every text is brought to a readable contrast with what it sits on.
struct ConversationColors
{
    struct Side
    {
        QColor bubble;
        QColor text;
        QColor quoteFill;
        QColor quoteAccent;
        QColor quoteText;

        bool operator==(const Side &) const = default;
    };

    Side own;
    Side other;
    // The time and status under a bubble, and what they may sit on.
    QColor metadata;
    QColor metadataSurface;
    // A highlighted row's tint, and the "New messages" divider.
    QColor highlight;
    QColor divider;
    // "Sticker unavailable".
    QColor stickerText;
    // The palette's accent (own reaction pills), and whether automatic
    // readability is on (the metadata line then sits on its surface).
    QColor accent;
    bool readability = false;

    const Side &side(bool outgoing) const { return outgoing ? own : other; }

    static ConversationColors from(const OskelThemeColors &palette, bool readability);

    bool operator==(const ConversationColors &) const = default;
};
