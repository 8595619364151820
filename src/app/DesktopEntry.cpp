/*
 * Keeps the user's desktop entry for the application current and registers it as the handler of
 * its link scheme. install runs update, which writes the entry from the bundled template when it
 * is absent, or rewrites its Exec line when the entry is marked as managed and runs another
 * command; an unmarked entry is never touched. After a change the desktop database is refreshed,
 * then xdg-mime makes this entry the scheme's default only when no handler is set. All helpers run
 * through run, which reports a missing, stuck or failing program as an empty result.
 */
#include "app/DesktopEntry.h"

#include "app/LaunchCommand.h"
#include "core/AppLog.h"
#include "core/Paths.h"

#include <QCoro/QCoroProcess>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

#include <optional>

namespace {

// The file name both of the bundled template and of the installed entry, and the name xdg-mime is
// given.
const QString entryName = QStringLiteral("velko-ai.desktop");
const QString schemeType = QStringLiteral("x-scheme-handler/vuvuvuv");
// Matched only as a whole key, so localised keys such as "Exec[de]" are not found by lineOf.
const QString execKey = QStringLiteral("Exec");
// Set in the entries this application writes: it keeps their Exec line current. An entry without
// it is the user's own, and stays as the user made it.
const QString managedKey = QStringLiteral("X-Velko-AI-Managed");

// Runs a helper program; its standard output, or nothing when it is missing or fails.
QCoro::Task<std::optional<QByteArray>> run(QString program, QStringList args)
{
    // A program not found on PATH yields no result and writes no log line.
    const QString path = QStandardPaths::findExecutable(program);
    if (path.isEmpty())
        co_return std::nullopt;
    QProcess process;
    process.setProgram(path);
    process.setArguments(args);
    process.setStandardErrorFile(QProcess::nullDevice());
    // The child's standard error goes to the null device so that it cannot fill up while only
    // standard output is read.
    co_await qCoro(process).start();
    // Waits up to 10 seconds; after that the child is killed and given one more second to end.
    co_await qCoro(process).waitForFinished(10000);
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        co_await qCoro(process).waitForFinished(1000);
        AppLog::write(QStringLiteral("desktop entry: %1 did not finish").arg(program));
        co_return std::nullopt;
    }
    // A crash or a non-zero exit code counts as failure, even when something was printed.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        AppLog::write(QStringLiteral("desktop entry: %1 failed").arg(program));
        co_return std::nullopt;
    }
    // An empty output still counts as a result: callers test the optional, not its content.
    co_return process.readAllStandardOutput();
}

// The index of the first line of the [Desktop Entry] group (after its header) and the index
// just past its last; -1 and -1 when there is no such group.
std::pair<qsizetype, qsizetype> mainGroup(const QStringList &lines)
{
    // Headers before [Desktop Entry] are passed over while `first` is still -1.
    qsizetype first = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString line = lines[i].trimmed();
        if (!line.startsWith(u'['))
            continue;
        // The first header after the main group ends it: for "[Desktop Entry]", "Name=x",
        // "[Desktop Action new]" the result is {1, 2}.
        if (first >= 0)
            return {first, i};
        if (line == QLatin1StringView("[Desktop Entry]"))
            first = i + 1;
    }
    // Without a later header the group runs to the end; without the group both indices are -1.
    return {first, first < 0 ? -1 : lines.size()};
}

// The line that sets `key` in the [Desktop Entry] group, or -1.
qsizetype lineOf(const QStringList &lines, const QString &key)
{
    const auto [first, last] = mainGroup(lines);
    // The i >= 0 test makes the loop empty when there is no group.
    for (qsizetype i = first; i >= 0 && i < last; ++i) {
        const QString &line = lines[i];
        const qsizetype equals = line.indexOf(u'=');
        // Comment lines and lines that start with '=' are skipped; spaces around the key are
        // ignored, so "Exec =x" matches "Exec".
        if (!line.startsWith(u'#') && equals > 0 && QStringView(line).left(equals).trimmed() == key)
            return i;
    }
    return -1;
}

QString valueOf(const QStringList &lines, const QString &key)
{
    const qsizetype line = lineOf(lines, key);
    // Everything after the first '=', trimmed; an empty string both when the key is absent and
    // when its value is empty.
    return line < 0 ? QString() : lines[line].mid(lines[line].indexOf(u'=') + 1).trimmed();
}

std::optional<QString> write(const QString &path, const QString &entry,
                             QFile::Permissions permissions)
{
    // The parent folder is created first, since the applications folder may not exist yet.
    if (!QDir().mkpath(QFileInfo(path).path()))
        return QStringLiteral("could not create %1").arg(QFileInfo(path).path());
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves the old entry intact.
    QSaveFile file(path);
    // Returns no value on success, otherwise the text of the first error.
    if (!file.open(QIODevice::WriteOnly) || file.write(entry.toUtf8()) < 0 ||
        !file.setPermissions(permissions) || !file.commit())
        return file.errorString();
    return std::nullopt;
}

// Brings the entry at `path` in line with `executable` as install() describes. True when the
// file changed.
bool update(const QString &path, const QString &executable)
{
    QFile current(path);
    if (!current.exists()) {
        // A new entry is written from the bundled template, readable and writable by the owner
        // only, and is marked as managed by withExecutable.
        QFile source(Paths::bundleResources() + u'/' + entryName);
        if (!source.open(QIODevice::ReadOnly)) {
            AppLog::write(QStringLiteral("desktop entry: %1 is missing").arg(source.fileName()));
            return false;
        }
        const QString entry =
            DesktopEntry::withExecutable(QString::fromUtf8(source.readAll()), executable);
        if (const auto error = write(path, entry, QFile::ReadOwner | QFile::WriteOwner)) {
            AppLog::write(
                QStringLiteral("desktop entry: could not write %1 — %2").arg(path, *error));
            return false;
        }
        AppLog::write(QStringLiteral("desktop entry: wrote %1").arg(path));
        return true;
    }
    if (!current.open(QIODevice::ReadOnly)) {
        AppLog::write(QStringLiteral("desktop entry: could not read %1 — %2")
                          .arg(path, current.errorString()));
        return false;
    }
    const QString entry = QString::fromUtf8(current.readAll());
    const QStringList lines = entry.split(u'\n');
    // The same command withExecutable writes, so an entry that already runs this executable is
    // left alone and no write happens.
    const QString exec = LaunchCommand::exec(executable, {QStringLiteral("%U")});
    if (valueOf(lines, execKey) == exec)
        return false;
    // Only the exact value "true" marks an entry as managed; any other value or no key at all
    // leaves the file untouched.
    if (valueOf(lines, managedKey) != QLatin1StringView("true")) {
        AppLog::write(QStringLiteral("desktop entry: %1 is the user's own, left as it is although "
                                     "it does not run %2")
                          .arg(path, exec));
        return false;
    }
    // Whoever can change the entry chooses what runs for the user's sign-in links.
    const QFile::Permissions permissions =
        current.permissions() & ~(QFile::WriteGroup | QFile::WriteOther);
    if (const auto error =
            write(path, DesktopEntry::withExecutable(entry, executable), permissions)) {
        AppLog::write(QStringLiteral("desktop entry: could not rewrite %1 — %2").arg(path, *error));
        return false;
    }
    AppLog::write(QStringLiteral("desktop entry: %1 now runs %2").arg(path, exec));
    return true;
}

} // namespace

QString DesktopEntry::userEntryPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
        QStringLiteral("/applications/") + entryName;
}

// Sets the Exec line of the main group to run `executable` with the %U field code and marks the
// entry as managed when it carries no marker yet. Text with no [Desktop Entry] group gets the
// header prepended, which puts the group's first line at index 1.
QString DesktopEntry::withExecutable(const QString &entry, const QString &executable)
{
    QStringList lines = entry.split(u'\n');
    if (mainGroup(lines).first < 0)
        lines.prepend(QStringLiteral("[Desktop Entry]"));
    const QString exec = execKey + u'=' + LaunchCommand::exec(executable, {QStringLiteral("%U")});
    // An existing Exec line is replaced in place; otherwise the line becomes the group's first
    // one. For "[Desktop Entry]" followed by "Name=x", the result is the header, then "Exec=...",
    // then the marker, then "Name=x".
    qsizetype at = lineOf(lines, execKey);
    if (at >= 0) {
        lines[at] = exec;
    } else {
        at = mainGroup(lines).first;
        lines.insert(at, exec);
    }
    // An existing marker keeps its value, even one other than "true".
    if (lineOf(lines, managedKey) < 0)
        lines.insert(at + 1, managedKey + QStringLiteral("=true"));
    return lines.join(u'\n');
}

QCoro::Task<> DesktopEntry::install()
{
    const QString target = userEntryPath();
    // The desktop database is refreshed only when the entry changed; its result is not checked.
    if (update(target, LaunchCommand::executable())) {
        const QStringList refresh {QFileInfo(target).path()};
        co_await run(QStringLiteral("update-desktop-database"), refresh);
    }
    const QStringList query {QStringLiteral("query"), QStringLiteral("default"), schemeType};
    const auto handler = co_await run(QStringLiteral("xdg-mime"), query);
    // A failed or missing xdg-mime gives no value and skips this step; a non-empty answer means a
    // handler is already chosen and is kept.
    if (handler && handler->trimmed().isEmpty()) {
        const QStringList choose {QStringLiteral("default"), entryName, schemeType};
        if (co_await run(QStringLiteral("xdg-mime"), choose))
            AppLog::write(QStringLiteral("desktop entry: handles vuvuvuv: links"));
    }
}
