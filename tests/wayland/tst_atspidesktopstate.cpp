#include "platform/AccessibilityTree.h"
#include "platform/DesktopState.h"
#include "support/SampledStates.h"
#include "support/TestPaths.h"
#include "wayland/MutterPointer.h"

#include <QProcess>
#include <QTest>

#include <mutex>

namespace {

// A native Wayland window of its own process; closed with the object.
class Window
{
public:
    Window(const QString &title, const QString &program, const QString &toolkit)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("GDK_BACKEND", "wayland");
        // Not an X client by mistake.
        env.remove("DISPLAY");
        env.remove("NO_AT_BRIDGE");
        m_process.setProcessEnvironment(env);
        m_process.start("/usr/bin/python3",
                        {TestPaths::source(QStringLiteral("tests/wayland/titled_window.py")), title,
                         program, toolkit});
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

// Brings the window titled "Velko First Window" forward again, the way a user of the desktop
// would: Alt+Tab on GNOME, whose shortcut goes back to the window that was in front before.
bool switchToFirst()
{
    if (qEnvironmentVariable("VELKO_WAYLAND_DESKTOP") == QLatin1String("gnome")) {
        MutterPointer remote;
        constexpr quint32 Alt = 56;
        constexpr quint32 Tab = 15;
        return remote.ready() && remote.chord({Alt, Tab});
    }
    QProcess sway;
    sway.start("swaymsg", {"[title=\"Velko First Window\"] focus"});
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
                 "run under scripts/headless-wayland or scripts/headless-gnome");
        // The toolkit loads its accessibility bridge only when accessibility is on at its start.
        QVERIFY2(AccessibilityTree::shared().enable(), "the desktop has no accessibility bus");
    }

    // Native windows are named with their titles as they come forward, each change of the
    // active window is told, and the recording's state lines name them. Each toolkit marks its
    // active window in its own accessibility implementation.
    void activeWindow_data()
    {
        QTest::addColumn<QString>("toolkit");
        QTest::newRow("GTK 3") << "3";
        QTest::newRow("GTK 4") << "4";
    }
    void activeWindow()
    {
        QFETCH(QString, toolkit);
        // The window in front as each change is told, read at once as the recording does.
        std::mutex mutex;
        QStringList told;
        const auto toldOf = [&](const QString &title) {
            std::lock_guard lock(mutex);
            return told.contains(title);
        };
        auto desktop = DesktopState::create();
        QVERIFY(desktop);
        desktop->setActivationHandler([&] {
            const auto app = desktop->frontApp();
            std::lock_guard lock(mutex);
            told.append(app ? app->windowTitle.value_or("(none)") : "nothing in front");
        });
        SampledStates states;

        Window first("Velko First Window", "velko-first", toolkit);
        QVERIFY(first.shown());
        QTRY_VERIFY2_WITH_TIMEOUT(fronted(*desktop, first, "Velko First Window", "velko-first"),
                                  front(*desktop), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(states.any([](const QJsonObject &line) {
            return line.value("app") == "velko-first" &&
                line.value("page_title") == "Velko First Window";
        }),
                                 10000);

        // The compositor brings a new window forward.
        Window second("Velko Second Window", "velko-second", toolkit);
        QVERIFY(second.shown());
        QTRY_VERIFY2_WITH_TIMEOUT(toldOf("Velko Second Window"), qPrintable(told.join(", ")),
                                  10000);
        QVERIFY2(fronted(*desktop, second, "Velko Second Window", "velko-second"), front(*desktop));

        // And back, as a user would switch windows.
        {
            std::lock_guard lock(mutex);
            told.clear();
        }
        QVERIFY(switchToFirst());
        QTRY_VERIFY2_WITH_TIMEOUT(toldOf("Velko First Window"), qPrintable(told.join(", ")), 10000);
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
