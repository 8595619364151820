#include "platform/GlobalShortcut.h"
#include "support/TestPaths.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

namespace {

const ShortcutPurpose record {QStringLiteral("toggle-recording"),
                              QStringLiteral("Start or stop recording a task")};

} // namespace

// The client's side of the portal's global shortcuts, against a portal of the test's own on a
// private session bus.
class TestPortalShortcut : public QObject
{
    Q_OBJECT

private:
    QProcess m_portal;

    // Waits with the event loop running: the portal's answers reach the client through it.
    QString nextEvent()
    {
        QElapsedTimer clock;
        clock.start();
        while (!m_portal.canReadLine() && clock.elapsed() < 5000)
            QTest::qWait(20);
        return m_portal.canReadLine() ? QString::fromUtf8(m_portal.readLine()).trimmed()
                                      : QString();
    }

private slots:
    void initTestCase()
    {
        qputenv("WAYLAND_DISPLAY", "wayland-velko-test");
        m_portal.start(
            "/usr/bin/python3",
            {TestPaths::source(QStringLiteral("tests/wayland/fake_shortcuts_portal.py"))});
        QCOMPARE(nextEvent(), QString("ready"));
    }

    void cleanupTestCase()
    {
        m_portal.closeWriteChannel();
        m_portal.waitForFinished(3000);
    }

    void bindsTheRecordShortcutAndRunsOnItsPresses()
    {
        int pressed = 0;
        int rebound = 0;
        std::unique_ptr<GlobalShortcut> shortcut = GlobalShortcut::create(
            Qt::Key_R, Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier, record,
            [&pressed] { ++pressed; }, [&rebound] { ++rebound; });
        QVERIFY(shortcut);
        // Nothing is bound until the portal says what it bound.
        QCOMPARE(shortcut->boundKeys(), QString());
        QCOMPARE(
            nextEvent(),
            QString("bound toggle-recording CTRL+ALT+LOGO+r (Start or stop recording a task)"));
        QTRY_COMPARE(shortcut->boundKeys(),
                     QString("CTRL+ALT+LOGO+r, as the test portal writes it"));
        QCOMPARE(rebound, 1);

        m_portal.write("activate toggle-recording\n");
        QTRY_COMPARE(pressed, 1);
        // Another shortcut, or the same one of another session, is not ours.
        m_portal.write("activate something-else\nactivate-other toggle-recording\n");
        m_portal.write("activate toggle-recording\n");
        QTRY_COMPARE(pressed, 2);
        QTest::qWait(200);
        QCOMPARE(pressed, 2);

        // The user gives it other keys in the desktop's settings, then takes them away.
        m_portal.write("change toggle-recording Ctrl+F12\n");
        QTRY_COMPARE(shortcut->boundKeys(), QString("Ctrl+F12"));
        QCOMPARE(rebound, 2);
        m_portal.write("drop toggle-recording\n");
        QTRY_COMPARE(shortcut->boundKeys(), QString());
        QCOMPARE(rebound, 3);

        // Released: the session ends and presses reach nothing.
        shortcut.reset();
        QCOMPARE(nextEvent(), QString("closed"));
        m_portal.write("activate toggle-recording\n");
        QTest::qWait(200);
        QCOMPARE(pressed, 2);
    }

    // Each shortcut is bound under its own name and runs only on its own presses.
    void anotherShortcutKeepsItsOwnName()
    {
        int pressed = 0;
        auto stop = GlobalShortcut::create(
            Qt::Key_Period, Qt::ControlModifier,
            {QStringLiteral("stop-recording"), QStringLiteral("Stop the recording")},
            [&pressed] { ++pressed; });
        QVERIFY(stop);
        QCOMPARE(nextEvent(), QString("bound stop-recording CTRL+period (Stop the recording)"));
        m_portal.write("activate toggle-recording\nactivate stop-recording\n");
        QTRY_COMPARE(pressed, 1);
        QTest::qWait(200);
        QCOMPARE(pressed, 1);
        stop.reset();
        QCOMPARE(nextEvent(), QString("closed"));
    }
};

QTEST_GUILESS_MAIN(TestPortalShortcut)
#include "tst_portalshortcut.moc"
