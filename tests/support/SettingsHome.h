#pragma once

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

// Settings, state and data folders of the test's own, under the application's names, so that a
// test reads nothing another test or the user wrote. Lives as long as the test object.
class SettingsHome
{
public:
    SettingsHome()
    {
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(path("config")));
        qputenv("XDG_STATE_HOME", QFile::encodeName(path("state")));
        qputenv("XDG_DATA_HOME", QFile::encodeName(path("data")));
        QCoreApplication::setOrganizationName(QStringLiteral("Velko AI"));
        QCoreApplication::setApplicationName(QStringLiteral("Velko AI"));
    }

    QString path(const QString &relative) const { return m_dir.filePath(relative); }

private:
    QTemporaryDir m_dir;
};
