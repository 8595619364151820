/*
 * Tests Updater, which ties the application model to an UpdateController: when a build has an
 * update channel, and how an installed update waits for running workflows before relaunching.
 * runs() builds the state message the model's client applies. relaunch is replaced by a lambda
 * that records the executable instead of starting it.
 */
#include "ArchiveFixture.h"
#include "FeedServer.h"
#include "app/AppModel.h"
#include "app/Updater.h"
#include "core/UpdateController.h"
#include "support/SettingsHome.h"

#include <QCoroTask>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using ArchiveFixture::Key;

namespace {

// A state message listing `running` runs named r0, r1 and so on; 0 gives an empty runs object.
QJsonObject runs(int running)
{
    QJsonObject all;
    for (int i = 0; i < running; ++i)
        all.insert(QString("r%1").arg(i), QJsonObject {{"state", "running"}, {"name", "W"}});
    return QJsonObject {{"kind", "state"}, {"runs", all}};
}

AppModel::Options modelOptions()
{
    AppModel::Options options;
    options.systemBus = QDBusConnection::sessionBus(); // no logind to hold sleep off there
    return options;
}

} // namespace

class TestUpdater : public QObject
{
    Q_OBJECT

    SettingsHome m_home;
    Key m_key = Key::make();

private slots:
    // Sets the version the application reports, matching the fixture tree's 0.1.0.
    void initTestCase() { QCoreApplication::setApplicationVersion("0.1.0"); }

    void channel_data()
    {
        QTest::addColumn<QString>("feed");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("available");
        const QString feed = "https://updates.example/feed.json";
        const QString key = m_key.publicKey;
        QTest::newRow("feed and key") << feed << key << QStringList() << true;
        QTest::newRow("no feed") << "" << key << QStringList() << false;
        // A key of only spaces counts as no key.
        QTest::newRow("no key") << feed << "  " << QStringList() << false;
        // Passing --smoke also leaves the build without a channel.
        QTest::newRow("self-test") << feed << key << QStringList {"--smoke"} << false;
    }

    void channel()
    {
        QFETCH(QString, feed);
        QFETCH(QString, key);
        QFETCH(QStringList, arguments);
        QFETCH(bool, available);
        AppModel model(modelOptions());
        const Updater updater(model, {feed, key}, arguments);
        // Without a channel there is no controller, and the reason is a fixed sentence.
        QCOMPARE(updater.controller() != nullptr, available);
        QCOMPARE(updater.unavailableReason(),
                 available ? std::nullopt
                           : std::optional<QString>("This build has no update channel."));
        if (available)
            QVERIFY(updater.controller()->started());
    }

    // A new version that arrives while two workflows run starts right after the second ends.
    void relaunchWaitsForRuns()
    {
        QTemporaryDir work;
        FeedServer server;
        const QByteArray archive = ArchiveFixture::makeArchive(work.path(), "0.2.0");
        const QByteArray feed = ArchiveFixture::feed("0.2.0", "a.tar.gz", archive);
        server.set("/feed.json", {feed});
        server.set("/feed.json.sig", {m_key.sign(feed)});
        server.set("/a.tar.gz", {archive});
        const QString root = work.filePath("Velko AI");
        ArchiveFixture::makeTree(root, "0.1.0");

        AppModel model(modelOptions());
        model.wire();
        // Two runs are active before the Updater exists.
        model.client().apply(runs(2));
        Updater updater(model, {server.url("/feed.json").toString(), m_key.publicKey}, {});
        QStringList relaunched;
        updater.relaunch = [&](const QString &executable) {
            relaunched << executable;
        };
        // The controller of the build checks this computer's own copy; this one checks the
        // fixture's, through the same delegate.
        UpdateController::Options options;
        options.feed = server.url("/feed.json");
        options.publicKey = m_key.publicKey;
        options.currentVersion = "0.1.0";
        options.prefix = root + "/velko-ai-0.1.0";
        UpdateController controller(options);
        // A signal-to-signal connection: this controller's installed signal fires the Updater
        // controller's own, so the Updater handles it like a real install.
        QObject::connect(&controller, &UpdateController::installed, updater.controller(),
                         &UpdateController::installed);

        QCOMPARE(QCoro::waitFor(controller.check()).kind, UpdateController::Result::Installed);
        // The update is installed, but with runs active nothing relaunches and the model is not
        // quitting.
        QVERIFY(relaunched.isEmpty());
        QVERIFY(!model.quitting());
        model.client().apply(runs(1));
        // Gives queued events time to run; one active run must still hold the relaunch back.
        QTest::qWait(50);
        QVERIFY(relaunched.isEmpty());
        model.client().apply(runs(0));
        // Polls with the event loop running: once the last run ends, the new current executable is
        // relaunched exactly once.
        QTRY_COMPARE(relaunched, QStringList {root + "/current/bin/velko"});
        // Relaunching also puts the model into its quitting state.
        QVERIFY(model.quitting());
    }
};

QTEST_MAIN(TestUpdater)
#include "tst_updater.moc"
