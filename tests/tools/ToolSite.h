#pragma once

#include "support/TestPaths.h"

#include <QProcess>
#include <QString>
#include <QUrl>

// The tool's sign-in site of fixtures/tool_site.py, on https://127.0.0.1 with a certificate of
// its own (the tests' web engine is told to accept it).
class ToolSite
{
public:
    ToolSite()
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("python3"),
                        {TestPaths::source(QStringLiteral("tests/tools/fixtures/tool_site.py"))});
        if (m_process.waitForReadyRead(20000))
            m_base = QUrl(QString::fromUtf8(m_process.readLine()).trimmed());
    }
    ~ToolSite()
    {
        m_process.kill();
        m_process.waitForFinished();
    }

    bool isRunning() const { return m_base.isValid() && !m_base.isEmpty(); }
    QUrl url(const QString &pathAndQuery) const { return m_base.resolved(QUrl(pathAndQuery)); }

private:
    QProcess m_process;
    QUrl m_base;
};
