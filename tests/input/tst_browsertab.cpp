#include "TestApp.h"
#include "capture/AutomationReader.h"
#include "support/SampledStates.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

// A real browser under the test desktop: the address and title of the tab it shows, read
// through its accessibility tree, reach the state lines; switching tabs is a new state.
class TestBrowserTab : public QObject
{
    Q_OBJECT

private:
    QTcpServer m_server;
    QTemporaryDir m_dir;
    QProcess m_browser;
    std::unique_ptr<DesktopState> m_desktop;
    std::unique_ptr<SampledStates> m_states;

    QString pageUrl(const QString &name) const
    {
        return QString("http://127.0.0.1:%1/%2").arg(m_server.serverPort()).arg(name);
    }

    QStringList browserArguments() const
    {
        // As root the browser's sandbox cannot start; it must show a window on this display.
        return {"--no-sandbox",
                "--force-renderer-accessibility",
                "--no-first-run",
                "--no-default-browser-check",
                "--disable-background-networking",
                "--disable-component-update",
                "--disable-sync",
                "--password-store=basic",
                "--user-data-dir=" + m_dir.filePath("profile")};
    }

    // Serves "/<name>" as a page titled by the name's words.
    void serve()
    {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                const QByteArray request = socket->peek(4096);
                if (!request.contains("\r\n\r\n"))
                    return;
                const QByteArray path = request.split(' ').value(1);
                const QByteArray title = "Velko " + path.mid(1).replace('-', ' ');
                const QByteArray body = "<!doctype html><html><head><title>" + title +
                    "</title></head><body><h1>" + title + "</h1></body></html>";
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                              "Connection: close\r\nContent-Length: " +
                              QByteArray::number(body.size()) + "\r\n\r\n" + body);
                socket->disconnectFromHost();
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    bool stateShows(const QString &url, const QString &title)
    {
        return m_states->any([&](const QJsonObject &line) {
            return line.value("url").toString() == url &&
                line.value("page_title").toString() == title;
        });
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(m_server.listen(QHostAddress::LocalHost));
        connect(&m_server, &QTcpServer::newConnection, this, &TestBrowserTab::serve);
        QFile local(m_dir.filePath("local.html"));
        QVERIFY(local.open(QIODevice::WriteOnly));
        local.write("<!doctype html><title>Velko Local Page</title><p>On disk.</p>");
        local.close();

        // The browser loads its accessibility bridge only when accessibility is on at its start.
        QVERIFY(AccessibilityTree::shared().enable());
        m_desktop = DesktopState::create();
        QVERIFY(m_desktop);
        m_browser.setProgram("chromium");
        m_browser.setArguments(browserArguments() << pageUrl("First-Page"));
        // Its complaints about the missing system bus and GPU are no news.
        m_browser.setStandardOutputFile(QProcess::nullDevice());
        m_browser.setStandardErrorFile(QProcess::nullDevice());
        m_browser.start();
        QVERIFY2(m_browser.waitForStarted(), "chromium is not installed (scripts/setup)");
        // Two cores start a browser slowly.
        QTRY_VERIFY_WITH_TIMEOUT(
            [this] {
                const auto app = m_desktop->frontApp();
                return app && AutomationReader::isBrowser(*app) && app->windowTitle &&
                    app->windowTitle->contains("Velko First Page");
            }(),
            90000);

        m_states = std::make_unique<SampledStates>();
    }

    void cleanupTestCase()
    {
        m_states.reset();
        m_browser.terminate();
        if (!m_browser.waitForFinished(10000))
            m_browser.kill();
        m_browser.waitForFinished(5000);
    }

    // Row after row in one browser: each opens a tab or switches to one, and the state lines
    // follow the tab shown.
    void tabs_data()
    {
        QTest::addColumn<QString>("open");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("title");
        QTest::newRow("first tab") << "" << QStringList() << "First-Page"
                                   << "Velko First Page";
        // The first tab's page is still in the tree, behind: the shown one is reported.
        QTest::newRow("second tab") << "Second-Page" << QStringList() << "Second-Page"
                                    << "Velko Second Page";
        QTest::newRow("page from a file, any scheme")
            << "local.html" << QStringList() << "local.html"
            << "Velko Local Page";
        QTest::newRow("back to the first tab") << "" << QStringList {"ctrl+1"} << "First-Page"
                                               << "Velko First Page";
    }

    void tabs()
    {
        QFETCH(QString, open);
        QFETCH(QStringList, keys);
        QFETCH(QString, url);
        QFETCH(QString, title);
        const auto address = [this](const QString &name) {
            return name.endsWith(".html") ? QUrl::fromLocalFile(m_dir.filePath(name)).toString()
                                          : pageUrl(name);
        };
        // The first row looks at the lines since the start; each other one at its own.
        if (!open.isEmpty() || !keys.isEmpty())
            m_states->clear();
        // A second start of the browser hands the address to the running one: a new tab.
        if (!open.isEmpty()) {
            QProcess second;
            second.setStandardOutputFile(QProcess::nullDevice());
            second.setStandardErrorFile(QProcess::nullDevice());
            second.start("chromium", browserArguments() << address(open));
            QVERIFY(second.waitForFinished(60000));
            QCOMPARE(second.exitCode(), 0);
        }
        for (const QString &key : keys)
            QVERIFY(xdotool({"key", key}));

        QTRY_VERIFY_WITH_TIMEOUT(stateShows(address(url), title), 30000);
        QVERIFY(m_states->forced() > 0);
        // Read directly too; a browser busy with a new page may miss a reading now and then.
        const auto app = m_desktop->frontApp();
        QVERIFY(app);
        // One reading is kept and compared: a retry loop that read again to report would race.
        AutomationReader::BrowserTab tab;
        QTRY_VERIFY_WITH_TIMEOUT((tab = AutomationReader::browserTab(*app)).url ==
                                     std::optional<QString>(address(url)),
                                 10000);
        QCOMPARE(tab.title, std::optional<QString>(title));
    }
};

QTEST_MAIN(TestBrowserTab)
#include "tst_browsertab.moc"
