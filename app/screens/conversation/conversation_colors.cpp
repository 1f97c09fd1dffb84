/*
 * Derives the colours of the history's rows from a theme palette, working out each side's bubble,
 * text and quote in sideOf and the shared colours in from(). With readability on, each colour is
 * adjusted to the one beneath it, so the order runs from the background up.
 */
#include "screens/conversation/conversation_colors.h"

#include "core/ui/chat_readability.h"

namespace {

ConversationColors::Side sideOf(const OskelThemeColors &p, bool readability, bool outgoing)
{
    ConversationColors::Side s;
    s.bubble = outgoing ? p.accent : p.surfaceAlt;
    if (readability)
        s.bubble = ChatReadability::surface(s.bubble, p.background);
    const QColor text = outgoing ? p.buttonText : p.text;
    s.text = readability ? ChatReadability::foreground(s.bubble, text) : text;

    s.quoteAccent = outgoing ? withOpacity(Qt::white, 0.72) : withOpacity(p.accent, 0.88);
    s.quoteFill = withOpacity(Qt::black, outgoing ? 0.16 : 0.12);
    s.quoteText = withOpacity(Qt::white, 0.70);
    if (readability) {
        // The fill is settled against the bubble first, since the accent and the quote text are
        // then measured against it.
        s.quoteFill = ChatReadability::surface(s.quoteFill, s.bubble);
        s.quoteAccent = ChatReadability::foreground(s.quoteFill, s.quoteAccent);
        s.quoteText = ChatReadability::foreground(s.quoteFill, s.quoteText);
    }
    return s;
}

} // namespace

ConversationColors ConversationColors::from(const OskelThemeColors &palette, bool readability)
{
    ConversationColors c;
    c.own = sideOf(palette, readability, true);
    c.other = sideOf(palette, readability, false);
    c.metadata = palette.textSoft;
    // Worked out whether or not readability is on; the flag stored below tells the two cases
    // apart.
    c.metadataSurface = ChatReadability::surface(palette.surface, palette.background);
    c.highlight = withOpacity(palette.accent, 0.18);
    c.divider = palette.accent;
    c.stickerText = withOpacity(Qt::white, 0.70);
    c.accent = palette.accent;
    c.readability = readability;
    return c;
}
