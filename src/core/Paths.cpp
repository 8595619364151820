/*
 * Derives the application's directories from override variables, the XDG base directory variables
 * and the executable's own location. The path functions read the environment again on every call.
 * ensure() and openLog() build on ownerOnlyDir(), which creates a directory with its parents and
 * then sets its mode to 0700, whether or not it existed already.
 */
#include "core/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString env(const char *name)
{
    return qEnvironmentVariable(name);
}

// An XDG variable counts only when it holds an absolute path; XDG_DATA_HOME=data falls back to
// ~/.local/share.
QString xdgDir(const char *variable, const char *fallbackUnderHome)
{
    const QString value = env(variable);
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
    return QDir::cleanPath(QDir::homePath() + u'/' + QLatin1StringView(fallbackUnderHome));
}

QString join(const QString &dir, const QString &name)
{
    return QDir::cleanPath(dir + u'/' + name);
}

QString join(const QString &dir, const char *name)
{
    return join(dir, QString::fromLatin1(name));
}

} // namespace

namespace Paths {

QString dataDir()
{
    QString value = env("VELKO_DATA_DIR");
    if (!value.isEmpty()) {
        // Only "~" alone or a leading "~/" is expanded: "~/velko" becomes the home path plus
        // "/velko", while "~other/x" is only cleaned.
        if (value == QLatin1String("~") || value.startsWith(QLatin1String("~/")))
            value = QDir::homePath() + value.mid(1);
        return QDir::cleanPath(value);
    }
    return join(xdgDir("XDG_DATA_HOME", ".local/share"), "Velko AI");
}

QString logsDir()
{
    return join(xdgDir("XDG_STATE_HOME", ".local/state"), "Velko AI/logs");
}

QString pycacheDir()
{
    return join(xdgDir("XDG_CACHE_HOME", ".cache"), "Velko AI/pycache");
}

QString runtimeDir()
{
    const QString runtime = env("XDG_RUNTIME_DIR");
    // An unset variable, or one that names no existing directory, falls back to the temporary
    // directory.
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir())
        return QDir::cleanPath(runtime);
    return QDir::cleanPath(QDir::tempPath());
}

QString socketDir()
{
    QString runtime = runtimeDir();
    // The runtime directory is this user's alone. The temporary directory, its stand-in when
    // there is none, is shared by every user: there the sockets get a folder of their own.
    if (runtime != QDir::cleanPath(QDir::tempPath()))
        return runtime;
    // Reached when runtimeDir() fell back to the cleaned temporary path; with /tmp and effective
    // user 1000 this gives /tmp/velko-ai-1000.
    return join(runtime, QStringLiteral("velko-ai-%1").arg(::geteuid()));
}

QString controlSocket()
{
    // The process id gives each running instance its own socket, such as velko-ai-host-4242.sock.
    return join(socketDir(), QStringLiteral("velko-ai-host-%1.sock").arg(::getpid()));
}

QString bundleResources()
{
    // /proc/self/exe rather than QCoreApplication, which may not exist yet.
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    // canonicalFilePath resolves symlinks first; for /usr/bin/velko-ai the prefix is /usr/bin/..,
    // which join's cleanPath turns into /usr/share/velko-ai.
    const QString prefix = QFileInfo(exe).dir().absoluteFilePath(QStringLiteral(".."));
    return join(prefix, "share/velko-ai");
}

QString pythonHome()
{
    QString value = env("VELKO_PYTHON_HOME");
    // Unlike the other overrides, this value is returned as given, without cleanPath.
    if (!value.isEmpty())
        return value;
    return join(bundleResources(), "python");
}

QString serverRoot()
{
    const QString repo = env("VELKO_REPO");
    if (!repo.isEmpty())
        return join(repo, "server");
    return join(bundleResources(), "server");
}

QString pipelineRoot()
{
    const QString repo = env("VELKO_REPO");
    if (repo.isEmpty())
        return join(bundleResources(), "app");
    // With VELKO_REPO set, a "core" folder wins over "client"; when neither exists, the "core"
    // path is returned anyway.
    QString core = join(repo, "core");
    if (QFileInfo(core).isDir())
        return core;
    QString client = join(repo, "client");
    if (QFileInfo(client).isDir())
        return client;
    return core;
}

QString opencodeBin()
{
    const QString home = env("VELKO_OPENCODE_HOME");
    if (!home.isEmpty())
        return join(home, "bin");
    return join(bundleResources(), "opencode/bin");
}

std::optional<QString> ensure()
{
    // The folders of "Velko AI" under state and cache hold the logs and byte code: ours too.
    const QString logsParent = QFileInfo(logsDir()).path();
    const QString cacheParent = QFileInfo(pycacheDir()).path();
    for (const QString &dir : {dataDir(), logsParent, logsDir(), cacheParent, pycacheDir()}) {
        if (auto failure = ownerOnlyDir(dir))
            return failure;
    }
    return std::nullopt;
}

std::optional<QString> ownerOnlyDir(const QString &dir)
{
    const std::filesystem::path path(QFile::encodeName(dir).toStdString());
    std::error_code error;
    // No error is reported when the directory already exists, so the permission step below also
    // runs on old directories.
    std::filesystem::create_directories(path, error);
    if (error)
        return QStringLiteral("could not create %1: %2")
            .arg(dir, QString::fromStdString(error.message()));
    // replace sets exactly rwx for the owner and clears every group and other bit.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, error);
    if (error)
        return QStringLiteral("could not restrict %1: %2")
            .arg(dir, QString::fromStdString(error.message()));
    return std::nullopt;
}

bool openLog(QFile &file, const QString &name)
{
    // Closes any earlier file first, so the same QFile can be reused with a new name.
    file.close();
    file.setFileName(QDir(logsDir()).filePath(name));
    // A returned message means the directory could not be created or restricted.
    if (ownerOnlyDir(logsDir()))
        return false;
    // Opened with POSIX open so that mode 0600 applies at creation; O_CLOEXEC keeps the descriptor
    // out of child processes.
    const int fd = ::open(QFile::encodeName(file.fileName()).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // A log made by an older version may be readable by others.
    if (::fchmod(fd, 0600) != 0 ||
        !file.open(fd, QIODevice::WriteOnly | QIODevice::Append, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        // Either failure closes the descriptor and reports false, so no half-opened log is kept.
        return false;
    }
    return true;
}

} // namespace Paths
