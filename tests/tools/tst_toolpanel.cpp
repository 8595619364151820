// The tool panel against a real tool site (https on 127.0.0.1) and the reference pipeline, whose
// /oauth/callback finishes a sign-in with a "vuvuvuv:" link: every stage, the browser hand-off,
// pipeline pages, and the tools' cookies, kept apart from the pipeline's page and across runs.
#include "app/AppModel.h"
#include "app/PageBridge.h"
#include "app/SingleInstance.h"
#include "core/Refused.h"
#include "core/Supervisor.h"
#include "core/ToolSignIn.h"
#include "support/AppLogTail.h"
#include "support/Sandbox.h"
#include "support/TestPaths.h"
#include "tools/ToolSite.h"
#include "ui/PipelineWebView.h"
#include "ui/ToolPanel.h"

#include <QApplication>
#include <QBuffer>
#include <QCoro/QCoroTask>
#include <QDesktopServices>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkCookie>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <memory>

// Stands in for the user's browser: remembers what it was asked to open.
class Browser : public QObject
{
    Q_OBJECT

public:
    // Every address the panel sent to the system browser, in order. theBrowserTakesOver clears the
    // list before the hand-off it checks.
    QList<QUrl> opened;

public Q_SLOTS:
    // Found by name through QDesktopServices::setUrlHandler in initTestCase.
    void openUrl(const QUrl &url) { opened << url; }
};

// Members are created in initTestCase and ended in cleanupTestCase. The sandbox is declared first,
// so its environment outlives the supervisor and the site.
class TestToolPanel : public QObject
{
    Q_OBJECT

    std::unique_ptr<Sandbox> m_sandbox;
    // The running pipeline; phase().port builds callback addresses and is checked against the port
    // of the panel's own pages.
    std::unique_ptr<Supervisor> m_supervisor;
    std::unique_ptr<ToolSite> m_site;
    Browser m_browser;

    // One shared panel serves every test, which is why cleanup() closes it and cancels any browser
    // sign-in after each one.
    ToolPanel &panel() { return ToolPanel::shared(); }

    QUrl callback(const QString &query) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1/oauth/callback?%2")
                        .arg(m_supervisor->phase().port)
                        .arg(query));
    }
    // The tool site's /signin with the callback in next=. The callback is percent-encoded so that
    // its own ? and & stay inside that one parameter.
    QUrl signInPage(const QString &callbackQuery) const
    {
        return m_site->url(
            QStringLiteral("/signin?next=") +
            QString::fromLatin1(QUrl::toPercentEncoding(callback(callbackQuery).toString())));
    }
    // Starts open() and keeps its answer; `answered` tells when it came.
    struct Request
    {
        // Set only after open() has answered, so a test can tell "not yet" from an answer that
        // carried no link.
        bool answered = false;
        // Empty when the request was answered without a link: superseded by a later open() or
        // ended by close().
        std::optional<QUrl> url;
    };
    // The coroutine holds a shared_ptr, so the Request lives on if open() answers after the test
    // function has returned. It runs until its first suspension, so open()'s immediate effects are
    // visible when start() returns.
    void start(std::shared_ptr<Request> request, const QUrl &url, const QString &vendor = {},
               const QStringList &covers = {})
    {
        [](ToolPanel &to, std::shared_ptr<Request> into, QUrl address, QString name,
           QStringList services) -> QCoro::Task<> {
            into->url = co_await to.open(address, name, {}, services);
            into->answered = true;
        }(panel(), request, url, vendor, covers);
    }
    // True once the panel's view shows `path` and has stopped loading; gives up after 15 s.
    bool pageShows(const QString &path)
    {
        return QTest::qWaitFor(
            [&] {
                return panel().web()->url().path() == path && !panel().web()->page()->isLoading();
            },
            15000);
    }
    // Clicks "Allow" on the tool's sign-in page.
    void allow()
    {
        // Not awaited: the click makes the tool page follow its next= address, and the tests wait
        // for the outcome instead.
        panel().web()->page()->runJavaScript(
            QStringLiteral("document.getElementById('allow').click()"));
    }

private Q_SLOTS:
    // Order matters: the application names and the sandbox's environment come before the
    // supervisor. The supervisor must reach Running within 20 s before the panel is given it for
    // callbacks and its own pages. The site must be up, and the https handler is installed last.
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Velko AI"));
        QCoreApplication::setApplicationName(QStringLiteral("Velko AI"));
        m_sandbox = std::make_unique<Sandbox>(TestPaths::source(QStringLiteral("resources/app")));
        m_supervisor = std::make_unique<Supervisor>();
        m_supervisor->start();
        QTRY_COMPARE_WITH_TIMEOUT(m_supervisor->phase().kind, Supervisor::Phase::Running, 20000);
        m_site = std::make_unique<ToolSite>();
        QVERIFY(m_site->isRunning());
        panel().setSupervisor(m_supervisor.get());
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &m_browser, "openUrl");
    }
    // Removes the handler, releases the shared panel and stops the pipeline; resetting the site
    // kills its process.
    void cleanupTestCase()
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        panel().release();
        m_supervisor->stop();
        m_site.reset();
    }
    // close(false) ends the panel without success, and cancel() drops a sign-in still waiting in
    // the browser, so each test starts from a closed panel.
    void cleanup()
    {
        panel().close(false);
        ToolSignIn::shared().cancel();
    }

    // The rows show that the callback link finishes in any frame, and Google is handed off only
    // from the main frame. Plain http, file, an empty address and another port's callback are
    // cancelled, while data: is only let through inside a frame.
    void decisions_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("mainFrame");
        QTest::addColumn<ToolPanel::Decision>("decision");
        using D = ToolPanel::Decision;
        QTest::newRow("the callback link") << "vuvuvuv://oauth?ok=1" << true << D::Finish;
        QTest::newRow("the callback link in a frame")
            << "vuvuvuv://oauth?ok=1" << false << D::Finish;
        QTest::newRow("Google") << "https://accounts.google.com/signin" << true << D::ToGoogle;
        QTest::newRow("Google in a frame") << "https://accounts.google.com/x" << false << D::Allow;
        QTest::newRow("a secure page") << "https://tool.example/login" << true << D::Allow;
        QTest::newRow("blank") << "about:blank" << true << D::Allow;
        QTest::newRow("a plain page") << "http://tool.example/login" << true << D::Cancel;
        QTest::newRow("a plain page in a frame") << "http://tool.example/x" << false << D::Cancel;
        QTest::newRow("data") << "data:text/html,hi" << true << D::Cancel;
        QTest::newRow("data in a frame") << "data:text/html,hi" << false << D::Allow;
        QTest::newRow("blob in a frame") << "blob:https://tool.example/1" << false << D::Allow;
        QTest::newRow("a file") << "file:///etc/passwd" << true << D::Cancel;
        QTest::newRow("another pipeline's callback")
            << "http://127.0.0.1:1/oauth/callback?code=x" << true << D::Cancel;
        QTest::newRow("no address") << "" << true << D::Cancel;
    }
    void decisions()
    {
        QFETCH(QString, url);
        QFETCH(bool, mainFrame);
        QFETCH(ToolPanel::Decision, decision);
        // decide() is static and needs no page, so these rows run without loading anything.
        QCOMPARE(ToolPanel::decide(QUrl(url), mainFrame), decision);
    }
    void theRunningPipelinesCallbackIsAllowed()
    {
        // Only the running pipeline's port and exact path count. In the main frame the callback
        // asks the pipeline, in a frame it is allowed, and a trailing slash is cancelled.
        QCOMPARE(ToolPanel::decide(callback("code=1"), true), ToolPanel::Decision::AskPipeline);
        QCOMPARE(ToolPanel::decide(callback("code=1"), false), ToolPanel::Decision::Allow);
        QUrl other = callback("code=1");
        other.setPath(QStringLiteral("/oauth/callback/"));
        QCOMPARE(ToolPanel::decide(other, true), ToolPanel::Decision::Cancel);
    }

    void icons_data()
    {
        // A real 2x2 PNG in Base64 for the accepted row. Each other row breaks the data URL at a
        // different step: scheme, comma, Base64 or image bytes.
        QImage red(2, 2, QImage::Format_RGB32);
        red.fill(Qt::red);
        QByteArray png;
        QBuffer buffer(&png);
        red.save(&buffer, "PNG");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("image");
        QTest::newRow("a PNG") << "data:image/png;base64," + QString::fromLatin1(png.toBase64())
                               << true;
        QTest::newRow("not an image URL") << "https://tool.example/icon.png" << false;
        QTest::newRow("no comma") << "data:image/png;base64" << false;
        QTest::newRow("not Base64") << "data:image/png;base64,***" << false;
        QTest::newRow("not an image")
            << "data:image/png;base64," + QString::fromLatin1(QByteArray("hello").toBase64())
            << false;
    }
    void icons()
    {
        QFETCH(QString, text);
        QFETCH(bool, image);
        // A null image is how imageFromDataUrl rejects its input.
        QCOMPARE(!ToolPanel::imageFromDataUrl(text).isNull(), image);
    }

    // The tool's page is shown under its address; "Allow" goes through the pipeline's callback,
    // which ends the sign-in with its outcome.
    void signInThroughThePanel_data()
    {
        // The query reaches the callback through the sign-in page's next= parameter.
        QTest::addColumn<QString>("query"); // what the tool sends to /oauth/callback
        QTest::addColumn<ToolPanel::Stage>("stage");
        // The vendor the panel reports afterwards. In "connected" the callback's state "Acme
        // Tasks" replaces the "Acme" the request started with.
        QTest::addColumn<QString>("vendor");
        QTest::addColumn<QString>("log");
        using S = ToolPanel::Stage;
        QTest::newRow("connected")
            << "code=abc&state=Acme%20Tasks" << S {S::Done, {}} << "Acme Tasks"
            << "sign-in panel: Acme Tasks connected";
        QTest::newRow("refused") << "error=access_denied&error_description=You%20said%20no"
                                 << S::failed("You said no") << "Acme"
                                 << "sign-in panel: Acme did not connect";
        QTest::newRow("no code") << "" << S::failed("the sign-in returned no code") << "Acme"
                                 << "sign-in panel: Acme did not connect";
    }
    void signInThroughThePanel()
    {
        QFETCH(QString, query);
        QFETCH(ToolPanel::Stage, stage);
        QFETCH(QString, vendor);
        QFETCH(QString, log);
        auto request = std::make_shared<Request>();
        const QUrl page = signInPage(query);
        // Right after open() starts, the panel is open in the default stage, and the log names
        // only the host.
        start(request, page, QStringLiteral("Acme"));
        QVERIFY(panel().isOpen());
        QCOMPARE(panel().stage(), ToolPanel::Stage {});
        QCOMPARE(AppLogTail::lastLine(), "sign-in panel: opening 127.0.0.1");
        QVERIFY(pageShows(QStringLiteral("/signin")));
        QCOMPARE(panel().address(), page);
        // Polled, since secure() only becomes true once the https page has loaded.
        QTRY_VERIFY(panel().secure());

        allow();
        // The sign-in page follows next= to the pipeline's callback. Its answer is a vuvuvuv link,
        // and the panel's view is reset to about:blank.
        QTRY_VERIFY_WITH_TIMEOUT(request->answered, 15000);
        QVERIFY(request->url);
        QCOMPARE(request->url->scheme(), QStringLiteral("vuvuvuv"));
        QCOMPARE(panel().stage(), stage);
        QCOMPARE(panel().vendor(), vendor);
        QCOMPARE(AppLogTail::lastLine(), log);
        QTRY_COMPARE(panel().web()->url(), QUrl(QStringLiteral("about:blank")));
        // A finished sign-in closes itself after closeDelayMs: the panel is still open 500 ms
        // before the delay ends and closed within 2 s after. A failed one stays open past the
        // delay.
        if (stage.kind == ToolPanel::Stage::Done) {
            QTest::qWait(ToolPanel::closeDelayMs - 500);
            QVERIFY(panel().isOpen());
            QTRY_VERIFY_WITH_TIMEOUT(!panel().isOpen(), 2000);
        } else {
            QTest::qWait(ToolPanel::closeDelayMs + 200);
            QVERIFY(panel().isOpen());
        }
    }

    void aNewRequestBeforeTheAutomaticCloseKeepsThePanel()
    {
        auto first = std::make_shared<Request>();
        start(first, signInPage(QStringLiteral("code=1")));
        QVERIFY(pageShows(QStringLiteral("/signin")));
        allow();
        QTRY_VERIFY_WITH_TIMEOUT(first->answered, 15000);
        // A second request within the close delay keeps the panel open, in the stage of the new
        // request.
        auto second = std::make_shared<Request>();
        start(second, QUrl(QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth")));
        QTest::qWait(ToolPanel::closeDelayMs + 300);
        QVERIFY(panel().isOpen());
        QCOMPARE(panel().stage().kind, ToolPanel::Stage::Google);
    }

    void googleIsLeftToTheBrowser_data()
    {
        QTest::addColumn<QString>("path"); // on the tool site, or empty for Google itself
        // True when the tool's page led to Google rather than the request naming Google itself.
        QTest::addColumn<bool>("viaGoogle");
        QTest::newRow("Google itself") << "" << false;
        QTest::newRow("the tool's page sends the user to Google") << "/to-google" << true;
        QTest::newRow("the tool's page opens Google in a window") << "/popup-google" << true;
    }
    void googleIsLeftToTheBrowser()
    {
        QFETCH(QString, path);
        QFETCH(bool, viaGoogle);
        auto request = std::make_shared<Request>();
        const QUrl url = path.isEmpty()
            ? QUrl(QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth?client_id=x"))
            : m_site->url(path);
        // Loaded first so that the later about:blank check proves Google's page never loaded in
        // the panel. Reaching the Google stage clears the covers, and the request stays
        // unanswered.
        panel().web()->load(QUrl(QStringLiteral("about:blank")));
        QTRY_COMPARE(panel().web()->url(), QUrl(QStringLiteral("about:blank")));
        start(request, url, {}, {QStringLiteral("Gmail")});
        QTRY_COMPARE_WITH_TIMEOUT(panel().stage().kind, ToolPanel::Stage::Google, 15000);
        QCOMPARE(panel().viaGoogle(), viaGoogle);
        QVERIFY(panel().covers().isEmpty());
        QTest::qWait(300);
        QCOMPARE(panel().web()->url(), QUrl(QStringLiteral("about:blank")));
        QVERIFY(!request->answered);
    }

    void aWindowThePageAsksForOpensInPlace()
    {
        auto request = std::make_shared<Request>();
        // The tool site's /popup asks for a new window; the panel loads its target, /whoami, in
        // place and stays in the Page stage.
        start(request, m_site->url(QStringLiteral("/popup")));
        QVERIFY(pageShows(QStringLiteral("/whoami")));
        QCOMPARE(panel().stage().kind, ToolPanel::Stage::Page);
    }

    void aPageThatDoesNotLoadFails()
    {
        auto request = std::make_shared<Request>();
        // Nothing answers on port 1, so the load fails. The reason starts with the vendor given
        // here, and the request is not answered.
        start(request, QUrl(QStringLiteral("https://127.0.0.1:1/login")), QStringLiteral("Acme"));
        QTRY_COMPARE_WITH_TIMEOUT(panel().stage().kind, ToolPanel::Stage::Failed, 15000);
        QVERIFY2(panel().stage().reason.startsWith("Acme's page did not load: "),
                 qPrintable(panel().stage().reason));
        QVERIFY(!request->answered);
    }

    void aLaterRequestOrCloseAnswersTheEarlierOne()
    {
        auto first = std::make_shared<Request>();
        auto second = std::make_shared<Request>();
        start(first, m_site->url(QStringLiteral("/signin")));
        start(second, m_site->url(QStringLiteral("/signin")), {}, {"Mail", "Calendar", "Drive"});
        // The second open() answers the first at once with no link, and takes over the covers:
        // three here.
        QVERIFY(first->answered);
        QCOMPARE(first->url, std::nullopt);
        QVERIFY(!second->answered);
        QCOMPARE(panel().covers().size(), 3);
        // Closing answers the waiting second request, also with no link.
        panel().close(false);
        QVERIFY(second->answered);
        QCOMPARE(second->url, std::nullopt);
        QVERIFY(!panel().isOpen());
    }

    // "Open in browser": the sign-in continues in the browser; it comes back through the running
    // instance, or the user closes it and the panel offers the page again.
    void theBrowserTakesOver_data()
    {
        // "tool" starts on the tool site's /signin, "google" on Google's address, which the panel
        // never loads.
        QTest::addColumn<QString>("start"); // "tool" or "google"
        QTest::addColumn<QString>("outcome"); // "callback", "closed" or "no answer"
        QTest::addColumn<ToolPanel::Stage>("stage");
        using S = ToolPanel::Stage;
        QTest::newRow("comes back") << "tool"
                                    << "callback" << S {S::Done, {}};
        QTest::newRow("closed: the tool's page again") << "tool"
                                                       << "closed" << S {S::Page, {}};
        QTest::newRow("closed: Google's card again") << "google"
                                                     << "closed" << S {S::Google, {}};
        QTest::newRow("no answer") << "tool"
                                   << "no answer" << S::failed("the sign-in did not finish");
    }
    void theBrowserTakesOver()
    {
        QFETCH(QString, start);
        QFETCH(QString, outcome);
        QFETCH(ToolPanel::Stage, stage);
        const QUrl url = start == "google"
            ? QUrl(QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth"))
            : m_site->url(QStringLiteral("/signin"));
        auto request = std::make_shared<Request>();
        this->start(request, url, QStringLiteral("Acme"));
        if (start == "tool")
            QVERIFY(pageShows(QStringLiteral("/signin")));
        m_browser.opened.clear();
        // The session is shared, so its time limit is shortened to 300 ms only for "no answer" and
        // put back at the end.
        ToolSignIn::shared().session().setTimeLimit(
            outcome == "no answer" ? std::chrono::milliseconds(300) : std::chrono::minutes(1));
        // The hand-off puts the panel in the Away stage and opens the start address once in the
        // browser.
        panel().useSystemWindow();
        QCOMPARE(panel().stage().kind, ToolPanel::Stage::Away);
        QCOMPARE(m_browser.opened, {url});
        QCOMPARE(AppLogTail::lastLine(), "tool sign-in: " + url.host() + " window opened");

        if (outcome == "callback") {
            // Dispatches the link as a second start of the application would pass it on; the
            // vendor in the link replaces "Acme".
            SingleInstance instance(QDir::temp().filePath(QStringLiteral("velko-test-instance")));
            instance.dispatch({QStringLiteral("vuvuvuv://oauth?ok=1&vendor=Acme%20Mail")});
        } else if (outcome == "closed") {
            // Cancelling the browser sign-in stands for the user closing it. The panel goes back
            // to the tool's page or to Google's card, and the request stays unanswered.
            ToolSignIn::shared().cancel();
        }
        QTRY_COMPARE_WITH_TIMEOUT(panel().stage(), stage, 5000);
        if (outcome == "callback") {
            QVERIFY(request->answered);
            QCOMPARE(panel().vendor(), QStringLiteral("Acme Mail"));
        } else {
            QVERIFY(!request->answered);
        }
        if (stage.kind == ToolPanel::Stage::Page)
            QVERIFY(pageShows(QStringLiteral("/signin")));
        ToolSignIn::shared().session().setTimeLimit(WebAuthSession::defaultTimeLimit);
    }

    void closingWhileInTheBrowserEndsThatSignIn()
    {
        // Closing while the browser holds the sign-in stops the wait and answers the request. The
        // stage stays Away even though the panel is no longer open.
        auto request = std::make_shared<Request>();
        start(request, m_site->url(QStringLiteral("/signin")));
        panel().useSystemWindow();
        QVERIFY(ToolSignIn::shared().isWaiting());
        panel().close(false);
        QVERIFY(!ToolSignIn::shared().isWaiting());
        QVERIFY(request->answered);
        QCOMPARE(panel().stage().kind, ToolPanel::Stage::Away);
        QVERIFY(!panel().isOpen());
    }

    void aPipelinePageInThePanel()
    {
        bool answered = false;
        bool done = false;
        // The "tool" value holds & and =, which must survive as one query item of the own page's
        // address.
        const QMap<QString, QString> params {{QStringLiteral("panel"), QStringLiteral("connect")},
                                             {QStringLiteral("tool"), QStringLiteral("a&b=c")}};
        [](ToolPanel &to, bool &came, bool &result, QMap<QString, QString> with) -> QCoro::Task<> {
            result = co_await to.show(with, QStringLiteral("Connect a tool"), {});
            came = true;
        }(panel(), answered, done, params);
        // show() opens the Own stage at once with the given heading, and logs the panel parameter.
        QVERIFY(panel().isOpen());
        QCOMPARE(panel().stage().kind, ToolPanel::Stage::Own);
        QCOMPARE(panel().heading(), QStringLiteral("Connect a tool"));
        QCOMPARE(AppLogTail::lastLine(), QStringLiteral("tool panel: connect"));
        QVERIFY(panel().own());
        QTRY_VERIFY_WITH_TIMEOUT(!panel().own()->url().isEmpty(), 5000);
        const QUrlQuery query(panel().own()->url());
        QCOMPARE(query.queryItemValue("panel"), QStringLiteral("connect"));
        QCOMPARE(query.queryItemValue("tool", QUrl::FullyDecoded), QStringLiteral("a&b=c"));
        QCOMPARE(panel().own()->url().port(), m_supervisor->phase().port);
        // close(true) answers show() with true; the own view is then reset to about:blank.
        panel().close(true);
        QVERIFY(answered);
        QVERIFY(done);
        QTRY_COMPARE(panel().own()->url(), QUrl(QStringLiteral("about:blank")));
    }

    void noPipelinePageWithoutAPipeline()
    {
        // A panel of its own, never given a supervisor. show() answers false at once and opens
        // nothing; `done` starts true so the false is seen.
        ToolPanel alone;
        bool answered = false;
        bool done = true;
        const QMap<QString, QString> params {{QStringLiteral("panel"), QStringLiteral("connect")}};
        [](ToolPanel &to, bool &came, bool &result, QMap<QString, QString> with) -> QCoro::Task<> {
            result = co_await to.show(with, {}, {});
            came = true;
        }(alone, answered, done, params);
        QVERIFY(answered);
        QVERIFY(!done);
        QVERIFY(!alone.isOpen());
        QVERIFY(!alone.own());
    }

    // "auth.open" answers with the callback's outcome; the first item of a name counts.
    void thePageHearsTheOutcome()
    {
        AppModel::Options options;
        // The model's system bus is set to the session bus for this run.
        options.systemBus = QDBusConnection::sessionBus();
        AppModel model(options);
        QJsonValue answer;
        const QJsonObject signIn {{"url", m_site->url("/signin").toString()},
                                  {"vendor", "Acme"},
                                  {"covers", QJsonArray {"Tasks", "Projects"}}};
        // The bridge's answer stays null while the sign-in waits. The panel already carries the
        // body's vendor and covers.
        [](AppModel &app, QJsonValue &into, QJsonObject body) -> QCoro::Task<> {
            into = co_await PageBridge::handle(app, QStringLiteral("auth.open"), body);
        }(model, answer, signIn);
        QCOMPARE(panel().vendor(), QStringLiteral("Acme"));
        QCOMPARE(panel().covers(), QStringList({"Tasks", "Projects"}));
        QVERIFY(answer.isNull());
        panel().useSystemWindow();
        // Two message items: the answer keeps the first, "Not allowed".
        WebAuthSession::deliver(QUrl("vuvuvuv://oauth?ok=0&message=Not%20allowed&message=x"));
        QCOMPARE(
            answer,
            QJsonValue(QJsonObject {{"done", true}, {"ok", false}, {"message", "Not allowed"}}));
    }

    void closingAnswersTheWaitingCalls_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("close"); // the request of "panel.close"
        QTest::addColumn<QString>("answer");
        // Expected answers are written with their keys in alphabetical order, the order in which
        // QJsonDocument writes a QJsonObject, so the compact text can be compared byte for byte.
        QTest::newRow("sign-in")
            << "{\"action\": \"auth.open\", \"url\": \"https://accounts.google.com/\"}"
            << "{}"
            << "{\"done\":false,\"message\":\"\",\"ok\":false}";
        QTest::newRow("page closed by itself")
            << "{\"action\": \"panel.open\", \"params\": {\"panel\": \"connect\"}}"
            << "{\"done\": true}"
            << "{\"done\":true}";
        QTest::newRow("page closed by the user")
            << "{\"action\": \"panel.open\", \"params\": {\"panel\": \"connect\"}}"
            << "{}"
            << "{\"done\":false}";
    }
    void closingAnswersTheWaitingCalls()
    {
        QFETCH(QString, action);
        QFETCH(QString, close);
        QFETCH(QString, answer);
        AppModel::Options options;
        options.systemBus = QDBusConnection::sessionBus();
        AppModel model(options);
        // The action name is taken out of the JSON, and the rest is sent as the request body.
        QJsonObject request = QJsonDocument::fromJson(action.toUtf8()).object();
        const QString name = request.take("action").toString();
        QJsonValue got;
        [](AppModel &app, QJsonValue &into, QString which, QJsonObject body) -> QCoro::Task<> {
            into = co_await PageBridge::handle(app, which, body);
        }(model, got, name, request);
        // Both actions leave the panel open with their call still waiting; panel.close then
        // answers it with the expected outcome and itself answers ok.
        QVERIFY(got.isNull());
        QVERIFY(panel().isOpen());
        QJsonValue closed;
        [](AppModel &app, QJsonValue &into, QJsonObject body) -> QCoro::Task<> {
            into = co_await PageBridge::handle(app, QStringLiteral("panel.close"), body);
        }(model, closed, QJsonDocument::fromJson(close.toUtf8()).object());
        QCOMPARE(QJsonDocument(got.toObject()).toJson(QJsonDocument::Compact), answer.toUtf8());
        QCOMPARE(closed, QJsonValue(QJsonObject {{"ok", true}}));
    }

    // The tool's session cookie stays in the tools' own profile, outlives the process and never
    // reaches the pipeline's page.
    void toolCookiesStayWithTheTools()
    {
        // The shared panel is released before two runs of tool_profile. The first visits /signin
        // and exits 0 once it has loaded; the second prints /whoami's text, which must show the
        // cookie the first run got.
        panel().release();
        const QString helper = QCoreApplication::applicationDirPath() + "/tool_profile";
        QCOMPARE(QProcess::execute(helper, {"visit", m_site->url("/signin").toString()}), 0);
        QProcess later;
        later.start(helper, {"show", m_site->url("/whoami").toString()});
        QVERIFY(later.waitForFinished(30000));
        QCOMPARE(later.exitCode(), 0);
        QVERIFY2(later.readAllStandardOutput().contains("tool_session=s3cret"),
                 "the tool's cookie did not survive");

        // The pipeline's page gets a profile of its own. loadAllCookies reports each stored cookie
        // through cookieAdded, and one second is allowed for them before checking that
        // tool_session is absent.
        PipelineWebView page;
        page.showPipeline(m_supervisor->phase().port, m_supervisor->token());
        QTRY_VERIFY_WITH_TIMEOUT(!page.isLoading() && !page.url().isEmpty(), 15000);
        QStringList names;
        QWebEngineCookieStore *store = page.page()->profile()->cookieStore();
        connect(store, &QWebEngineCookieStore::cookieAdded, this,
                [&names](const QNetworkCookie &cookie) { names << cookie.name(); });
        store->loadAllCookies();
        QTest::qWait(1000);
        QVERIFY(!names.contains(QStringLiteral("tool_session")));
        QVERIFY(page.page()->profile()->isOffTheRecord());
        // The panel's profile is named "tools" and kept on disk, unlike the pipeline page's
        // off-the-record one.
        QCOMPARE(panel().profile()->storageName(), QStringLiteral("tools"));
        QVERIFY(!panel().profile()->isOffTheRecord());
    }
};

int main(int argc, char *argv[])
{
    // The tool site's certificate is its own.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--ignore-certificate-errors");
    // The Chromium flag above must be set before this, since the web engine reads it at start-up.
    QApplication app(argc, argv);
    TestToolPanel test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_toolpanel.moc"
