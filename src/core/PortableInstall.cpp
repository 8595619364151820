/*
 * Finds, installs and tidies the version folders of a portable copy. detect() accepts a prefix
 * only when the sibling `current` link resolves to it. install() runs tar into the work folder and
 * checks the archive's single top folder and the link inside it. It then renames the version
 * folder into the root and replaces `current` through a uniquely named temporary link. Every path
 * goes through the `currentName` constant.
 */
#include "core/PortableInstall.h"

#include <QCoro/QCoroProcess>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QUuid>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Used both for the root's link and for the link expected inside the archive's top folder.
const QString currentName = QStringLiteral("current");

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

QString systemError()
{
    return QString::fromStdString(std::generic_category().message(errno));
}

// A folder name that stays inside its parent.
bool plainName(const QString &name)
{
    // A leading dot rules out ".", ".." and hidden names in one test, so "../x" fails on the dot
    // and "a/b" on the slash.
    return !name.isEmpty() && !name.contains(u'/') && !name.startsWith(u'.');
}

// The one folder an archive unpacked to, if it unpacked to exactly one.
std::optional<QString> onlyFolder(const QString &dir)
{
    const QFileInfoList entries = QDir(dir).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot |
                                                          QDir::Hidden | QDir::System);
    // Hidden and system entries are counted, so a stray dotfile beside the folder fails the check
    // instead of being ignored; a link to a folder is refused too.
    if (entries.size() != 1 || !entries.first().isDir() || entries.first().isSymLink())
        return std::nullopt;
    return entries.first().absoluteFilePath();
}

// Writes the renames in `dir` to the disk before the update is reported done.
void syncFolder(const QString &dir)
{
    // An fsync on the folder's own descriptor writes out its entries, that is the new `current`; a
    // folder that cannot be opened is skipped, since the switch has already happened.
    const int fd = ::open(native(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// Keeps the new version and the one it replaced (to go back to by hand); other versions go.
void removeOlderVersions(const QString &root, const QStringList &keep)
{
    // NoSymLinks keeps links out, so removeRecursively never follows one into another tree.
    const QFileInfoList versions =
        QDir(root).entryInfoList({QStringLiteral("velko-ai-*")}, QDir::Dirs | QDir::NoSymLinks);
    for (const QFileInfo &version : versions) {
        if (!keep.contains(version.fileName()))
            QDir(version.absoluteFilePath()).removeRecursively();
    }
}

} // namespace

namespace PortableInstall {

std::optional<Layout> detect(const QString &prefix)
{
    const QString canonicalPrefix = QFileInfo(prefix).canonicalFilePath();
    // The canonical path resolves every link and is empty when the prefix does not exist.
    if (canonicalPrefix.isEmpty())
        return std::nullopt;
    const QFileInfo prefixInfo(canonicalPrefix);
    const QString root = prefixInfo.path();
    const QFileInfo current(root + u'/' + currentName);
    // For example, prefix /x/v2 with /x/current pointing to v2 gives Layout {"/x", "v2"}; a plain
    // folder or a link naming another version gives none.
    if (!current.isSymLink() || current.canonicalFilePath() != canonicalPrefix)
        return std::nullopt;
    return Layout {root, prefixInfo.fileName()};
}

QString executable(const Layout &layout)
{
    // The path goes through the link, so it names whichever version `current` points to when it is
    // started.
    return layout.root + u'/' + currentName + QStringLiteral("/bin/velko");
}

void removeLeftovers(const Layout &layout)
{
    const QDir root(layout.root);
    // Both patterns begin with a dot, which is why Hidden is in the filter.
    const QFileInfoList leftovers =
        root.entryInfoList({QStringLiteral(".velko-update-*"), QStringLiteral(".current-*")},
                           QDir::AllEntries | QDir::Hidden | QDir::System);
    for (const QFileInfo &leftover : leftovers) {
        // A link, also one to a folder, is removed as a file, so its target is left alone.
        if (leftover.isDir() && !leftover.isSymLink())
            QDir(leftover.absoluteFilePath()).removeRecursively();
        else
            QFile::remove(leftover.absoluteFilePath());
    }
}

QCoro::Task<std::optional<QString>> install(Layout layout, QString archive, QString workDir)
{
    const QString unpacked = workDir + QStringLiteral("/unpacked");
    if (!QDir().mkpath(unpacked))
        co_return QStringLiteral("could not create %1").arg(unpacked);

    QProcess tar;
    tar.setProcessChannelMode(QProcess::SeparateChannels);
    // Built up rather than braced: GCC 12 cannot keep an initializer list in a coroutine frame.
    QStringList arguments;
    arguments << QStringLiteral("-xzf") << archive << QStringLiteral("-C") << unpacked
              << QStringLiteral("--no-same-owner");
    co_await qCoro(tar).start(QStringLiteral("tar"), arguments);
    co_await qCoro(tar).waitForFinished(std::chrono::minutes(5));
    // Still running after the five-minute wait means a timeout; the short wait after kill reaps
    // the process.
    if (tar.state() != QProcess::NotRunning) {
        tar.kill();
        tar.waitForFinished(1000);
        co_return QStringLiteral("unpacking the update took too long");
    }
    if (tar.exitStatus() != QProcess::NormalExit || tar.exitCode() != 0) {
        const QString why = QString::fromLocal8Bit(tar.readAllStandardError()).trimmed();
        // The first line of tar's error output is shown; when that is empty, for instance because
        // tar could not start, QProcess's own error text is used.
        co_return QStringLiteral("could not unpack the update: %1")
            .arg(why.isEmpty() ? tar.errorString() : why.section(u'\n', 0, 0));
    }

    const std::optional<QString> top = onlyFolder(unpacked);
    if (!top)
        co_return QStringLiteral("the update archive does not hold one folder");
    std::error_code error;
    // read_symlink gives the link's text without resolving it; plainName then keeps `source`
    // inside the top folder.
    const QString versionName = QFile::decodeName(
        std::filesystem::read_symlink(native(*top + u'/' + currentName).toStdString(), error)
            .c_str());
    if (error || !plainName(versionName))
        co_return QStringLiteral("the update archive names no version folder");
    const QString source = *top + u'/' + versionName;
    const QFileInfo program(source + QStringLiteral("/bin/velko"));
    if (!program.isFile() || !program.isExecutable())
        co_return QStringLiteral("the update archive holds no program");
    // Installing the running version would move it aside and rename over the folder `current`
    // names.
    if (versionName == layout.versionName)
        co_return QStringLiteral("the update archive holds the version that runs");

    const QString target = layout.root + u'/' + versionName;
    // A folder of that name is not running (`current` names another): a leftover of an earlier
    // attempt, moved aside into the work folder while the new one takes its place.
    const QString aside = workDir + QStringLiteral("/aside");
    // exists() follows links, so a dangling link at `target` is caught by isSymLink().
    const bool movedAside = QFileInfo::exists(target) || QFileInfo(target).isSymLink();
    if (movedAside && ::rename(native(target).constData(), native(aside).constData()) != 0)
        co_return QStringLiteral("could not move %1 aside: %2").arg(target, systemError());
    const auto restoreAside = [&] {
        if (movedAside)
            ::rename(native(aside).constData(), native(target).constData());
    };
    // rename only works within one file system, which holds here because workDir lies inside the
    // root.
    if (::rename(native(source).constData(), native(target).constData()) != 0) {
        const QString why = systemError();
        restoreAside();
        co_return QStringLiteral("could not move the new version into %1: %2")
            .arg(layout.root, why);
    }

    const QString link =
        layout.root + QStringLiteral("/.current-") + QUuid::createUuid().toString(QUuid::Id128);
    // The link is made under a UUID name and then renamed over `current`, so the old link is
    // replaced in one step.
    if (::symlink(native(versionName).constData(), native(link).constData()) != 0 ||
        ::rename(native(link).constData(), native(layout.root + u'/' + currentName).constData()) !=
            0) {
        // errno is read first, because the cleanup calls below may overwrite it.
        const QString why = systemError();
        ::unlink(native(link).constData());
        ::rename(native(target).constData(), native(source).constData());
        // The version folder has been moved back into the archive's folder, so any earlier
        // occupant can return to `target`.
        restoreAside();
        co_return QStringLiteral("could not switch to the new version: %1").arg(why);
    }
    syncFolder(layout.root);
    // Both names are kept: the new one and the one that was running.
    removeOlderVersions(layout.root, {versionName, layout.versionName});
    co_return std::nullopt;
}

} // namespace PortableInstall
