#pragma once

#include "core/value_notifier.h"
#include "models/chat_appearance.h"
#include "state/stand_ins/stand_in_calls.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <optional>

// Placeholder until the per-chat appearance is kept: init() loads nothing and
// always succeeds, so the start-up order stays whole; entries live in memory
// only (the setters change them for this run) and tests set them with
// setForTests().
class ChatAppearanceStore
{
public:
    static constexpr double kDefaultBrightness = 0.32;
    static constexpr double kMaxBlur = 12.0;

    explicit ChatAppearanceStore(StandInCalls &calls) : m_calls(calls) { }
    QCoro::Task<void> init()
    {
        m_calls.record(QStringLiteral("ChatAppearanceStore.init"));
        co_return;
    }
    std::optional<ChatAppearance> getForChat(const QString &chatId) const
    {
        const auto found = m_entries.constFind(chatId.trimmed());
        if (found == m_entries.cend())
            return std::nullopt;
        return *found;
    }
    QCoro::Task<void> removeChatState(QString chatId)
    {
        m_calls.record(QStringLiteral("ChatAppearanceStore.removeChatState"));
        const QString id = chatId.trimmed();
        if (!id.isEmpty() && m_entries.remove(id))
            m_revision.setValue(m_revision.value() + 1);
        co_return;
    }
    // Sets or, with none, clears the chat's tone. A name that is missing or
    // blank keeps the one stored; a tone without one is named after the
    // last piece of its URI.
    QCoro::Task<void> setTone(QString chatId, std::optional<QString> toneUri, std::optional<QString> name = std::nullopt)
    {
        Change change;
        change.toneUri = toneUri;
        if (const std::optional<QString> given = normalized(name))
            change.toneName = given;
        apply(chatId, change);
        co_return;
    }
    // Sets or, with none, clears the wallpaper; brightness and blur stay.
    QCoro::Task<void> setBackground(QString chatId, std::optional<QString> backgroundUri)
    {
        Change change;
        change.backgroundUri = backgroundUri;
        apply(chatId, change);
        co_return;
    }
    // Sets the wallpaper's brightness (0..1) and blur (0..12).
    QCoro::Task<void> setBackgroundEffects(QString chatId, double brightness, double blur)
    {
        Change change;
        change.brightness = brightness;
        change.blur = blur;
        apply(chatId, change);
        co_return;
    }
    // The name a tone without one is shown with: the last piece of its URI
    // (before any "?", split at "/" and "\"); none for a blank URI.
    static std::optional<QString> toneNameFromUri(const std::optional<QString> &uri)
    {
        const std::optional<QString> text = normalized(uri);
        if (!text)
            return std::nullopt;
        const QString path = text->section(QLatin1Char('?'), 0, 0);
        const QStringList pieces = path.split(QRegularExpression(QStringLiteral("[/\\\\]+")), Qt::SkipEmptyParts);
        return pieces.isEmpty() ? std::nullopt : normalized(pieces.last());
    }

    // Changes whenever an entry of the map changes (its value counts the
    // changes).
    ValueNotifier<quint64> &appearancesNotifier() { return m_revision; }
    void setForTests(const QString &chatId, ChatAppearance appearance)
    {
        m_entries.insert(chatId.trimmed(), std::move(appearance));
        m_revision.setValue(m_revision.value() + 1);
    }

private:
    // The fields a setter passes; an outer none leaves the stored one.
    struct Change
    {
        std::optional<std::optional<QString>> backgroundUri;
        std::optional<std::optional<double>> brightness;
        std::optional<std::optional<double>> blur;
        std::optional<std::optional<QString>> toneUri;
        std::optional<std::optional<QString>> toneName;
    };

    static std::optional<QString> normalized(const std::optional<QString> &text)
    {
        if (!text || text->trimmed().isEmpty())
            return std::nullopt;
        return text->trimmed();
    }

    void apply(const QString &chatId, const Change &change)
    {
        const QString id = chatId.trimmed();
        if (id.isEmpty())
            return;
        const std::optional<ChatAppearance> current = getForChat(id);
        const auto pick = [](const auto &passed, const auto &stored) { return passed ? *passed : stored; };
        ChatAppearance::Fields fields;
        fields.backgroundUri = normalized(pick(change.backgroundUri, current ? current->backgroundUri() : std::nullopt));
        fields.backgroundBrightness = pick(change.brightness, current ? current->backgroundBrightness() : std::nullopt);
        fields.backgroundBlur = pick(change.blur, current ? current->backgroundBlur() : std::nullopt);
        fields.toneUri = normalized(pick(change.toneUri, current ? current->toneUri() : std::nullopt));
        fields.toneName = normalized(pick(change.toneName, current ? current->toneName() : std::nullopt));
        if (fields.backgroundBrightness)
            fields.backgroundBrightness = std::clamp(*fields.backgroundBrightness, 0.0, 1.0);
        if (fields.backgroundBlur)
            fields.backgroundBlur = std::clamp(*fields.backgroundBlur, 0.0, kMaxBlur);
        if (!fields.toneUri)
            fields.toneName = std::nullopt;
        else if (!fields.toneName)
            fields.toneName = toneNameFromUri(fields.toneUri);
        if (!fields.backgroundUri && !fields.backgroundBrightness && !fields.backgroundBlur && !fields.toneUri)
            m_entries.remove(id);
        else
            m_entries.insert(id, ChatAppearance(fields));
        m_revision.setValue(m_revision.value() + 1);
    }

    StandInCalls &m_calls;
    QMap<QString, ChatAppearance> m_entries;
    ValueNotifier<quint64> m_revision{0};
};
