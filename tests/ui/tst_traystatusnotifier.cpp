#include "app/AppModel.h"
#include "app/RecordKey.h"
#include "app/TrayPresenter.h"
#include "support/FakePipeline.h"
#include "support/SettingsHome.h"
#include "support/TestPaths.h"
#include "support/TrayPhases.h"
#include "ui/TrayMenu.h"

#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using Contents = TrayMenu::Contents;
using TrayPhases::now;
using TrayPhases::running;

namespace {

// A panel's side of the tray: tests/ui/sni_watcher.py owns the StatusNotifierWatcher of the
// private session bus, reports a host, and reads the items that register as a panel would. With
// VELKO_TRAY_HOST=gnome-shell, GNOME Shell (headless, with its AppIndicator extension) is the
// watcher and the host, and the script only reads what registers there.
class TrayHost
{
public:
    bool start()
    {
        QStringList arguments {TestPaths::source(QStringLiteral("tests/ui/sni_watcher.py"))};
        if (qEnvironmentVariable("VELKO_TRAY_HOST") == "gnome-shell") {
            if (!startGnomeShell())
                return false;
            arguments << "--reader";
        }
        m_process.start("/usr/bin/python3", arguments);
        return m_process.waitForStarted() && next().value("ready").toBool();
    }

    void stop()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        for (QProcess *process : {&m_shell, &m_systemBus}) {
            process->terminate();
            if (!process->waitForFinished(5000))
                process->kill();
        }
    }

    // The next item that registers, as "busname/path".
    QString registered() { return waitFor("registered").value("registered").toString(); }

    // One command's answer; what the watcher reports meanwhile is kept for waitFor().
    QJsonValue ask(const QString &command)
    {
        m_process.write(command.toUtf8() + '\n');
        for (QJsonObject line = next(); !line.isEmpty(); line = next()) {
            if (line.contains("reply"))
                return line.value("reply");
            if (line.contains("error"))
                return QJsonValue(QJsonValue::Undefined);
            m_seen.append(line);
        }
        return QJsonValue(QJsonValue::Undefined);
    }
    void tell(const QString &command) { m_process.write(command.toUtf8() + '\n'); }

    // The first report that has `key` (a signal's name when `key` is "signal"), read or to come.
    QJsonObject waitFor(const QString &key, const QString &signal = {})
    {
        const auto matches = [&](const QJsonObject &line) {
            return line.contains(key) && (signal.isEmpty() || line.value(key) == signal);
        };
        for (qsizetype i = 0; i < m_seen.size(); ++i) {
            if (matches(m_seen[i]))
                return m_seen.takeAt(i);
        }
        for (QJsonObject line = next(); !line.isEmpty(); line = next()) {
            if (matches(line))
                return line;
            m_seen.append(line);
        }
        return {};
    }
    void forget() { m_seen.clear(); }

private:
    bool startGnomeShell()
    {
        // The shell asks logind on the system bus, which this desktop has not: an empty one.
        m_systemBus.start("dbus-daemon", {"--session", "--nofork", "--print-address"});
        if (!m_systemBus.waitForReadyRead(5000)) {
            qWarning() << "no system bus:" << m_systemBus.errorString();
            return false;
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DBUS_SYSTEM_BUS_ADDRESS", m_systemBus.readLine().trimmed());
        environment.insert("GSETTINGS_BACKEND", "keyfile");
        environment.insert("XDG_SESSION_TYPE", "wayland");
        environment.remove("DISPLAY");
        for (const QStringList &setting :
             {QStringList {"enabled-extensions", "['ubuntu-appindicators@ubuntu.com']"},
              QStringList {"disable-user-extensions", "false"}}) {
            QProcess gsettings;
            gsettings.setProcessEnvironment(environment);
            gsettings.start("gsettings", QStringList {"set", "org.gnome.shell"} + setting);
            if (!gsettings.waitForFinished(10000) || gsettings.exitCode() != 0) {
                qWarning() << "gsettings:" << gsettings.readAllStandardError();
                return false;
            }
        }
        m_shell.setProcessEnvironment(environment);
        m_shell.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_shell.setStandardOutputFile(QProcess::nullDevice());
        m_shell.start("gnome-shell",
                      {"--headless", "--virtual-monitor", "1280x800", "--wayland", "--no-x11"});
        if (!m_shell.waitForStarted())
            return false;
        QElapsedTimer clock;
        clock.start();
        QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
        while (!bus->isServiceRegistered("org.kde.StatusNotifierWatcher") &&
               clock.elapsed() < 30000 && m_shell.state() == QProcess::Running)
            QTest::qWait(100);
        return bus->isServiceRegistered("org.kde.StatusNotifierWatcher");
    }

    // Waits with the event loop running: the item answers the host through it.
    QJsonObject next()
    {
        QElapsedTimer clock;
        clock.start();
        while (!m_process.canReadLine() && clock.elapsed() < 5000)
            QTest::qWait(10);
        if (!m_process.canReadLine())
            return {};
        return QJsonDocument::fromJson(m_process.readLine()).object();
    }

    QProcess m_process;
    QProcess m_systemBus;
    QProcess m_shell;
    QList<QJsonObject> m_seen;
};

// A label as a DBusMenu host shows it: "_" marks the next character as the mnemonic, "__" is
// an underscore.
QString unmarked(const QString &label)
{
    QString text;
    for (qsizetype i = 0; i < label.size(); ++i) {
        if (label[i] == '_' && i + 1 < label.size())
            ++i;
        text += label[i];
    }
    return text;
}

// The menu as a DBusMenu host shows it: a disabled entry in brackets, a separator as "---", the
// shortcut in angle brackets.
QStringList shown(const QJsonValue &layout)
{
    QStringList items;
    for (const auto &value : layout.toObject().value("entries").toArray()) {
        const QJsonObject entry = value.toObject();
        if (!entry.value("visible").toBool(true))
            continue;
        if (entry.value("type") == "separator") {
            items << "---";
            continue;
        }
        QString text = unmarked(entry.value("label").toString());
        QStringList keys;
        for (const auto &chord : entry.value("shortcut").toArray())
            keys << chord.toVariant().toStringList().join('+');
        if (!keys.isEmpty())
            text += " <" + keys.join(", ") + ">";
        items << (entry.value("enabled").toBool(true) ? text : "[" + text + "]");
    }
    return items;
}

const QString record = "Record a task <Super+Control+Alt+R>";
const QString stop = "Stop and build the workflow <Super+Control+Alt+R>";
const QStringList tail {"---", "Open Velko AI", "Settings…", "---", "Quit Velko AI <Control+Q>"};

} // namespace

// The tray where a watcher runs (KDE Plasma, GNOME with its AppIndicator extension, Xfce's
// status-notifier plugin, Wayland panels): a StatusNotifierItem with its menu over DBusMenu, read
// by a host of the test's own over the private session bus.
class TestTrayStatusNotifier : public QObject
{
    Q_OBJECT

    SettingsHome m_home;
    TrayHost m_host;
    std::unique_ptr<TrayMenu> m_tray;
    QString m_item;

private slots:
    void initTestCase()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // Qt takes the D-Bus way only when a watcher with a host is there at its first tray use.
        QVERIFY(m_host.start());
        QVERIFY(TrayMenu::available());

        m_tray = std::make_unique<TrayMenu>();
        m_tray->render(running("idle"), now);
        QElapsedTimer clock;
        clock.start();
        m_tray->show();
        m_item = m_host.registered();
        qInfo("registered after %lld ms", clock.elapsed());
        QVERIFY(m_tray->exported());
        // Qt registers its connection's unique name, the item at its usual path.
        QVERIFY2(m_item.startsWith(':') && m_item.endsWith("/StatusNotifierItem"),
                 qPrintable(m_item));
        QCOMPARE(m_host.ask("items").toArray(), QJsonArray {m_item});
    }

    void cleanupTestCase()
    {
        m_tray.reset();
        m_host.stop();
    }

    void itemProperties()
    {
        const QJsonObject item = m_host.ask("properties " + m_item).toObject();
        QCOMPARE(item.value("Title").toString(), "Velko AI");
        QCOMPARE(item.value("Id").toString(), "Velko AI");
        QCOMPARE(item.value("Status").toString(), "Active");
        QCOMPARE(item.value("Category").toString(), "ApplicationStatus");
        QCOMPARE(item.value("Menu").toString(), "/MenuBar");
        // The tool tip's title; no icon, no body.
        QCOMPARE(item.value("ToolTip").toArray().at(2).toString(), "Velko AI — Idle");
        // The icon travels as pixels, not as a file name a host in another sandbox cannot open.
        QCOMPARE(item.value("IconName").toString(), QString());
        const QJsonArray pixmaps = item.value("IconPixmap").toArray();
        QVERIFY(!pixmaps.isEmpty());
        for (const auto &pixmap : pixmaps) {
            const QJsonArray image = pixmap.toArray();
            QVERIFY(image.at(0).toInt() >= 16);
            QCOMPARE(image.at(2).toObject().value("bytes").toInt(),
                     image.at(0).toInt() * image.at(1).toInt() * 4);
        }
    }

    // One item, rendered again and again: the host reads each state, not an earlier one.
    void layout_data()
    {
        QTest::addColumn<Contents>("contents");
        QTest::addColumn<QStringList>("items");

        TrayPhases::addRows(record, stop, tail);

        // A name's own "&" and "_" show as typed.
        Contents one = running("installed");
        one.schedules = {{"w", "Backup & sync_daily", true, std::nullopt}};
        one.accountName = "Ann_Lee";
        one.updateChannel = true;
        QTest::newRow("one schedule, account, update channel")
            << one
            << QStringList {"[Workflow installed]",
                            "---",
                            record,
                            "---",
                            "[Scheduled]",
                            "Backup & sync_daily — no next run",
                            "Pause All Schedules",
                            "---",
                            "Open Velko AI",
                            "Settings…",
                            "---",
                            "[Signed in as Ann_Lee]",
                            "Sign out",
                            "Check for Updates…",
                            "---",
                            "Quit Velko AI <Control+Q>"};
    }

    void layout()
    {
        QFETCH(Contents, contents);
        QFETCH(QStringList, items);
        m_tray->render(contents, now);
        QCOMPARE(shown(m_host.ask("layout " + m_item)), items);
    }

    void iconWhileRecording()
    {
        m_tray->render(running("idle"), now);
        const QJsonValue idle = m_host.ask("properties " + m_item).toObject().value("IconPixmap");
        m_host.forget();
        m_tray->render(running("recording", false, 1), now);
        QVERIFY(!m_host.waitFor("signal", "NewIcon").isEmpty());
        const QJsonObject item = m_host.ask("properties " + m_item).toObject();
        QVERIFY(item.value("IconPixmap") != idle);
        QCOMPARE(item.value("ToolTip").toArray().at(2).toString(),
                 "Velko AI — Recording — 1 frames kept");

        m_host.forget();
        m_tray->render(running("review"), now);
        QVERIFY(!m_host.waitFor("signal", "NewIcon").isEmpty());
        QCOMPARE(m_host.ask("properties " + m_item).toObject().value("IconPixmap"), idle);
    }

    // A click in the host's menu is the item's own; one on an entry shown disabled does nothing.
    void clicks()
    {
        QSignalSpy toggled(m_tray.get(), &TrayMenu::recordToggled);
        QSignalSpy opened(m_tray.get(), &TrayMenu::openRequested);
        m_tray->render(running("idle"), now);
        QVERIFY(m_host.ask("click " + m_item + " Record a task").isDouble());
        QTRY_COMPARE(toggled.size(), 1);
        QVERIFY(m_host.ask("click " + m_item + " Open Velko AI").isDouble());
        QTRY_COMPARE(opened.size(), 1);

        m_tray->render(running("recording", true), now);
        QVERIFY(m_host.ask("click " + m_item + " Stop and build the workflow").isDouble());
        QTest::qWait(200);
        QCOMPARE(toggled.size(), 1);
    }

    // A left click on the icon opens the menu, as a click on the tray icon does everywhere.
    void activateOpensTheMenu()
    {
        QVERIFY(!m_tray->menu()->isVisible());
        QVERIFY(m_host.ask("activate " + m_item).toBool());
        QTRY_VERIFY(m_tray->menu()->isVisible());
        m_tray->menu()->hide();
    }

    // The whole way, through the application model: the host's menu follows the pipeline, Stop
    // asks the pipeline, and Quit ends the application. Last: after a quit no event loop runs.
    void presenter()
    {
        FakePipeline pipeline;
        QSettings().setValue("onboarded", true);
        AppModel::Options options;
        options.systemBus = QDBusConnection::sessionBus();
        AppModel model(options);
        model.client().connectToPipeline(pipeline.port(), "tok");
        TrayPresenter presenter(model);
        presenter.show();
        model.recordKey().bind();
        const QString item = m_host.registered();
        QVERIFY(!item.isEmpty() && item != m_item);
        QCOMPARE(shown(m_host.ask("layout " + item)).value(0), "[Starting…]");

        pipeline.setAnswer("/api/record/stop", {200, "{}"});
        model.client().apply({{"kind", "state"}, {"phase", "recording"}, {"captured", 3}});
        // The pipeline is not the supervisor's own here, so the status line still waits for it.
        QCOMPARE(shown(m_host.ask("layout " + item)).mid(0, 3),
                 (QStringList {"[Starting…]", "---", stop}));
        QVERIFY(m_host.ask("click " + item + " Stop and build the workflow").isDouble());
        QTRY_COMPARE(pipeline.requests("/api/record/stop").size(), 1);

        QEventLoop loop;
        QTimer::singleShot(10000, &loop, [&loop] { loop.exit(1); });
        m_host.tell("click " + item + " Quit Velko AI");
        QCOMPARE(loop.exec(), 0);
    }
};

QTEST_MAIN(TestTrayStatusNotifier)
#include "tst_traystatusnotifier.moc"
