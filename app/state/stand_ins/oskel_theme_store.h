/*
 * Turns the colours of one fixed preset into a Qt palette for widgets. Each themeData() call
 * builds a fresh palette through activePalette(), independently of init() and of the theme name in
 * the notifier, so setting that name does not change the colours.
 */
#pragma once

#include "core/ui/oskel_theme_palette.h"
#include "core/value_notifier.h"
#include "state/stand_ins/stand_in_calls.h"

#include <QCoro/QCoroTask>
#include <QPalette>
#include <QString>

// Placeholder until themes can be chosen: the default palette, always.
class OskelThemeStore
{
public:
    explicit OskelThemeStore(StandInCalls &calls) : m_calls(calls) { }
    QCoro::Task<void> init()
    {
        m_calls.record(QStringLiteral("OskelThemeStore.init"));
        co_return;
    }
    ValueNotifier<QString> &themeNotifier() { return m_theme; }
    // The selected palette: the default preset until a choice can be made.
    OskelThemePalette activePalette() const { return OskelThemePalette::obsidianRose(); }
    QPalette themeData() const
    {
        const OskelThemeColors c = activePalette().colors();
        QPalette palette;
        // Without a colour group, setColor() writes the active, inactive and disabled groups
        // alike, so disabled text looks like enabled text. Roles not set here, such as Link, keep
        // their QPalette defaults.
        palette.setColor(QPalette::Window, c.background);
        palette.setColor(QPalette::WindowText, c.text);
        palette.setColor(QPalette::Base, c.surface);
        palette.setColor(QPalette::AlternateBase, c.surfaceAlt);
        palette.setColor(QPalette::Text, c.text);
        palette.setColor(QPalette::PlaceholderText, c.textSoft);
        palette.setColor(QPalette::Button, c.surfaceAlt);
        palette.setColor(QPalette::ButtonText, c.text);
        palette.setColor(QPalette::Highlight, c.accent);
        palette.setColor(QPalette::HighlightedText, c.buttonText);
        palette.setColor(QPalette::ToolTipBase, c.surfaceAlt);
        palette.setColor(QPalette::ToolTipText, c.text);
        return palette;
    }

private:
    // Held by reference, so the recorder must outlive this store.
    StandInCalls &m_calls;
    ValueNotifier<QString> m_theme{QStringLiteral("dark")};
};
