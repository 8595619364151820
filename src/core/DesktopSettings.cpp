/*
 * Reaches desktop tools by trying the names each desktop gives them: a settings panel is the first
 * installed desktop entry of a list, started with gio launch, and a path is shown through the file
 * manager's D-Bus interface, with xdg-open on its folder as the fallback.
 */
#include "core/DesktopSettings.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

namespace DesktopSettings {

std::optional<QString> locate(const QStringList &entries)
{
    // List order sets the preference when entries of several desktops are installed.
    for (const QString &entry : entries) {
        const QString path = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, entry);
        if (!path.isEmpty())
            return path;
    }
    return std::nullopt;
}

bool launch(const QStringList &entries)
{
    const std::optional<QString> path = locate(entries);
    // True means gio itself started, not that the entry launched.
    return path &&
        QProcess::startDetached(QStringLiteral("gio"), {QStringLiteral("launch"), *path});
}

bool open(Panel panel)
{
    switch (panel) {
    case Panel::Notifications:
        return launch({QStringLiteral("gnome-notifications-panel.desktop"),
                       QStringLiteral("kcm_notifications.desktop"),
                       QStringLiteral("xfce4-notifyd-config.desktop")});
    case Panel::Startup:
        return launch({QStringLiteral("kcm_autostart.desktop"),
                       QStringLiteral("xfce-session-settings.desktop"),
                       QStringLiteral("gnome-session-properties.desktop")});
    }
    return false;
}

void reveal(const QString &path)
{
    const QString uri = QUrl::fromLocalFile(path).toString();
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes the URIs to select and a startup id, left empty here.
    call << QStringList {uri} << QString();
    // Only a running file manager or one the bus can start answers; elsewhere the folder opens.
    const bool hasFileManager = QDBusConnection::sessionBus().interface() &&
        (QDBusConnection::sessionBus().interface()->isServiceRegistered(call.service()) ||
         QDBusConnection::sessionBus().interface()->activatableServiceNames().value().contains(
             call.service()));
    // send only queues the call; no reply is awaited.
    if (hasFileManager && QDBusConnection::sessionBus().send(call))
        return;
    // A folder opens itself; a file opens its parent, so /tmp/a.txt opens /tmp.
    const QString folder = QFileInfo(path).isDir() ? path : QFileInfo(path).absolutePath();
    QProcess::startDetached(QStringLiteral("xdg-open"), {folder});
}

} // namespace DesktopSettings
