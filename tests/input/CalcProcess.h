#pragma once

#include "support/TestPaths.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <signal.h>
#include <unistd.h>

// LibreOffice Calc showing the two-sheet workbook budget.fods, in a folder and a profile of its
// own: no lock file or window layout of an earlier run, no first-start dialog. Its GTK 3 front
// end speaks AT-SPI. Calc runs as a few processes in a session of their own, all ended with it.
class CalcProcess
{
public:
    static constexpr const char *workbook = "budget.fods";

    CalcProcess()
    {
        if (!m_dir.isValid() ||
            !QFile::copy(TestPaths::source(QStringLiteral("tests/input/fixtures/budget.fods")),
                         m_dir.filePath(workbook)))
            return;
        QDir(m_dir.path()).mkpath("profile/user");
        QFile settings(m_dir.filePath("profile/user/registrymodifications.xcu"));
        if (!settings.open(QIODevice::WriteOnly))
            return;
        settings.write(R"(<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry">
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="ShowTipOfTheDay" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="FirstRun" oor:op="fuse"><value>false</value></prop></item>
</oor:items>
)");
        settings.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("SAL_USE_VCLPLUGIN", "gtk3");
        m_process.setProcessEnvironment(env);
        m_process.setChildProcessModifier([] { ::setsid(); });
        // Its warnings about the missing system bus and Java are no news.
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.start(
            "soffice",
            {"--calc", "--norestore", "--nologo",
             "-env:UserInstallation=" + QUrl::fromLocalFile(m_dir.filePath("profile")).toString(),
             m_dir.filePath(workbook)});
        m_process.waitForStarted();
    }

    ~CalcProcess()
    {
        const qint64 group = m_process.processId();
        if (group <= 0)
            return;
        ::kill(pid_t(-group), SIGTERM);
        if (!m_process.waitForFinished(10000))
            ::kill(pid_t(-group), SIGKILL);
        m_process.waitForFinished(5000);
    }

    CalcProcess(const CalcProcess &) = delete;
    CalcProcess &operator=(const CalcProcess &) = delete;

    bool started() const { return m_process.state() != QProcess::NotRunning; }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
};
