/*
 * Tests NotificationPresenter over DBusNotifications against FakeNotificationServer on the session
 * bus, and ScreenLossNotice's handoff between threads. Each outcome row checks the title, body,
 * app name, default action and log line, and that only a default-action click on the shown id
 * emits clicked with the row's "open" value. Other tests cover escaping the body when the server
 * reads markup, ignoring clicks after a close, the logged failure when no server answers, and the
 * authorization log line. XDG_STATE_HOME is redirected once so that AppLogTail reads this run's
 * log.
 */
#include "app/NotificationPresenter.h"
#include "app/ScreenLossNotice.h"
#include "platform/linux/dbus/DBusNotifications.h"
#include "support/AppLogTail.h"
#include "support/FakeDesktop.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

using Outcome = PipelineClient::Outcome;
// Lets Outcome be used as a data column.
Q_DECLARE_METATYPE(PipelineClient::Outcome)

class TestNotifications : public QObject
{
    Q_OBJECT

    QTemporaryDir m_state;

private slots:
    void initTestCase() { qputenv("XDG_STATE_HOME", m_state.path().toUtf8()); }

    void outcomeReachesTheServer_data()
    {
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("body");
        // The page expected under "open" in the click payload; empty in every row but the two
        // needs-you rows.
        QTest::addColumn<QString>("open");

        QTest::newRow("ready") << Outcome::workflowReady("Send invoices")
                               << "Workflow ready to review"
                               << "Send invoices"
                               << "";
        QTest::newRow("could not read")
            << Outcome::couldNotRead("too short") << "Could not read the process"
            << "The recording is kept — open Velko AI and press Retry. too short"
            << "";
        QTest::newRow("failed") << Outcome::failed("disk full") << "Velko AI"
                                << "disk full"
                                << "";
        QTest::newRow("needs you")
            << Outcome::needsYou("Invoices", "Which account?") << "Invoices needs your help"
            << "Which account?"
            << "run";
        // An empty question is replaced by fixed text telling the user to open the app.
        QTest::newRow("needs you, no question")
            << Outcome::needsYou("Invoices", "") << "Invoices needs your help"
            << "It stopped to ask you something — open Velko AI to answer."
            << "run";
        QTest::newRow("notice") << Outcome::notice("Heads up", "") << "Heads up"
                                << ""
                                << "";
    }

    void outcomeReachesTheServer()
    {
        QFETCH(Outcome, outcome);
        QFETCH(QString, title);
        QFETCH(QString, body);
        QFETCH(QString, open);

        FakeNotificationServer server;
        QVERIFY(server.registered());
        NotificationPresenter presenter(new DBusNotifications);
        QSignalSpy clicked(&presenter, &NotificationPresenter::clicked);
        // waitFor returns only after notify's coroutine ends, so the server already holds the
        // notification.
        QCoro::waitFor(presenter.notify(outcome));

        QCOMPARE(server.shown.size(), 1);
        const ShownNotification shown = server.shown.first();
        QCOMPARE(shown.appName, "Velko AI");
        QCOMPARE(shown.title, title);
        QCOMPARE(shown.body, body);
        QVERIFY(shown.actions.contains("default"));
        QCOMPARE(AppLogTail::lastLine(), QString("notification \"%1\": delivered").arg(title));

        // A click on another action, or on a notification it never showed, is not its own.
        server.click(shown.id, "other");
        server.click(shown.id + 7);
        server.click(shown.id);
        // QTRY spins the event loop until the D-Bus click signal has arrived.
        QTRY_COMPARE(clicked.size(), 1);
        QCOMPARE(clicked.first().first().toMap().value("open").toString(), open);
        // After a further pause the count is still 1, so the two earlier clicks were ignored
        // rather than merely late.
        QTest::qWait(50);
        QCOMPARE(clicked.size(), 1);
    }

    void screenLossIsTold_data()
    {
        QTest::addColumn<QJsonObject>("line");
        QTest::addColumn<bool>("told");
        const double t = 1797249858.633;
        // Of the three line types, only the error row expects a notice; the warning and the frame
        // expect none.
        QTest::newRow("error") << QJsonObject {{"type", "error"},
                                               {"t", t},
                                               {"error", "the desktop stopped sharing the screen"}}
                               << true;
        QTest::newRow("warning") << QJsonObject {{"type", "warning"},
                                                 {"t", t},
                                                 {"warning", "frames will be missing"},
                                                 {"lost", "frames"}}
                                 << false;
        QTest::newRow("frame") << QJsonObject {{"type", "frame"}, {"t", t}, {"path", "/f.jpg"}}
                               << false;
    }

    // From a recorder's thread to a notice on this one, saying since when and what ended.
    void screenLossIsTold()
    {
        QFETCH(QJsonObject, line);
        QFETCH(bool, told);
        ScreenLossNotice notice;
        std::optional<Outcome> shown;
        connect(&notice, &ScreenLossNotice::screenLost, this,
                [&](const Outcome &outcome) { shown = outcome; });
        // lineSent runs on another thread, which is joined before the checks, so any screenLost
        // signal must be delivered through this thread's event loop.
        std::thread([&] { notice.lineSent(line); }).join();
        if (!told) {
            // 50 ms gives a queued signal time to arrive, so its absence means none was sent.
            QTest::qWait(50);
            QVERIFY(!shown);
            return;
        }
        QTRY_VERIFY(shown);
        QCOMPARE(shown->kind(), Outcome::Kind::Notice);
        QCOMPARE(shown->title(), QString("The recording lost the screen"));
        // "t" is in seconds with a fraction; it is turned into milliseconds and then into a local
        // time, and that time must appear in the body in the locale's short format.
        const QTime at =
            QDateTime::fromMSecsSinceEpoch(qint64(line.value("t").toDouble() * 1000)).time();
        QVERIFY2(shown->body().contains(QLocale().toString(at, QLocale::ShortFormat)) &&
                     shown->body().contains("the desktop stopped sharing the screen"),
                 qPrintable(shown->body()));
    }

    // "<" and "&" in a workflow's name reach the user as written, whether or not the server
    // reads markup in bodies.
    void bodyIsShownAsWritten_data()
    {
        QTest::addColumn<QStringList>("capabilities");
        QTest::addColumn<QString>("sent");

        // When the server reads markup, <, > and & are sent as entities; otherwise the text is
        // sent unchanged.
        QTest::newRow("server reads markup") << QStringList {"body", "body-markup", "actions"}
                                             << "Compare &lt;b&gt;old&lt;/b&gt; &amp; new &lt; 5";
        QTest::newRow("server shows plain text")
            << QStringList {"body", "actions"} << "Compare <b>old</b> & new < 5";
    }

    void bodyIsShownAsWritten()
    {
        QFETCH(QStringList, capabilities);
        QFETCH(QString, sent);

        FakeNotificationServer server;
        // The capabilities are set before notify, so the presenter's query sees them.
        server.capabilities = capabilities;
        NotificationPresenter presenter(new DBusNotifications);
        QCoro::waitFor(presenter.notify(Outcome::workflowReady("Compare <b>old</b> & new < 5")));
        QCOMPARE(server.shown.size(), 1);
        QCOMPARE(server.shown.first().title, "Workflow ready to review");
        QCOMPARE(server.shown.first().body, sent);
    }

    void closedNotificationsAreForgotten()
    {
        FakeNotificationServer server;
        NotificationPresenter presenter(new DBusNotifications);
        QSignalSpy clicked(&presenter, &NotificationPresenter::clicked);
        QCoro::waitFor(presenter.notify(Outcome::failed("x")));
        // Closing and then clicking the same id must leave clicked empty, so a closed
        // notification's id is no longer matched.
        server.close(1);
        QTest::qWait(100);
        server.click(1);
        QTest::qWait(100);
        QVERIFY(clicked.isEmpty());
    }

    void withoutAServer()
    {
        // No fake server is created in this test.
        NotificationPresenter presenter(new DBusNotifications);
        QCoro::waitFor(presenter.notify(Outcome::workflowReady("W")));
        QVERIFY2(AppLogTail::lastLine().startsWith("notification \"Workflow ready to review\": not "
                                                   "delivered — "),
                 qPrintable(AppLogTail::lastLine()));
        // The log line must carry a reason after the dash, not stop at it.
        QVERIFY(AppLogTail::lastLine().size() >
                QString("notification \"Workflow ready to review\": not "
                        "delivered — ")
                    .size());
        QCoro::waitFor(presenter.requestAuthorization());
        QVERIFY(AppLogTail::lastLine().startsWith("notifications: authorization not granted — "));
    }

    void authorizationWithAServer()
    {
        FakeNotificationServer server;
        NotificationPresenter presenter(new DBusNotifications);
        QCoro::waitFor(presenter.requestAuthorization());
        QCOMPARE(AppLogTail::lastLine(), "notifications: authorization granted");
    }
};

QTEST_GUILESS_MAIN(TestNotifications)
#include "tst_notifications.moc"
