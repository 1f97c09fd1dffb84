/*
 * Turns the directories given at construction into fixed roots and derives the owned
 * subdirectories and files from them on demand. The constructor does all the normalising, so the
 * accessors only join a fixed name onto a stored root. An absent legacy root carries through: each
 * path derived from it is then absent too.
 */
#include "core/recovery/oskel_data_roots.h"

#include "platform/file_system.h"

#include <QDir>

namespace {

QString join(const QString &directory, const QString &name)
{
    // The separator is added only where it is missing, so "/d/s" and "/d/s/" both give
    // "/d/s/tones".
    return QDir(directory).filePath(name);
}

std::optional<QString> joinOptional(const std::optional<QString> &directory, const QString &name)
{
    if (!directory)
        return std::nullopt;
    return join(*directory, name);
}

// An empty path stays empty (it must not turn into the working directory),
// so every operation under it is refused as an unsafe root.
QString normalised(const QString &path)
{
    return path.isEmpty() ? path : FileSystem::absoluteNormalised(path);
}

std::optional<QString> normalisedOptional(const std::optional<QString> &path)
{
    // Absent and empty stay distinct: nullopt comes back as nullopt, an empty string as a present
    // but empty path.
    if (!path)
        return std::nullopt;
    return normalised(*path);
}

} // namespace

OskelDataRoots::OskelDataRoots(const QString &documentsDirectory, const QString &supportDirectory,
                               const QString &cacheDirectory, const QString &temporaryDirectory,
                               const std::optional<QString> &toneStorageDirectory,
                               const std::optional<QString> &legacyRoamingRoot)
    : m_documents(normalised(documentsDirectory)),
      m_support(normalised(supportDirectory)),
      m_cache(normalised(cacheDirectory)),
      m_temporary(normalised(temporaryDirectory)),
      m_externalTones(normalisedOptional(toneStorageDirectory)),
      m_legacyRoamingRoot(normalisedOptional(legacyRoamingRoot))
{
    // Runs after both paths are normalised, so differences of spelling do not hide a match. With
    // support "/d/s", a tone directory of "/d/s/tones" is dropped and "/d/t" is kept. production()
    // passes the support directory's own "tones", so its roots have no external tone directory.
    if (m_externalTones && FileSystem::samePath(*m_externalTones, supportTones()))
        m_externalTones.reset();
}

QString OskelDataRoots::attachments() const
{
    return join(m_documents, QStringLiteral("attachments"));
}

QString OskelDataRoots::profile() const
{
    return join(m_documents, QStringLiteral("profile"));
}

QString OskelDataRoots::legacyVoice() const
{
    return join(m_support, QStringLiteral("voice_notes"));
}

QString OskelDataRoots::supportTones() const
{
    return join(m_support, QStringLiteral("tones"));
}

QString OskelDataRoots::control() const
{
    return join(m_support, QStringLiteral("oskel_lifecycle_control_v1"));
}

std::optional<QString> OskelDataRoots::legacyWindowsVoice() const
{
    return joinOptional(m_legacyRoamingRoot, QStringLiteral("voice_notes"));
}

std::optional<QString> OskelDataRoots::legacyWindowsTones() const
{
    return joinOptional(m_legacyRoamingRoot, QStringLiteral("tones"));
}

std::optional<QString> OskelDataRoots::legacyWindowsSecureStorage() const
{
    return joinOptional(m_legacyRoamingRoot, secureStorageFileName());
}

std::optional<QString> OskelDataRoots::legacyWindowsPreferences() const
{
    return joinOptional(m_legacyRoamingRoot, QStringLiteral("shared_preferences.json"));
}
