/*
 * Starts the browser with a new profile and a home directory inside a temporary directory, pointed
 * at a page that a loopback server in this process serves. The test then waits for the desktop to
 * report that browser in front, and reads the tab's address and title through the automation
 * reader. Last, it checks that sampled state lines carry both values. initTestCase must run first:
 * it starts the server, writes the preferences, enables accessibility and launches the process.
 * cleanupTestCase ends the process whatever the test's outcome.
 */
#include "capture/AutomationReader.h"
#include "platform/AccessibilityTree.h"
#include "platform/DesktopState.h"
#include "support/SampledStates.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Served as the page's title and heading, then expected in the window title, the tab title and the
// state line's page_title, so all four checks change together.
const QByteArray pageTitle = "Velko Firefox Page";

// Preferences of a profile that sends nothing off this computer: every request but those to this
// computer goes to a proxy on a closed port, and the services that call home are off.
QByteArray privatePrefs(quint16 closedPort)
{
    // Formatted once as decimal text and spliced into the HTTP, SSL and SOCKS proxy ports and the
    // settings server URL, so every one of them names the same closed port.
    const QByteArray port = QByteArray::number(closedPort);
    // Each statement ends in a newline so the file holds one preference per line; the result is
    // written verbatim to the profile's user.js.
    return "user_pref(\"network.proxy.type\", 1);\n"
           "user_pref(\"network.proxy.http\", \"127.0.0.1\");\n"
           "user_pref(\"network.proxy.http_port\", " +
        port +
        ");\n"
        "user_pref(\"network.proxy.ssl\", \"127.0.0.1\");\n"
        "user_pref(\"network.proxy.ssl_port\", " +
        port +
        ");\n"
        "user_pref(\"network.proxy.socks\", \"127.0.0.1\");\n"
        "user_pref(\"network.proxy.socks_port\", " +
        port +
        ");\n"
        "user_pref(\"network.proxy.socks_remote_dns\", true);\n"
        // This computer's own addresses go direct: the test's page is served there.
        "user_pref(\"network.proxy.no_proxies_on\", \"\");\n"
        "user_pref(\"network.proxy.allow_hijacking_localhost\", false);\n"
        "user_pref(\"network.trr.mode\", 5);\n"
        "user_pref(\"network.dns.disablePrefetch\", true);\n"
        "user_pref(\"network.prefetch-next\", false);\n"
        "user_pref(\"network.http.speculative-parallel-limit\", 0);\n"
        "user_pref(\"network.captive-portal-service.enabled\", false);\n"
        "user_pref(\"network.connectivity-service.enabled\", false);\n"
        "user_pref(\"captivedetect.canonicalURL\", \"\");\n"
        "user_pref(\"toolkit.telemetry.enabled\", false);\n"
        "user_pref(\"toolkit.telemetry.unified\", false);\n"
        "user_pref(\"toolkit.telemetry.archive.enabled\", false);\n"
        "user_pref(\"toolkit.telemetry.server\", \"\");\n"
        "user_pref(\"datareporting.healthreport.uploadEnabled\", false);\n"
        "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
        "user_pref(\"datareporting.policy.firstRunURL\", \"\");\n"
        "user_pref(\"app.normandy.enabled\", false);\n"
        "user_pref(\"app.normandy.api_url\", \"\");\n"
        "user_pref(\"app.shield.optoutstudies.enabled\", false);\n"
        "user_pref(\"messaging-system.rsexperimentloader.enabled\", false);\n"
        "user_pref(\"app.update.enabled\", false);\n"
        "user_pref(\"app.update.auto\", false);\n"
        "user_pref(\"app.update.service.enabled\", false);\n"
        "user_pref(\"browser.safebrowsing.malware.enabled\", false);\n"
        "user_pref(\"browser.safebrowsing.phishing.enabled\", false);\n"
        "user_pref(\"browser.safebrowsing.downloads.enabled\", false);\n"
        "user_pref(\"browser.safebrowsing.downloads.remote.enabled\", false);\n"
        "user_pref(\"browser.safebrowsing.blockedURIs.enabled\", false);\n"
        "user_pref(\"browser.safebrowsing.provider.google4.updateURL\", \"\");\n"
        "user_pref(\"browser.safebrowsing.provider.google.updateURL\", \"\");\n"
        "user_pref(\"browser.safebrowsing.provider.mozilla.updateURL\", \"\");\n"
        "user_pref(\"extensions.update.enabled\", false);\n"
        "user_pref(\"extensions.getAddons.cache.enabled\", false);\n"
        "user_pref(\"extensions.blocklist.enabled\", false);\n"
        "user_pref(\"services.settings.server\", \"http://127.0.0.1:" +
        port +
        "/\");\n"
        "user_pref(\"browser.region.update.enabled\", false);\n"
        "user_pref(\"browser.region.network.url\", \"\");\n"
        "user_pref(\"geo.enabled\", false);\n"
        "user_pref(\"identity.fxaccounts.enabled\", false);\n"
        "user_pref(\"browser.newtabpage.enabled\", false);\n"
        "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
        "user_pref(\"startup.homepage_welcome_url\", \"\");\n"
        "user_pref(\"startup.homepage_welcome_url.additional\", \"\");\n"
        "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
        "user_pref(\"trailhead.firstrun.didSeeAboutWelcome\", true);\n"
        "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
        "user_pref(\"browser.tabs.warnOnClose\", false);\n"
        "user_pref(\"browser.sessionstore.resume_from_crash\", false);\n"
        "user_pref(\"accessibility.force_disabled\", -1);\n";
}

} // namespace

// Firefox ESR under the test desktop, X11 or Wayland (as the desktop it runs in offers), with a
// private profile: the address and title of the page it shows, read through its accessibility
// tree, reach the state lines.
class TestFirefoxTab : public QObject
{
    Q_OBJECT

private:
    // Loopback listener for the test page; pageUrl reads its port, so it must be listening before
    // the browser's arguments are built.
    QTcpServer m_server;
    // Holds the profile, the browser's home and its log; all of it is removed when the test object
    // is destroyed.
    QTemporaryDir m_dir;
    // The launched browser; its process id is later matched against the front application's.
    QProcess m_browser;

    QString pageUrl() const
    {
        return QString("http://127.0.0.1:%1/velko-page").arg(m_server.serverPort());
    }

    // Answers every connection with the same page, whatever path or method was requested.
    void serve()
    {
        // Loops until no connection is pending, so several connections announced by one signal are
        // all taken.
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            // The socket is the context object, so this handler goes away with the socket.
            connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                // peek leaves the bytes buffered, so each readyRead re-checks all data so far;
                // only the first 4096 bytes are searched for the end of the headers.
                if (!socket->peek(4096).contains("\r\n\r\n"))
                    return;
                const QByteArray body = "<!doctype html><html><head><title>" + pageTitle +
                    "</title></head><body><h1>" + pageTitle + "</h1></body></html>";
                // Content-Length is the body's byte count, and Connection: close tells the client
                // not to reuse the socket.
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                              "Connection: close\r\nContent-Length: " +
                              QByteArray::number(body.size()) + "\r\n\r\n" + body);
                // Closes only after the queued reply is written; the disconnected signal then
                // frees the socket.
                socket->disconnectFromHost();
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

private slots:
    void initTestCase()
    {
        // The variable's value is the reason shown with the skip.
        if (qEnvironmentVariableIsSet("VELKO_WAYLAND_UNAVAILABLE"))
            QSKIP(qPrintable("no Wayland desktop to test on: " +
                             qEnvironmentVariable("VELKO_WAYLAND_UNAVAILABLE")));
        QVERIFY(m_dir.isValid());
        QVERIFY(m_server.listen(QHostAddress::LocalHost));
        connect(&m_server, &QTcpServer::newConnection, this, &TestFirefoxTab::serve);
        // A port that was free a moment ago and that nothing listens on.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 closedPort = closed.serverPort();
        closed.close();

        // The profile directory must exist first: opening user.js for writing does not create
        // parent directories.
        QVERIFY(QDir().mkpath(m_dir.filePath("profile")));
        QFile prefs(m_dir.filePath("profile/user.js"));
        QVERIFY(prefs.open(QIODevice::WriteOnly));
        prefs.write(privatePrefs(closedPort));
        prefs.close();

        // The browser loads its accessibility bridge only when accessibility is on at its start.
        QVERIFY(AccessibilityTree::shared().enable());
        // HOME points into the temporary directory so the browser reads and writes no real user's
        // files; NO_AT_BRIDGE is removed because it would keep the accessibility bridge off.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("GNOME_ACCESSIBILITY", "1");
        env.insert("MOZ_CRASHREPORTER_DISABLE", "1");
        env.insert("HOME", m_dir.path());
        env.remove("NO_AT_BRIDGE");
        // The backend follows the session: a Wayland socket means native Wayland, otherwise X11 is
        // forced.
        if (qEnvironmentVariableIsSet("WAYLAND_DISPLAY")) {
            env.insert("MOZ_ENABLE_WAYLAND", "1");
            // A native Wayland window, not one of XWayland's.
            env.remove("DISPLAY");
        } else {
            env.insert("MOZ_ENABLE_WAYLAND", "0");
        }
        m_browser.setProcessEnvironment(env);
        m_browser.setProgram("firefox-esr");
        // --no-remote and --new-instance keep the launch from being handed to a browser already
        // running; the page URL opens in the first tab.
        m_browser.setArguments(
            {"--no-remote", "--new-instance", "--profile", m_dir.filePath("profile"), pageUrl()});
        m_browser.setStandardOutputFile(QProcess::nullDevice());
        // Standard error goes to a log inside the temporary directory, for looking at while the
        // test runs.
        m_browser.setStandardErrorFile(m_dir.filePath("firefox.log"));
        m_browser.start();
        // waitForStarted fails when the program cannot be launched, which usually means it is not
        // installed.
        QVERIFY2(m_browser.waitForStarted(), "firefox-esr is not installed (scripts/setup)");
    }

    void cleanupTestCase()
    {
        // Asks politely first, waits up to 10 s, then kills; the last wait reaps the process
        // either way.
        m_browser.terminate();
        if (!m_browser.waitForFinished(10000))
            m_browser.kill();
        m_browser.waitForFinished(5000);
    }

    void addressAndTitle()
    {
        auto desktop = DesktopState::create();
        // create can return null when no desktop backend is available.
        QVERIFY(desktop);
        // Two cores start a browser slowly.
        std::optional<FrontApp> app;
        // app is reassigned inside the condition on every poll, so the failure message describes
        // the last front application seen; polling lasts up to 90 s.
        QTRY_VERIFY2_WITH_TIMEOUT(
            (app = desktop->frontApp()) && AutomationReader::isBrowser(*app) && app->windowTitle &&
                app->windowTitle->contains(pageTitle),
            qPrintable(app ? QString("in front: %1, \"%2\"")
                                 .arg(app->name, app->windowTitle.value_or("(no title)"))
                           : QString("nothing in front")),
            90000);
        // Rules out another browser instance being in front instead of the one this test started.
        QCOMPARE(app->pid, m_browser.processId());

        AutomationReader::BrowserTab tab;
        // A page just loaded may not be in the tree yet.
        QElapsedTimer waited;
        waited.start();
        // Polls every 200 ms for up to 30 s; the assignment keeps the last reading for the failure
        // message.
        while ((tab = AutomationReader::browserTab(*app)).url != pageUrl() &&
               waited.elapsed() < 30000)
            QTest::qWait(200);
        // On failure, reports the time waited, the last address and title, and whether the
        // accessibility tree answers for the browser's process.
        QVERIFY2(
            tab.url == pageUrl(),
            qPrintable(QString("after %1 ms: %2, %3, answering %4")
                           .arg(waited.elapsed())
                           .arg(tab.url.value_or("(no address)"), tab.title.value_or("(no title)"))
                           .arg(AccessibilityTree::shared().answering(app->pid))));
        QCOMPARE(tab.title, std::optional<QString>(pageTitle));

        // Passes once any sampled line has the page's exact address and title and an app name
        // containing Firefox; other lines are ignored.
        SampledStates states;
        QTRY_VERIFY_WITH_TIMEOUT(states.any([this](const QJsonObject &line) {
            return line.value("url").toString() == pageUrl() &&
                line.value("page_title").toString() == pageTitle &&
                line.value("app").toString().contains("Firefox");
        }),
                                 20000);
    }
};

QTEST_GUILESS_MAIN(TestFirefoxTab)
#include "tst_firefoxtab.moc"
