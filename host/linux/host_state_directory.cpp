#include "linux/host_state_directory.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace HostStateDirectory {

namespace {

std::optional<QString> stateHome()
{
    const QString xdg = qEnvironmentVariable("XDG_STATE_HOME");
    // Relative values are invalid by the base-directory rules and ignored.
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return QDir::cleanPath(xdg);
    QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty() || !QDir::isAbsolutePath(home)) {
        const passwd *entry = ::getpwuid(::geteuid());
        if (!entry || !entry->pw_dir || !*entry->pw_dir)
            return std::nullopt;
        home = QFile::decodeName(entry->pw_dir);
    }
    return QDir::cleanPath(home + QStringLiteral("/.local/state"));
}

bool isPrivateDirectory(const QByteArray &path)
{
    struct stat st;
    if (::lstat(path.constData(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

} // namespace

std::optional<QString> ensure()
{
    const auto home = stateHome();
    if (!home)
        return std::nullopt;
    if (!QDir().mkpath(*home))
        return std::nullopt;
    const QString dir = *home + QStringLiteral("/the_oskel-host");
    const QByteArray native = QFile::encodeName(dir);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    if (!isPrivateDirectory(native))
        return std::nullopt;
    return dir;
}

bool isPrivateRegularFile(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

} // namespace HostStateDirectory
