#include "ui/WebDrawing.h"

#include <QDir>
#include <QFileInfo>
#include <QtGlobal>

namespace WebDrawing {

bool hasGpu()
{
    if (qEnvironmentVariableIntValue("LIBGL_ALWAYS_SOFTWARE") != 0)
        return false;
    const QDir dri(QStringLiteral("/dev/dri"));
    const QStringList nodes =
        dri.entryList({QStringLiteral("renderD*")}, QDir::System | QDir::Files | QDir::Readable);
    return !nodes.isEmpty();
}

void chooseForThisComputer()
{
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || hasGpu())
        return;
    // The views that show the pages are Qt Quick scenes; the pages are drawn by the web engine.
    qputenv("QT_QUICK_BACKEND", "software");
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (!flags.contains("gpu"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", QByteArray(flags + " --disable-gpu").trimmed());
}

} // namespace WebDrawing
