#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

// A portable copy of Velko AI is a folder of its own (any name, anywhere) holding one folder per
// version, `current` (a symbolic link to the version that runs) and `velko`, which starts
// current/bin/velko. An update unpacks the next version beside the running one and switches
// `current` with one rename, so the copy is always either wholly the old version or wholly the
// new one.
namespace PortableInstall {

struct Layout
{
    QString root; // the folder holding `current`
    QString versionName; // the folder `current` names, the running version's
};

// The layout around an installation prefix (the folder holding bin/ and share/): a portable copy
// when the prefix's parent has a `current` link naming the prefix; none otherwise (a package).
std::optional<Layout> detect(const QString &prefix);

// The program that `current` starts.
QString executable(const Layout &layout);

// Removes what an update that never finished (the program ended during it) left in the root:
// its work folders and a half-made `current` link.
void removeLeftovers(const Layout &layout);

// Unpacks `archive` (a portable archive as the packages are built: one top folder holding
// `current` and the version folder it names) in `workDir`, a folder inside layout.root, moves the
// new version folder beside the running one and switches `current` to it; version folders other
// than these two are removed. On failure nothing outside `workDir` has changed, and the message
// says why.
QCoro::Task<std::optional<QString>> install(Layout layout, QString archive, QString workDir);

} // namespace PortableInstall
