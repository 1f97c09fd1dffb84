/*
 * Turns a chat's optional appearance record, and in a direct chat its contact's, into the numbers
 * and texts the settings show. A missing record or field falls back to a default, and stored
 * numbers are clamped on reading, so callers need no checks of their own. The tone functions share
 * one rule: a blank text counts as unset, and the chat's own tone comes before the contact's.
 */
#include "screens/conversation/thread_settings.h"

#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <cmath>

namespace ThreadSettings {

namespace {

std::optional<QString> trimmedText(const std::optional<QString> &text)
{
    if (!text || text->trimmed().isEmpty())
        return std::nullopt;
    return text->trimmed();
}

} // namespace

double backgroundBrightness(const std::optional<ChatAppearance> &chat)
{
    const double value = chat && chat->backgroundBrightness() ? *chat->backgroundBrightness() : kDefaultBrightness;
    return std::clamp(value, 0.0, 1.0);
}

double backgroundBlur(const std::optional<ChatAppearance> &chat)
{
    const double value = chat && chat->backgroundBlur() ? *chat->backgroundBlur() : 0.0;
    return std::clamp(value, 0.0, kMaxBlur);
}

QString brightnessPercent(double brightness)
{
    // A brightness of 0.125 becomes 12.5 and is shown as 13%.
    return QString::number(std::lround(brightness * 100.0)) + QLatin1Char('%');
}

QString blurText(double blur)
{
    return QString::number(std::llround(blur));
}

QString backgroundEffectsSubtitle(const std::optional<ChatAppearance> &chat)
{
    return QStringLiteral("Brightness ") + brightnessPercent(backgroundBrightness(chat)) + QStringLiteral(" \u2022 Blur ")
        + blurText(backgroundBlur(chat));
}

bool chatHasTone(const std::optional<ChatAppearance> &chat)
{
    return chat && trimmedText(chat->toneUri());
}

bool contactHasTone(const std::optional<ContactAppearance> &contact, bool direct)
{
    return direct && contact && trimmedText(contact->toneUri());
}

std::optional<QString> resolveToneUri(const std::optional<ChatAppearance> &chat,
                                      const std::optional<ContactAppearance> &contact, bool direct)
{
    if (chatHasTone(chat))
        return trimmedText(chat->toneUri());
    if (contactHasTone(contact, direct))
        return trimmedText(contact->toneUri());
    return std::nullopt;
}

QString shortUriForm(const QString &uri)
{
    const QString text = uri.trimmed();
    if (text.isEmpty())
        return QString();
    static const QRegularExpression separators(QStringLiteral("[/\\\\]+"));
    // The query is cut off before the split, so a slash inside it is not taken for a separator:
    // "a/b/ding.mp3?x=1/2" becomes "a/b/ding.mp3" and gives "ding.mp3".
    const QStringList pieces = text.section(QLatin1Char('?'), 0, 0).split(separators, Qt::SkipEmptyParts);
    // A text made of separators alone, such as "//", leaves no pieces and is given back as it is.
    return pieces.isEmpty() ? text : pieces.last();
}

QString toneLabel(const std::optional<ChatAppearance> &chat, const std::optional<ContactAppearance> &contact, bool direct)
{
    if (chatHasTone(chat)) {
        if (const std::optional<QString> name = trimmedText(chat->toneName()))
            return *name;
        // The stored URI may still have blanks around it here; shortUriForm trims it.
        return shortUriForm(*chat->toneUri());
    }
    if (contactHasTone(contact, direct)) {
        const std::optional<QString> name = trimmedText(contact->toneName());
        return (name ? *name : shortUriForm(*contact->toneUri())) + QStringLiteral(" (from contact)");
    }
    return QStringLiteral("Default");
}

} // namespace ThreadSettings
