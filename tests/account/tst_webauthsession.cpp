/*
 * Drives WebAuthSession through each way a sign-in wait can end: a callback passed to the static
 * deliver, cancel, the time limit, destruction of the session, and a browser that cannot be
 * started. A FakeBrowser is registered as the http URL handler, so the page a session opens is
 * recorded instead of shown. Each test starts a session through the start coroutine, which writes
 * the awaited Result into an optional owned by the test. The test can then check that nothing has
 * ended yet, end the wait one way, and compare the End and URL it got.
 */
#include "platform/WebAuthSession.h"

#include <QCoro/QCoroTask>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QTest>

// Stands in for the browser: remembers what it was asked to open.
class FakeBrowser : public QObject
{
    Q_OBJECT

public:
    // Every URL handed to the http handler, in order; init empties it so each test sees only the
    // pages it opened.
    QList<QUrl> opened;

public Q_SLOTS:
    void openUrl(const QUrl &url) { opened << url; }
};

class TestWebAuthSession : public QObject
{
    Q_OBJECT

    FakeBrowser browser;

    // Starts a session and keeps its result once it ends.
    static QCoro::Task<> start(WebAuthSession &session, QUrl url,
                               std::optional<WebAuthSession::Result> &result)
    {
        // The co_await suspends until the session ends, so result stays empty while it waits; the
        // callback URLs the tests deliver all use this same scheme.
        result = co_await session.open(url, QStringLiteral("vuvuvuv"));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The handler is found by slot name, so openUrl must stay a slot; from here on every http
        // URL opened in this process goes to the fake instead of a browser.
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser, "openUrl");
    }
    void init() { browser.opened.clear(); }

    // Each row names how the wait is ended, the End expected and the URL the Result should carry:
    // the delivered callback for deliveries, an empty QUrl for every other ending.
    void ends_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("end");
        QTest::addColumn<QUrl>("url");
        const QUrl back(QStringLiteral("vuvuvuv://auth?state=s&code=c"));
        QTest::newRow("callback") << "deliver" << int(WebAuthSession::End::Callback) << back;
        // The test body uppercases the scheme before delivering and rewrites the expected url the
        // same way, so the scheme must match regardless of case while the Result keeps the URL
        // exactly as delivered.
        QTest::newRow("scheme in capitals")
            << "deliver upper" << int(WebAuthSession::End::Callback) << back;
        QTest::newRow("cancel") << "cancel" << int(WebAuthSession::End::Cancelled) << QUrl();
        // No branch in ends handles "wait", so only the 100 ms time limit can end this session.
        QTest::newRow("time limit") << "wait" << int(WebAuthSession::End::TimedOut) << QUrl();
        // Resetting the unique_ptr destroys the session mid-wait; the coroutine still resumes with
        // Cancelled, which is why the result lives outside the session.
        QTest::newRow("destroyed") << "destroy" << int(WebAuthSession::End::Cancelled) << QUrl();
    }
    void ends()
    {
        QFETCH(QString, how);
        QFETCH(int, end);
        QFETCH(QUrl, url);
        auto session = std::make_unique<WebAuthSession>();
        // Kept short so the "time limit" row ends well inside the 2000 ms QTRY below.
        session->setTimeLimit(std::chrono::milliseconds(100));
        std::optional<WebAuthSession::Result> result;
        const QUrl page(QStringLiteral("http://127.0.0.1:9/auth/dev/start?state=s"));
        // start runs synchronously up to its co_await, so by the time it returns the page has been
        // opened and the session is waiting.
        start(*session, page, result);
        QCOMPARE(browser.opened, QList<QUrl> {page});
        QVERIFY(session->isWaiting());
        QVERIFY(!result);
        if (how == u"deliver") {
            QVERIFY(WebAuthSession::deliver(url));
        } else if (how == u"deliver upper") {
            QVERIFY(WebAuthSession::deliver(QUrl(url.toString().replace("vuvuvuv", "VUVUVUV"))));
            url = QUrl(url.toString().replace("vuvuvuv", "VUVUVUV"));
        } else if (how == u"cancel") {
            session->cancel();
        } else if (how == u"destroy") {
            session.reset();
        }
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 2000);
        QCOMPARE(int(result->end), end);
        QCOMPARE(result->url, url);
        if (session)
            QVERIFY(!session->isWaiting());
        // Nothing waits any more: a late callback finds no taker.
        QVERIFY(!WebAuthSession::deliver(QUrl(QStringLiteral("vuvuvuv://auth?state=s"))));
    }

    // A callback with any other scheme is refused and leaves the session waiting; cancel then
    // resumes the coroutine at once, so result is read with no event-loop turn.
    void otherSchemeIsNotTaken()
    {
        WebAuthSession session;
        std::optional<WebAuthSession::Result> result;
        start(session, QUrl(QStringLiteral("http://127.0.0.1:9/")), result);
        QVERIFY(!WebAuthSession::deliver(QUrl(QStringLiteral("other://auth?code=c"))));
        QVERIFY(session.isWaiting());
        session.cancel();
        QCOMPARE(int(result->end), int(WebAuthSession::End::Cancelled));
    }

    // A callback carries nothing that says which session it is for: a new session, on the same
    // object or another, ends the one before as cancelled and takes the next callback.
    void newSessionCancelsTheOld_data()
    {
        QTest::addColumn<bool>("sameObject");
        QTest::newRow("same object") << true;
        QTest::newRow("another object") << false;
    }
    void newSessionCancelsTheOld()
    {
        QFETCH(bool, sameObject);
        WebAuthSession first;
        WebAuthSession other;
        WebAuthSession &second = sameObject ? first : other;
        std::optional<WebAuthSession::Result> one, two;
        start(first, QUrl(QStringLiteral("http://127.0.0.1:9/one")), one);
        start(second, QUrl(QStringLiteral("http://127.0.0.1:9/two")), two);
        // Starting the second session resumed the first one's coroutine before its own start
        // returned, so one is already set here without waiting.
        QVERIFY(one);
        QCOMPARE(int(one->end), int(WebAuthSession::End::Cancelled));
        QVERIFY(!two);
        const QUrl back(QStringLiteral("vuvuvuv://auth?code=c"));
        QVERIFY(WebAuthSession::deliver(back));
        QVERIFY(two);
        QCOMPARE(int(two->end), int(WebAuthSession::End::Callback));
        QCOMPARE(two->url, back);
    }

    void browserThatCannotStart()
    {
        // Without the fake handler the real opener is tried, and an empty PATH gives it nothing to
        // run; PATH and the fake handler are restored straight after start so later tests are
        // unaffected.
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        // No xdg-open and no browser on the search path: nothing can show the page.
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", "/nonexistent");
        WebAuthSession session;
        std::optional<WebAuthSession::Result> result;
        start(session, QUrl(QStringLiteral("http://127.0.0.1:9/")), result);
        qputenv("PATH", path);
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser, "openUrl");
        // CouldNotOpen is already reported when start returns, and the session is left not
        // waiting.
        QVERIFY(result);
        QCOMPARE(int(result->end), int(WebAuthSession::End::CouldNotOpen));
        QVERIFY(!session.isWaiting());
    }

    void defaultTimeLimitIsTenMinutes()
    {
        QCOMPARE(WebAuthSession().timeLimit(), std::chrono::milliseconds(std::chrono::minutes(10)));
    }

    void cleanupTestCase() { QDesktopServices::unsetUrlHandler(QStringLiteral("http")); }
};

QTEST_MAIN(TestWebAuthSession)
#include "tst_webauthsession.moc"
