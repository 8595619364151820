#include "app/LaunchCommand.h"

#include <QCoreApplication>

#include <algorithm>

namespace {

// An Exec argument quoted by the desktop entry rules: reserved characters inside double quotes.
QString quoted(const QString &argument)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    if (std::none_of(argument.cbegin(), argument.cend(),
                     [](QChar c) { return reserved.contains(c); }))
        return argument;
    QString escaped;
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            escaped += u'\\';
        escaped += c;
    }
    // The file format reads backslashes as escapes too, before the Exec rules see the value.
    escaped.replace(u'\\', QStringLiteral("\\\\"));
    return u'"' + escaped + u'"';
}

} // namespace

QString LaunchCommand::executable()
{
    const QString image = qEnvironmentVariable("APPIMAGE");
    return image.isEmpty() ? QCoreApplication::applicationFilePath() : image;
}

QString LaunchCommand::exec(const QString &program, const QStringList &arguments)
{
    // A percent sign in the path is no field code.
    QStringList words {quoted(QString(program).replace(u'%', QStringLiteral("%%")))};
    for (const QString &argument : arguments)
        words << quoted(argument);
    return words.join(u' ');
}
