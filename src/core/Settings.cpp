/*
 * Reads two stored settings with fallbacks: any backend but exactly "screenpipe" reads as native,
 * and a non-integer retention reads as 30.
 */
#include "core/Settings.h"

#include <QSettings>

namespace Settings {

QString recorder()
{
    return QSettings().value(captureBackend).toString() == QLatin1String("screenpipe")
        ? QStringLiteral("screenpipe")
        : QStringLiteral("native");
}

int retention()
{
    bool isInteger = false;
    const int days = QSettings().value(retentionDays).toInt(&isInteger);
    return isInteger ? days : 30;
}

} // namespace Settings
