/*
 * Supplies a dark palette, built anew on each call, and a notifier that starts with the text
 * "dark".
 */
#pragma once

#include "core/value_notifier.h"
#include "state/stand_in_calls.h"

#include <QCoro/QCoroTask>
#include <QPalette>
#include <QString>

// Placeholder until themes can be chosen: one fixed dark palette.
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
    QPalette themeData() const
    {
        // setColor() without a colour group sets the active, inactive and disabled groups alike,
        // so disabled text has the same colour as enabled text. Roles not named here are not set
        // by this code.
        QPalette palette;
        palette.setColor(QPalette::Window, QColor(0x12, 0x14, 0x18));
        palette.setColor(QPalette::WindowText, QColor(0xe8, 0xea, 0xee));
        palette.setColor(QPalette::Base, QColor(0x1b, 0x1e, 0x24));
        palette.setColor(QPalette::AlternateBase, QColor(0x22, 0x26, 0x2d));
        palette.setColor(QPalette::Text, QColor(0xe8, 0xea, 0xee));
        palette.setColor(QPalette::Button, QColor(0x2a, 0x2f, 0x38));
        palette.setColor(QPalette::ButtonText, QColor(0xe8, 0xea, 0xee));
        palette.setColor(QPalette::Highlight, QColor(0x3d, 0x8b, 0xfd));
        palette.setColor(QPalette::HighlightedText, Qt::white);
        return palette;
    }

private:
    StandInCalls &m_calls;
    // themeData() does not read this value, so changing it leaves the palette as it is.
    ValueNotifier<QString> m_theme{QStringLiteral("dark")};
};
