/*
 * Attaches a theme to a frame widget as a direct child object and resolves a view's colours,
 * afresh at each call, by climbing its parents to the first widget that has one.
 */
#include "widgets/kit/oskel_theme_scope.h"

#include <QWidget>

OskelThemeScope::OskelThemeScope(QWidget *frame) : QObject(frame)
{
    setObjectName(QStringLiteral("oskelThemeScope"));
}

OskelThemeScope *OskelThemeScope::install(QWidget *frame, std::optional<OskelThemeColors> extension, PaletteSource activePalette)
{
    auto *scope = frame->findChild<OskelThemeScope *>(QString(), Qt::FindDirectChildrenOnly);
    if (!scope)
        scope = new OskelThemeScope(frame);
    scope->m_extension = std::move(extension);
    scope->m_activePalette = std::move(activePalette);
    return scope;
}

OskelThemeColors OskelThemeScope::colorsFor(const QWidget *view)
{
    for (const QWidget *w = view; w; w = w->parentWidget()) {
        if (auto *scope = w->findChild<OskelThemeScope *>(QString(), Qt::FindDirectChildrenOnly)) {
            if (scope->m_extension)
                return *scope->m_extension;
            if (scope->m_activePalette)
                return scope->m_activePalette().colors();
            // The nearest scope ends the search even with neither source set, so an outer frame's
            // theme is not used.
            break;
        }
    }
    return OskelThemePalette::obsidianRose().colors();
}
