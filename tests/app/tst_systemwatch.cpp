/*
 * Checks the logind wrapper against a fake logind service on the session bus, and the watch on the
 * local time zone link. The `Logind` tests cover how the service's signals become `woke`,
 * `poweringOff` and `unlocked`, that a single idle-sleep inhibitor is held and let go, and that a
 * failure is reported when no service answers. The time zone test builds a private folder with a
 * `localtime` symlink and replaces that link by rename. It expects one `timeZoneChanged` per
 * replacement and none for other files.
 */
#include "platform/linux/ClockWatch.h"
#include "platform/linux/dbus/Logind.h"
#include "support/FakeDesktop.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

class TestSystemWatch : public QObject
{
    Q_OBJECT

private slots:
    void logindSignals()
    {
        // The fake registers on the session bus, and `Logind` is built on that same bus, so the
        // fake answers its calls and emits its signals.
        FakeLogind fake;
        QVERIFY(fake.registered());
        Logind logind(QDBusConnection::sessionBus());
        QSignalSpy woke(&logind, &Logind::woke);
        QSignalSpy poweringOff(&logind, &Logind::poweringOff);
        QSignalSpy unlocked(&logind, &Logind::unlocked);
        QTest::qWait(200); // the session lookup and the signal matches settle

        // Only PrepareForSleep(false), the wake, counts as `woke`, and only
        // PrepareForShutdown(true) counts as `poweringOff`. Unlock and LockedHint(false) each
        // count as `unlocked`, 2 in all, while LockedHint(true) counts as nothing. Waiting on the
        // last signal sent is enough for the earlier ones, which are delivered in order.
        fake.sendPrepareForSleep(true);
        fake.sendPrepareForShutdown(false);
        fake.sendLockedHint(true);
        fake.sendPrepareForSleep(false);
        fake.sendPrepareForShutdown(true);
        fake.sendUnlock();
        fake.sendLockedHint(false);
        QTRY_COMPARE(unlocked.size(), 2);
        QCOMPARE(woke.size(), 1);
        QCOMPARE(poweringOff.size(), 1);
    }

    void inhibitorIsHeldOnceAndReleased()
    {
        FakeLogind fake;
        Logind logind(QDBusConnection::sessionBus());
        // The second request while one is pending or held must not call Inhibit again (see
        // `inhibitCalls == 1`).
        logind.inhibitIdleSleep("A workflow is running");
        logind.inhibitIdleSleep("A workflow is running");
        QTRY_VERIFY(logind.holdsInhibitor());
        QCOMPARE(fake.inhibitCalls, 1);
        QCOMPARE(fake.lastInhibit,
                 (QStringList {"idle:sleep", "Velko AI", "A workflow is running", "block"}));
        QVERIFY(fake.inhibitorHeld());

        // `holdsInhibitor` drops at once, while the fake sees the release only later, hence QTRY
        // only for the fake.
        logind.releaseIdleSleep();
        QVERIFY(!logind.holdsInhibitor());
        QTRY_VERIFY(!fake.inhibitorHeld());
    }

    void releasedWhileAsking()
    {
        FakeLogind fake;
        Logind logind(QDBusConnection::sessionBus());
        // Released before the asynchronous Inhibit reply returns; the extra 100 ms lets that reply
        // arrive, and the lock it brings must not be kept.
        logind.inhibitIdleSleep("A workflow is running");
        logind.releaseIdleSleep();
        QTRY_COMPARE(fake.inhibitCalls, 1);
        QTest::qWait(100);
        QVERIFY(!logind.holdsInhibitor());
        QVERIFY(!fake.inhibitorHeld());
    }

    void withoutLogind()
    {
        // No fake is registered in this test, so the Inhibit call fails and `inhibitFailed`
        // carries a non-empty message.
        Logind logind(QDBusConnection::sessionBus());
        QSignalSpy failed(&logind, &Logind::inhibitFailed);
        logind.inhibitIdleSleep("A workflow is running");
        QTRY_COMPARE(failed.size(), 1);
        QVERIFY(!failed.first().first().toString().isEmpty());
        QVERIFY(!logind.holdsInhibitor());
        // It asks again next time.
        logind.inhibitIdleSleep("A workflow is running");
        // A failure is not remembered, so a second request makes a second attempt and a second
        // failure.
        QTRY_COMPARE(failed.size(), 2);
    }

    void timeZoneChange()
    {
        // Each zone file holds its own name, so the two targets differ in content as well as in
        // path.
        QTemporaryDir dir;
        const QString zones = dir.filePath("zones");
        QDir().mkpath(zones);
        for (const char *zone : {"Berlin", "Tokyo"}) {
            QFile file(zones + u'/' + QLatin1String(zone));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(zone);
        }
        const QString localtime = dir.filePath("localtime");
        QVERIFY(QFile::link(zones + "/Berlin", localtime));

        // Renaming over `localtime` replaces the directory entry rather than writing to the file,
        // so this passes only if ClockWatch notices a rename onto that path.
        ClockWatch watch(localtime);
        QSignalSpy changed(&watch, &ClockWatch::timeZoneChanged);
        // Replaced the way the system does it: a new link renamed over the old one.
        QVERIFY(QFile::link(zones + "/Tokyo", localtime + ".new"));
        QVERIFY(::rename(qPrintable(localtime + ".new"), qPrintable(localtime)) == 0);
        QTRY_COMPARE(changed.size(), 1);
        // Switching back to the first zone is a change too, making 2.
        QVERIFY(QFile::link(zones + "/Berlin", localtime + ".new"));
        QVERIFY(::rename(qPrintable(localtime + ".new"), qPrintable(localtime)) == 0);
        QTRY_COMPARE(changed.size(), 2);
        // Other files in the folder are no change of zone.
        QFile other(dir.filePath("hostname"));
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.write("x");
        other.close();
        // The absence of a signal cannot be awaited with QTRY, so the test waits a fixed time and
        // then checks that the count has not moved.
        QTest::qWait(200);
        QCOMPARE(changed.size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestSystemWatch)
#include "tst_systemwatch.moc"
