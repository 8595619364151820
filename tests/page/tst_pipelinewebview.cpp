// The pipeline's page in the real web engine: the token cookie, the two channels and their gate,
// the navigation policy and the file chooser, against a small page server.

#include "capture/Dictation.h"
#include "core/Refused.h"
#include "support/PageScript.h"
#include "support/TestPaths.h"
#include "ui/PageChannel.h"
#include "ui/PageView.h"
#include "ui/PipelinePage.h"
#include "ui/PipelineWebView.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// A page server of the fixtures, reporting each request it serves.
class PageServer
{
public:
    // The fixture server starts through python3 from PATH and prints its port as its first line.
    // If no line arrives within 10 s the port stays 0, which the slots check before using the
    // server.
    PageServer()
    {
        m_process.start(QStringLiteral("python3"),
                        {TestPaths::source(QStringLiteral("tests/page/fixtures/page_server.py"))});
        if (m_process.waitForReadyRead(10000))
            m_port = m_process.readLine().trimmed().toInt();
    }
    ~PageServer()
    {
        // The server process is killed and reaped, so it does not outlive the object.
        m_process.kill();
        m_process.waitForFinished();
    }

    int port() const { return m_port; }
    // Every request for a page so far, oldest first; the icon the engine asks for on its own
    // does not count.
    QList<QJsonObject> requests()
    {
        // Each stdout line is one JSON request. Lines are read only once and added to the list
        // kept so far, so every call returns the whole history. Requests without a path are
        // skipped along with the icon.
        while (m_process.canReadLine()) {
            const QJsonObject request = QJsonDocument::fromJson(m_process.readLine()).object();
            const QString path = request.value(QLatin1String("path")).toString();
            if (!path.isEmpty() && path != QLatin1String("/favicon.ico"))
                m_requests << request;
        }
        return m_requests;
    }

private:
    QProcess m_process;
    int m_port = 0;
    QList<QJsonObject> m_requests;
};

QJsonObject json(const QVariant &value)
{
    // A value that is not a map converts to an empty map, and so to an empty object.
    return QJsonObject::fromVariantMap(value.toMap());
}

} // namespace

class TestPipelineWebView : public QObject
{
    Q_OBJECT

    std::unique_ptr<PageServer> m_server;
    std::unique_ptr<PipelineWebView> m_view;
    // The fixture browser writes every URL it is asked to open into a file inside this directory,
    // named by VELKO_OPENED.
    QTemporaryDir m_dir;
    // One-way action names that reach the first handler.
    QStringList m_actions;

    QString opened() const { return m_dir.filePath(QStringLiteral("opened")); }
    QStringList openedUrls() const
    {
        QFile file(opened());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        // One URL per line. A missing file gives an empty list, which is the case right after
        // navigation() removes it.
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    bool load()
    {
        QSignalSpy loaded(m_view.get(), &QWebEngineView::loadFinished);
        m_view->showPipeline(m_server->port(), QStringLiteral("t0ken-1"));
        // The spy exists before showPipeline, and success needs a loadFinished carrying true
        // within 20 s.
        return loaded.wait(20000) && loaded.first().first().toBool();
    }

    // Back to the main page of the first server.
    bool goHome()
    {
        QSignalSpy loaded(m_view.get(), &QWebEngineView::loadFinished);
        // This loads the server root directly, without showPipeline. It returns the view home
        // after a row that navigated to another path.
        m_view->load(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(m_server->port())));
        return loaded.wait(20000) && loaded.first().first().toBool();
    }

    QJsonObject ask(const QString &name, const QString &body)
    {
        // The body is spliced into window.ask as JavaScript. The answer is read back from
        // window.results under the same name, so each name needs its own slot.
        runPageScript(m_view->page(), QStringLiteral("window.ask('%1', %2)").arg(name, body));
        const QString read = QStringLiteral("window.results['%1'] || null").arg(name);
        QVariant result;
        if (!QTest::qWaitFor(
                [&] { return !(result = runPageScript(m_view->page(), read)).isNull(); }, 10000))
            qWarning("no answer to %s", qPrintable(name));
        return json(result);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // VELKO_OPENED and BROWSER are set before any link is clicked, so a link sent to the
        // outside browser runs the fixture recorder, which writes down its URL.
        qputenv("VELKO_OPENED", opened().toUtf8());
        const QString browser =
            TestPaths::source(QStringLiteral("tests/page/fixtures/record-browser"));
        qputenv("BROWSER", QFile::encodeName(browser));
        // The desktop prefers a browser's desktop entry to BROWSER: the recorder gets one.
        const QString applications =
            QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
        QVERIFY(QDir().mkpath(applications));
        QFile entry(applications + QStringLiteral("/velko-record-browser.desktop"));
        QVERIFY(entry.open(QIODevice::WriteOnly));
        entry.write(
            "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + QFile::encodeName(browser) +
            " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
        entry.close();
        // xdg-mime must exit with 0, or the desktop might open links with some other browser and
        // the navigation rows would find no URL written.
        QCOMPARE(QProcess::execute(QStringLiteral("xdg-mime"),
                                   {QStringLiteral("default"),
                                    QStringLiteral("velko-record-browser.desktop"),
                                    QStringLiteral("x-scheme-handler/http"),
                                    QStringLiteral("x-scheme-handler/https")}),
                 0);

        // The server starts after the browser setup, and a port of 0 means it never reported one.
        m_server = std::make_unique<PageServer>();
        QVERIFY(m_server->port() > 0);
        m_view = std::make_unique<PipelineWebView>();
        m_view->resize(800, 600);
        m_view->show();
        // The first handler records one-way actions. The second answers calls: "fail" throws a
        // Refused, "crash" throws a runtime_error, and both messages reach the page as the error,
        // as the refusal and failure rows expect; any other action echoes the body back.
        m_view->channel().setHandlers(
            [this](const QString &action) { m_actions << action; },
            [](QString action, QJsonObject body) -> QCoro::Task<QJsonValue> {
                if (action == QLatin1String("fail"))
                    throw PageBridge::Refused(QStringLiteral("which recording?"));
                if (action == QLatin1String("crash"))
                    throw std::runtime_error("the disk is full");
                co_return body;
            });
        // The first load carries the token t0ken-1, which theCookieTravelsWithTheFirstRequest
        // looks for.
        QVERIFY(load());
    }

    void cleanupTestCase()
    {
        m_view.reset();
        m_server.reset();
    }

    void theCookieTravelsWithTheFirstRequest()
    {
        const QList<QJsonObject> requests = m_server->requests();
        QVERIFY(!requests.isEmpty());
        // The very first request, for "/", already carries the token, so the cookie is in place
        // before the page loads.
        QCOMPARE(requests.first().value("path").toString(), QStringLiteral("/"));
        QVERIFY2(requests.first().value("cookie").toString().contains("velko_token=t0ken-1"),
                 qPrintable(requests.first().value("cookie").toString()));
        // The page cannot read it: it is HttpOnly.
        QCOMPARE(runPageScript(m_view->page(), QStringLiteral("document.cookie")).toString(),
                 QString());
    }

    void theSamePortDoesNotReload()
    {
        // With the same port and a different token, no new request reaches the server and no load
        // is under way.
        const qsizetype before = m_server->requests().size();
        m_view->showPipeline(m_server->port(), QStringLiteral("another-token"));
        QTest::qWait(500);
        QCOMPARE(m_server->requests().size(), before);
        QVERIFY(!m_view->isLoading());
    }

    void calls_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("ok");
        // For ok rows, answer is the echoed body as compact JSON; otherwise it is the exact error
        // text.
        QTest::addColumn<QString>("answer");

        // The escaped quote and newline must survive the round trip. The whole body is echoed,
        // action field included.
        QTest::newRow("answered") << "{\"action\": \"echo\", \"n\": 2, \"s\": \"a\\\"b\\nc\"}"
                                  << true << "{\"action\":\"echo\",\"n\":2,\"s\":\"a\\\"b\\nc\"}";
        QTest::newRow("refusal") << "{\"action\": \"fail\"}" << false << "which recording?";
        QTest::newRow("failure") << "{\"action\": \"crash\"}" << false << "the disk is full";
        // Calls that are malformed in any of these ways get the same "refused", whatever the
        // handler would have said.
        QTest::newRow("action not a text") << "{\"action\": 5}" << false << "refused";
        QTest::newRow("no action") << "{\"key\": \"backend\"}" << false << "refused";
        QTest::newRow("not an object") << "\"echo\"" << false << "refused";
        QTest::newRow("nothing") << "undefined" << false << "refused";
    }

    void calls()
    {
        QFETCH(QString, body);
        QFETCH(bool, ok);
        QFETCH(QString, answer);
        // The row's data tag names the slot in window.results, so each row reads its own answer.
        const QJsonObject result = ask(QString::fromLatin1(QTest::currentDataTag()), body);
        QCOMPARE(result.value("ok").toBool(), ok);
        if (ok)
            QCOMPARE(QJsonDocument(result.value("value").toObject()).toJson(QJsonDocument::Compact),
                     answer.toUtf8());
        else
            QCOMPARE(result.value("error").toString(), answer);
    }

    void oneWayMessagesReachTheModelWhenWellFormed()
    {
        m_actions.clear();
        runPageScript(
            m_view->page(),
            QStringLiteral(
                "\n"
                "            window.webkit.messageHandlers.velko.postMessage({action: 5});\n"
                "            window.webkit.messageHandlers.velko.postMessage({nothing: true});\n"
                "            window.webkit.messageHandlers.velko.postMessage({action: "
                "\"openSettings\"});"));
        // Of the three messages, only the one whose action is text reaches the handler, and the
        // list must hold exactly that one within 5 s.
        QTRY_COMPARE_WITH_TIMEOUT(m_actions, QStringList {QStringLiteral("openSettings")}, 5000);
    }

    void aFrameIsRefused()
    {
        runPageScript(m_view->page(),
                      QStringLiteral("document.body.appendChild(Object.assign("
                                     "document.createElement('iframe'), {src: '/frame'}));"));
        QVariant result;
        QTRY_VERIFY_WITH_TIMEOUT(
            !(result = runPageScript(m_view->page(), QStringLiteral("window.frameResult")))
                 .isNull(),
            10000);
        const QJsonObject frame = json(result);
        QCOMPARE(frame.value("ok").toBool(), false);
        QCOMPARE(frame.value("error").toString(), QStringLiteral("refused"));
        // Nor can the frame reach the channel past the names it was given.
        QCOMPARE(frame.value("transport").toBool(), false);
    }

    void navigation_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("browser");
        // link is the id of the element to click. browser is the URL the fixture recorder must
        // write down, or empty when the view itself navigates. path is where the view must end up.
        QTest::addColumn<QString>("path");

        QTest::newRow("outside site") << "outside"
                                      << "https://example.invalid/docs"
                                      << "/";
        // A link that opens a new window goes to the browser even when it points at 127.0.0.1.
        QTest::newRow("new window") << "blank"
                                    << "http://127.0.0.1:9/elsewhere"
                                    << "/";
        QTest::newRow("by name") << "localhost"
                                 << "http://localhost:9/other"
                                 << "/";
        QTest::newRow("same host") << "inside"
                                   << ""
                                   << "/other";
    }

    void navigation()
    {
        QFETCH(QString, link);
        QFETCH(QString, browser);
        QFETCH(QString, path);
        // The recorder's file is removed so that only this row's URL is read.
        QFile::remove(opened());
        QSignalSpy loaded(m_view.get(), &QWebEngineView::loadFinished);
        runPageScript(m_view->page(),
                      QStringLiteral("document.getElementById('%1').click()").arg(link));
        if (browser.isEmpty()) {
            QVERIFY(loaded.wait(10000));
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(openedUrls(), QStringList {browser}, 10000);
            // A cancelled navigation may report a failed load; the page never changes.
            QVERIFY(loaded.isEmpty() || !loaded.first().first().toBool());
        }
        // Rows sent to the browser leave the view on "/". The inside row moves it to /other, and
        // goHome brings it back for the tests that follow.
        QCOMPARE(m_view->url().path(), path);
        if (path != QLatin1String("/"))
            QVERIFY(goHome());
    }

    void fileChooser_data()
    {
        QTest::addColumn<QStringList>("chosen");
        QTest::newRow("cancelled") << QStringList();
        QTest::newRow("two files")
            << QStringList {QStringLiteral("/etc/hostname"), QStringLiteral("/etc/os-release")};
    }

    void fileChooser()
    {
        QFETCH(QStringList, chosen);
        bool asked = false;
        bool multiple = false;
        // The chooser stub records that it was asked and whether several files were allowed, then
        // returns the row's list; an empty list stands for a cancelled dialog.
        m_view->pipelinePage().setFileChooser([&](QWidget *, bool many) {
            asked = true;
            multiple = many;
            return chosen;
        });
        // A file chooser opens only for a real click.
        const QVariantList box =
            runPageScript(m_view->page(),
                          QStringLiteral("(() => { const r = document.getElementById("
                                         "'files').getBoundingClientRect(); return [r.x + "
                                         "r.width / 2, r.y + r.height / 2]; })()"))
                .toList();
        // The script gives the centre of the files input in page coordinates. The click goes to
        // focusProxy, the widget that takes the view's input, because a click made by script would
        // not open a chooser.
        QCOMPARE(box.size(), 2);
        QWidget *surface = m_view->focusProxy();
        QVERIFY(surface);
        QTest::mouseClick(surface, Qt::LeftButton, {}, QPoint(box[0].toInt(), box[1].toInt()));
        QTRY_VERIFY_WITH_TIMEOUT(asked, 10000);
        QVERIFY(multiple);
        // The page's input reports as many files as the stub returned: 0 when cancelled, 2
        // otherwise.
        QTRY_COMPARE_WITH_TIMEOUT(
            runPageScript(m_view->page(),
                          QStringLiteral("document.getElementById('files').files.length"))
                .toInt(),
            chosen.size(), 5000);
    }

    void localhostIsRefused()
    {
        QFile page(TestPaths::source(QStringLiteral("tests/page/fixtures/main.html")));
        QVERIFY(page.open(QIODevice::ReadOnly));
        QSignalSpy loaded(m_view.get(), &QWebEngineView::loadFinished);
        // The fixture's own HTML is loaded under a localhost base URL on the same server port. The
        // content is the same, but calls from it are refused because the host is localhost.
        m_view->setHtml(QString::fromUtf8(page.readAll()),
                        QUrl(QStringLiteral("http://localhost:%1/").arg(m_server->port())));
        QVERIFY(loaded.wait(10000));
        QCOMPARE(m_view->page()->url().host(), QStringLiteral("localhost"));
        const QJsonObject result =
            ask(QStringLiteral("byName"), QStringLiteral("{\"action\": \"echo\"}"));
        QCOMPARE(result.value("ok").toBool(), false);
        QCOMPARE(result.value("error").toString(), QStringLiteral("refused"));
    }

    void theAddressDecidesWhereANavigationGoes_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<bool>("stays");
        QTest::newRow("pipeline") << QUrl("http://127.0.0.1:8123/x?y") << true;
        QTest::newRow("other scheme, same host") << QUrl("ws://127.0.0.1/") << true;
        QTest::newRow("about") << QUrl("about:blank") << true;
        QTest::newRow("blob") << QUrl("blob:http://127.0.0.1/1") << true;
        QTest::newRow("data") << QUrl("data:text/html,hi") << true;
        QTest::newRow("localhost") << QUrl("http://localhost:8123/") << false;
        QTest::newRow("lookalike") << QUrl("http://127.0.0.1.example.com/") << false;
        QTest::newRow("outside") << QUrl("https://example.com/") << false;
        QTest::newRow("no address") << QUrl() << false;
    }

    void theAddressDecidesWhereANavigationGoes()
    {
        QFETCH(QUrl, url);
        QFETCH(bool, stays);
        QCOMPARE(PipelinePage::staysInView(url), stays);
    }

    void anotherPortLoadsTheNewAddressWithANewCookie()
    {
        // A second server is started on its own port. It is destroyed when this slot returns,
        // leaving the view on an address that no longer answers.
        PageServer second;
        QVERIFY(second.port() > 0);
        QSignalSpy loaded(m_view.get(), &QWebEngineView::loadFinished);
        m_view->showPipeline(second.port(), QStringLiteral("t0ken-2"));
        QVERIFY(loaded.wait(20000));
        QCOMPARE(m_view->url().port(), second.port());
        const QList<QJsonObject> requests = second.requests();
        QVERIFY(!requests.isEmpty());
        // The first request the second server sees must already carry the new token.
        QVERIFY(requests.first().value("cookie").toString().contains("velko_token=t0ken-2"));
    }

    void dictationTextArrivesIntact()
    {
        // This reloads from the first server, since the previous slot left the view on the second
        // one, which has stopped.
        QVERIFY(load());
        // The text holds double quotes, an em dash, a closing script tag, a newline and a
        // backslash, each of which must come through the generated script unchanged.
        const QString said = QStringLiteral("He said \"stop\" — then </script>\nnew line \\ end");
        m_view->pageView()->evaluate(Dictation::eventScript(said));
        QVariant voices;
        QTRY_VERIFY_WITH_TIMEOUT(
            !(voices = runPageScript(m_view->page(), QStringLiteral("window.voices")))
                 .toList()
                 .isEmpty(),
            5000);
        // The fixture page gathers dictation events into window.voices, and the text of the first
        // one must equal what was said.
        QCOMPARE(voices.toList().first().toMap().value("text").toString(), said);
    }
};

QTEST_MAIN(TestPipelineWebView)
#include "tst_pipelinewebview.moc"
