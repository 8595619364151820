#include "platform/linux/ProcessDesktopId.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace ProcessDesktopId {

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Both files are small; this bounds a strange one.
    return file.read(256 * 1024);
}

// What a desktop id may hold; anything else is not one.
bool plausible(const QString &id)
{
    static const QRegularExpression valid(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9_.+-]*$"));
    return valid.match(id).hasMatch();
}

// systemd's escaping of unit names: "\x2d" for a dash inside one part.
QString unescaped(const QByteArray &part)
{
    QByteArray out;
    for (qsizetype i = 0; i < part.size(); ++i) {
        if (part[i] == '\\' && i + 3 < part.size() && part[i + 1] == 'x') {
            bool ok = false;
            const int value = part.mid(i + 2, 2).toInt(&ok, 16);
            if (ok) {
                out += char(value);
                i += 3;
                continue;
            }
        }
        out += part[i];
    }
    return QString::fromUtf8(out);
}

} // namespace

std::optional<QString> fromCgroup(const QByteArray &cgroup)
{
    // The unified hierarchy's line ("0::/path") names the unit last.
    for (const QByteArray &line : cgroup.split('\n')) {
        if (!line.startsWith("0::"))
            continue;
        QByteArray unit = line.mid(line.lastIndexOf('/') + 1);
        // app[-<launcher>]-<id>-<random>.scope, or app[-<launcher>]-<id>[@<random>].service;
        // a dash inside the id is escaped, so the dashes left divide the parts.
        const bool scope = unit.endsWith(".scope");
        if (!unit.startsWith("app-") || !(scope || unit.endsWith(".service")))
            return std::nullopt;
        unit.chop(scope ? 6 : 8);
        if (const qsizetype at = unit.indexOf('@'); at >= 0)
            unit.truncate(at);
        const QList<QByteArray> parts = unit.split('-');
        // A scope's last part is its random suffix, and "app" comes first.
        const qsizetype idAt = parts.size() - (scope ? 2 : 1);
        if (idAt < 1)
            return std::nullopt;
        QString id = unescaped(parts[idAt]);
        if (id.endsWith(QLatin1String(".desktop")))
            id.chop(8);
        if (!plausible(id))
            return std::nullopt;
        return id;
    }
    return std::nullopt;
}

std::optional<QString> fromEnvironment(const QByteArray &variables, qint64 pid)
{
    QByteArray file;
    qint64 launched = 0;
    for (const QByteArray &entry : variables.split('\0')) {
        if (entry.startsWith("GIO_LAUNCHED_DESKTOP_FILE="))
            file = entry.mid(qsizetype(sizeof "GIO_LAUNCHED_DESKTOP_FILE=") - 1);
        else if (entry.startsWith("GIO_LAUNCHED_DESKTOP_FILE_PID="))
            launched =
                entry.mid(qsizetype(sizeof "GIO_LAUNCHED_DESKTOP_FILE_PID=") - 1).toLongLong();
    }
    if (file.isEmpty() || launched != pid)
        return std::nullopt;
    QString id = QFileInfo(QString::fromUtf8(file)).fileName();
    if (!id.endsWith(QLatin1String(".desktop")))
        return std::nullopt;
    id.chop(8);
    if (!plausible(id))
        return std::nullopt;
    return id;
}

std::optional<QString> of(qint64 pid)
{
    if (pid <= 0)
        return std::nullopt;
    if (auto id = fromCgroup(readAll(QStringLiteral("/proc/%1/cgroup").arg(pid))))
        return id;
    return fromEnvironment(readAll(QStringLiteral("/proc/%1/environ").arg(pid)), pid);
}

} // namespace ProcessDesktopId
