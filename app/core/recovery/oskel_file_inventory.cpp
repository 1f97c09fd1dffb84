/*
 * Maps logical backup paths to places on disk through one table of prefixes. The table is built
 * anew from the roots on each call, and a lookup takes the longest prefix that matches, then
 * accepts a single plain name after it. Nothing here reads or writes the files themselves.
 */
#include "core/recovery/oskel_file_inventory.h"

#include "core/recovery/oskel_backup_exception.h"
#include "platform/file_system.h"

#include <QDir>
#include <algorithm>

namespace {

const QLatin1String kTokenScheme("oskel-file:///");

QString directoryPrefix(const QString &directory)
{
    QString prefix = FileSystem::absoluteNormalised(directory);
    // Targets are made by appending a name straight to this prefix, so the separator must be
    // present; a root such as "/" already has it.
    if (!prefix.endsWith(QLatin1Char('/')))
        prefix += QLatin1Char('/');
    return prefix;
}

} // namespace

QList<QPair<QString, QString>> OskelFileInventory::restoredTokenPaths() const
{
    const QString objects = QDir(m_roots.attachments()).filePath(QStringLiteral("objects"));
    const QString voice = QDir(m_roots.attachments()).filePath(QStringLiteral("voice"));
    // Without an external tone directory both tone prefixes lead to the support tones, so external
    // tones in a backup still have a target. The same name under both prefixes then gives the same
    // path.
    const QString externalTones = m_roots.externalToneDirectory().value_or(m_roots.supportTones());
    return {
        {kTokenScheme + QLatin1String("attachments/objects/"), directoryPrefix(objects)},
        {kTokenScheme + QLatin1String("attachments/voice/"), directoryPrefix(voice)},
        {kTokenScheme + QLatin1String("legacy-attachments/"), directoryPrefix(m_roots.attachments())},
        {kTokenScheme + QLatin1String("legacy-voice/"), directoryPrefix(m_roots.legacyVoice())},
        {kTokenScheme + QLatin1String("profile/"), directoryPrefix(m_roots.profile())},
        {kTokenScheme + QLatin1String("tones/support/"), directoryPrefix(m_roots.supportTones())},
        {kTokenScheme + QLatin1String("tones/external/"), directoryPrefix(externalTones)},
    };
}

QString OskelFileInventory::targetPathForLogical(const QString &logicalPath) const
{
    const QString token = kTokenScheme + logicalPath;
    QList<QPair<QString, QString>> entries = restoredTokenPaths();
    // The search below stops at the first match, so longer prefixes must come first if one ever
    // begins with another.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto &a, const auto &b) { return a.first.size() > b.first.size(); });
    const auto match = std::find_if(entries.cbegin(), entries.cend(),
                                    [&token](const auto &entry) { return token.startsWith(entry.first); });
    if (match == entries.cend())
        throw OskelBackupException(QStringLiteral("unsafe_path"));
    // "attachments/voice/a.bin" leaves "a.bin" and passes; "attachments/voice/b/a.bin" leaves
    // "b/a.bin" and is refused, as is "legacy-voice/", which leaves nothing.
    const QString rest = token.mid(match->first.size());
    // "." and ".." are not file names: joined to the prefix they would name
    // the directory itself or its parent, outside the owned directory.
    if (rest.isEmpty() || rest.contains(QLatin1Char('/')) || rest.contains(QLatin1Char('\\'))
        || rest == QLatin1String(".") || rest == QLatin1String(".."))
        throw OskelBackupException(QStringLiteral("unsafe_path"));
    return QDir::cleanPath(match->second + rest);
}
