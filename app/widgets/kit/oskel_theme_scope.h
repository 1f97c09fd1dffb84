#pragma once

#include "core/ui/oskel_theme_palette.h"

#include <QObject>
#include <functional>
#include <optional>

class QWidget;

// The theme in force for the views inside one frame: the colours the
// theme carries (when it carries them) and the active palette behind it.
// A frame installs one; views look it up through their parents.
class OskelThemeScope : public QObject
{
    Q_OBJECT

public:
    using PaletteSource = std::function<OskelThemePalette()>;

    // Installs (or replaces) the scope of `frame`.
    static OskelThemeScope *install(QWidget *frame, std::optional<OskelThemeColors> extension, PaletteSource activePalette);

    // The colours for `view`: the extension of the nearest scope when it has
    // one, else that scope's active palette; without any scope, the default
    // palette.
    static OskelThemeColors colorsFor(const QWidget *view);

    void setExtension(std::optional<OskelThemeColors> extension) { m_extension = std::move(extension); }

private:
    explicit OskelThemeScope(QWidget *frame);

    std::optional<OskelThemeColors> m_extension;
    PaletteSource m_activePalette;
};
