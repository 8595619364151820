#pragma once

#include <QString>
#include <QStringList>

// How the desktop starts Velko AI: the program that its entries (the handler of vuvuvuv: links,
// the login item) run, and the Exec value that runs it.
namespace LaunchCommand {

// The AppImage itself when running from one ($APPIMAGE; its mount point changes from run to
// run), else this executable.
QString executable();

// The Exec value that runs `program` with `arguments` (field codes such as "%U" included), each
// quoted by the desktop entry rules.
QString exec(const QString &program, const QStringList &arguments);

} // namespace LaunchCommand
