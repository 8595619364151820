#pragma once

#include "support/TestPaths.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRect>
#include <QTest>

// A test window in a process of its own: by default testapp.cpp, or any program that prints
// one JSON line with its controls' rectangles and "pid" once shown and active (gtkdialog.py).
// And xdotool to act on the desktop.
class TestApp
{
public:
    explicit TestApp(const QString &title = "Velko Test Window")
        : TestApp(TestPaths::program(QStringLiteral("velko_input_testapp")), {"--title", title})
    { }
    TestApp(const QString &program, const QStringList &arguments)
    {
        m_process.setProgram(program);
        m_process.setArguments(arguments);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
    }
    ~TestApp()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }

    // Waits until the window is shown and active and its controls are known. A loaded machine
    // can take many seconds to start a toolkit application with accessibility on.
    bool ready()
    {
        const QDeadlineTimer deadline(30000);
        m_controls = nextLine(deadline);
        return !m_controls.isEmpty();
    }

    // The program's next JSON line; empty when none came in time.
    QJsonObject nextLine(QDeadlineTimer deadline)
    {
        while (!deadline.hasExpired()) {
            if (m_process.canReadLine())
                return QJsonDocument::fromJson(m_process.readLine()).object();
            if (!m_process.waitForReadyRead(100) && m_process.state() == QProcess::NotRunning &&
                !m_process.canReadLine())
                break;
        }
        return {};
    }

    qint64 pid() const { return m_controls.value("pid").toInteger(); }
    QRect rect(const QString &control) const
    {
        const QJsonObject r = m_controls.value(control).toObject();
        return QRect(r.value("x").toInt(), r.value("y").toInt(), r.value("w").toInt(),
                     r.value("h").toInt());
    }
    QPoint centre(const QString &control) const { return rect(control).center(); }

private:
    QProcess m_process;
    QJsonObject m_controls;
};

inline bool xdotool(const QStringList &args)
{
    QProcess process;
    process.start("xdotool", args);
    return process.waitForFinished(10000) && process.exitCode() == 0;
}

inline bool clickAt(QPoint point, int button = 1)
{
    return xdotool({"mousemove", QString::number(point.x()), QString::number(point.y()), "click",
                    QString::number(button)});
}

// A click as a person makes it: the button stays down for a tenth of a second.
inline bool pressAt(QPoint point)
{
    return xdotool({"mousemove", QString::number(point.x()), QString::number(point.y()),
                    "mousedown", "1", "sleep", "0.1", "mouseup", "1"});
}
