/*
 * Turns starting at login on or off by writing or removing an autostart desktop entry in the
 * user's config directory, and reads back whether that entry is active. set() writes the entry
 * through write() or deletes the file, and logs any error. On success it logs the state that
 * enabled() now reads back from the file.
 */
#include "app/LoginItem.h"

#include "app/LaunchCommand.h"
#include "core/AppLog.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

#include <optional>

namespace {

// Returns an error text, or nothing when the entry was written.
std::optional<QString> write(const QString &path)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return QStringLiteral("could not create %1").arg(QFileInfo(path).absolutePath());
    // QSaveFile replaces the entry only on commit, so a failed write leaves any earlier entry in
    // place.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    // The Exec line runs the current executable with the launched-at-login argument, quoted by
    // LaunchCommand.
    const QString entry =
        QStringLiteral("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=Velko AI\n"
                       "Comment=Starts Velko AI in the background at login\n"
                       "Exec=%1\n"
                       "Icon=velko-ai\n"
                       "Terminal=false\n"
                       "X-GNOME-Autostart-enabled=true\n")
            .arg(LaunchCommand::exec(LaunchCommand::executable(),
                                     {QString::fromLatin1(LoginItem::kLaunchedAtLogin)}));
    file.write(entry.toUtf8());
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (!file.commit())
        return file.errorString();
    return std::nullopt;
}

} // namespace

namespace LoginItem {

QString entryPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
        QStringLiteral("/autostart/velko-ai.desktop");
}

bool enabled()
{
    QFile entry(entryPath());
    // An entry that is missing or cannot be read counts as off.
    if (!entry.open(QIODevice::ReadOnly))
        return false;
    // A user who turned it off in the desktop's settings left the file with one of these.
    for (const QByteArray &line : entry.readAll().split('\n')) {
        const QByteArray setting = line.trimmed();
        // The lines are trimmed before the comparison, so surrounding white space does not hide
        // these settings.
        if (setting == "Hidden=true" || setting == "X-GNOME-Autostart-enabled=false")
            return false;
    }
    return true;
}

bool set(bool on)
{
    const QString state = on ? QStringLiteral("on") : QStringLiteral("off");
    std::optional<QString> error;
    if (on) {
        error = write(entryPath());
    } else {
        QFile entry(entryPath());
        // Turning it off when there is no entry counts as success.
        if (entry.exists() && !entry.remove())
            error = entry.errorString();
    }
    if (error) {
        AppLog::write(QStringLiteral("login item: could not turn it %1 — %2").arg(state, *error));
        return false;
    }
    // The logged state is read back from the file, not taken from the requested one.
    AppLog::write(QStringLiteral("login item: %1 — %2")
                      .arg(state, enabled() ? QStringLiteral("on") : QStringLiteral("off")));
    return true;
}

} // namespace LoginItem
