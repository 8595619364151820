#pragma once

#include <QFile>
#include <QFileInfo>
#include <QString>

// Where tests and benchmarks find the source tree and the programs built beside them. Both are
// read at run time, never compiled in: a compile command that names a clone's folder keeps
// another clone's build from taking that object out of the compiler cache.
namespace TestPaths {

// The folder of the running program; every test, benchmark and helper program is built into it.
inline QString binDir()
{
    static const QString dir =
        QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath();
    return dir;
}

// A program built beside the running one.
inline QString program(const QString &name)
{
    return binDir() + u'/' + name;
}

// The source tree, as the build that made the running program wrote it beside it.
inline QString sourceDir()
{
    static const QString dir = [] {
        QFile file(program(QStringLiteral("source-dir")));
        if (!file.open(QIODevice::ReadOnly))
            qFatal("%s is missing: run the program from the build folder it was built in",
                   qPrintable(file.fileName()));
        return QString::fromUtf8(file.readAll().trimmed());
    }();
    return dir;
}

// A file or folder of the source tree, by its path from the top ("tests/audio/fixtures").
inline QString source(const QString &relative)
{
    return sourceDir() + u'/' + relative;
}

} // namespace TestPaths
