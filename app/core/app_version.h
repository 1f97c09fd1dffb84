#pragma once

#include <QString>

// The version shown to the user: the text before the first "+" (the build
// number is left out), trimmed.
QString displayAppVersion(const QString &version);

// The application's version as compiled into this build.
QString compiledAppVersion();
