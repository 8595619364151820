#include "platform/AccessibilityTree.h"
#include "platform/DesktopState.h"
#include "support/SampledStates.h"

#include <QProcess>
#include <QTest>

#include <atomic>

namespace {

// A native Wayland window of its own process; closed with the object.
class Window
{
public:
    Window(const QString &title, const QString &program)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("GDK_BACKEND", "wayland");
        // Not an X client by mistake.
        env.remove("DISPLAY");
        env.remove("NO_AT_BRIDGE");
        m_process.setProcessEnvironment(env);
        m_process.start("/usr/bin/python3",
                        {QStringLiteral(VELKO_TESTS_DIR "/titled_window.py"), title, program});
    }
    ~Window()
    {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
    bool shown()
    {
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(20000))
                return false;
        }
        return m_process.readLine().trimmed() == "shown";
    }
    qint64 pid() const { return m_process.processId(); }

private:
    QProcess m_process;
};

bool swaymsg(const QString &command)
{
    QProcess sway;
    sway.start("swaymsg", {command});
    return sway.waitForFinished(10000) && sway.exitCode() == 0;
}

bool fronted(DesktopState &desktop, const Window &window, const QString &title, const QString &name)
{
    const auto app = desktop.frontApp();
    return app && app->pid == window.pid() && app->windowTitle == title && app->name == name;
}

// What the desktop says is in front, for a failure's message.
QByteArray front(DesktopState &desktop)
{
    const auto app = desktop.frontApp();
    if (!app)
        return "nothing in front";
    return QString("pid %1, name \"%2\", title \"%3\"")
        .arg(app->pid)
        .arg(app->name, app->windowTitle.value_or("(none)"))
        .toUtf8();
}

} // namespace

// On a Wayland desktop the compositor tells no other client which window is active; the front
// application and its window's title come from the accessibility tree.
class TestAtspiDesktopState : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsSet("VELKO_WAYLAND_UNAVAILABLE"))
            QSKIP(qPrintable("no Wayland desktop to test on: " +
                             qEnvironmentVariable("VELKO_WAYLAND_UNAVAILABLE")));
        QVERIFY2(qEnvironmentVariableIsSet("VELKO_WAYLAND_TMP"),
                 "run under scripts/headless-wayland");
        // The toolkit loads its accessibility bridge only when accessibility is on at its start.
        QVERIFY2(AccessibilityTree::shared().enable(), "the desktop has no accessibility bus");
    }

    // Native windows are named with their titles as they come forward, each change of the
    // active window is told, and the recording's state lines name them.
    void activeWindow()
    {
        auto desktop = DesktopState::create();
        QVERIFY(desktop);
        std::atomic<int> activations {0};
        desktop->setActivationHandler([&] { ++activations; });
        SampledStates states;

        Window first("Velko First Window", "velko-first");
        QVERIFY(first.shown());
        QTRY_VERIFY2_WITH_TIMEOUT(fronted(*desktop, first, "Velko First Window", "velko-first"),
                                  front(*desktop), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(states.any([](const QJsonObject &line) {
            return line.value("app") == "velko-first" &&
                line.value("page_title") == "Velko First Window";
        }),
                                 10000);

        // The compositor brings a new window forward.
        const int before = activations;
        Window second("Velko Second Window", "velko-second");
        QVERIFY(second.shown());
        QTRY_VERIFY_WITH_TIMEOUT(activations > before, 10000);
        QVERIFY2(fronted(*desktop, second, "Velko Second Window", "velko-second"), front(*desktop));

        // And back, as a user would switch windows.
        const int back = activations;
        QVERIFY(swaymsg("[title=\"Velko First Window\"] focus"));
        QTRY_VERIFY_WITH_TIMEOUT(activations > back, 10000);
        QVERIFY2(fronted(*desktop, first, "Velko First Window", "velko-first"), front(*desktop));
        QTRY_VERIFY_WITH_TIMEOUT(states.lines().last().value("app") == "velko-first", 10000);
        QVERIFY(states.any([](const QJsonObject &line) {
            return line.value("app") == "velko-second" &&
                line.value("page_title") == "Velko Second Window";
        }));
    }
};

QTEST_GUILESS_MAIN(TestAtspiDesktopState)
#include "tst_atspidesktopstate.moc"
