#pragma once

#include <QCoro/QCoroTask>
#include <QString>

// The desktop entry "velko-ai.desktop" declares Velko AI the handler of "vuvuvuv:" links, so the
// browser's sign-in callback comes back to the application.
namespace DesktopEntry {

// ~/.local/share/applications/velko-ai.desktop (under $XDG_DATA_HOME when set).
QString userEntryPath();

// Makes the user's entry run this program (the AppImage when running from one): writes it when
// there is none; rewrites the Exec line of an entry that this application wrote once the program
// has moved, keeping the rest of it; leaves an entry that the user wrote alone. After a change
// it refreshes the desktop's database. When no handler is set for "vuvuvuv:" links, it makes
// the entry the handler. Failures go to the application log.
QCoro::Task<> install();

// `entry` as this application writes it: the Exec line of its [Desktop Entry] group runs
// `executable` with the links it is given, and the group is marked as written by the
// application. Every other line stays as it is.
QString withExecutable(const QString &entry, const QString &executable);

} // namespace DesktopEntry
