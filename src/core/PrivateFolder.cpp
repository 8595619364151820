/*
 * Makes a folder if it is missing, then checks it in order: not a link, present, a folder, owned
 * by the effective user, and owner-only.
 */
#include "core/PrivateFolder.h"

#include <QDir>
#include <QFileInfo>

#include <unistd.h>

namespace {

constexpr QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
constexpr QFile::Permissions everyone = ownerOnly | QFile::ReadGroup | QFile::WriteGroup |
    QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;

} // namespace

std::optional<QString> PrivateFolder::ensure(const QString &path)
{
    // Made with its final mode, so there is no moment in which another user could enter it.
    QDir().mkdir(path, ownerOnly);
    const QFileInfo folder(path);
    // This check comes before exists() and isDir(), which follow a link to its target.
    if (folder.isSymLink())
        return QStringLiteral("%1 is a symbolic link, not a folder").arg(path);
    if (!folder.exists())
        return QStringLiteral("could not create %1").arg(path);
    if (!folder.isDir())
        return QStringLiteral("%1 is not a folder").arg(path);
    if (folder.ownerId() != ::geteuid())
        return QStringLiteral("%1 belongs to user %2").arg(path).arg(folder.ownerId());
    // Only the nine rwx bits are compared, so special bits are ignored; for example 0755 masks to
    // something other than 0700 and is chmodded.
    if ((folder.permissions() & everyone) != ownerOnly && !QFile::setPermissions(path, ownerOnly))
        return QStringLiteral("could not make %1 owner-only").arg(path);
    return std::nullopt;
}
