/*
 * Drives UpdateController::check() end to end against a FeedServer and fixture trees in a
 * temporary folder, checking both the Result it reports and what it leaves on disk. Each test
 * builds a server, publishes a signed feed and archive with publish(), lays out an installed copy
 * with installed(), and builds a controller from options(). The failure cases compare a snapshot
 * of the tree taken before check() with one taken after, to show nothing changed. FileSizeLimit
 * lowers the process's file size limit for the disk-full cases.
 */
#include "ArchiveFixture.h"
#include "FeedServer.h"
#include "core/UpdateController.h"

#include <QCoroTask>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <sys/resource.h>

using ArchiveFixture::Key;
using Result = UpdateController::Result;
using namespace std::chrono_literals;

namespace {

// Files larger than `bytes` cannot be written while it lives: the disk is full for them.
class FileSizeLimit
{
public:
    // SIGXFSZ is ignored first so that a write past the limit fails with an error instead of
    // killing the test process; only the soft limit changes, the hard limit stays as saved.
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Restores the saved limit and the previous handler, so the limit lasts exactly as long as the
    // object holding it.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_handler);
    }

private:
    rlimit m_saved {};
    void (*m_handler)(int) = nullptr;
};

} // namespace

class TestUpdateController : public QObject
{
    Q_OBJECT

    Key m_key = Key::make();
    // Root for every fixture tree and archive; removed together with the test object.
    QTemporaryDir m_work;
    // One manager shared by every controller; initTestCase turns proxies off for it so loopback
    // requests reach the FeedServer directly.
    QNetworkAccessManager m_manager;

    // An installed portable copy of 0.1.0 in a folder whose name has spaces.
    QString installed(const QString &name = "Velko AI portable")
    {
        // The counter suffix gives each call its own root, e.g. the first call makes the default
        // name followed by 1, so trees from different tests never collide.
        const QString root = m_work.filePath(name + QString::number(++m_roots));
        ArchiveFixture::makeTree(root, "0.1.0");
        return root;
    }

    // prefix is the folder the running copy lives in: a version folder inside a portable root, or
    // a plain tree for a package install.
    UpdateController::Options options(const FeedServer &server, const QString &prefix)
    {
        UpdateController::Options options;
        options.feed = server.url("/linux/feed.json");
        options.publicKey = m_key.publicKey;
        options.currentVersion = "0.1.0";
        options.prefix = prefix;
        options.arch = "x86_64";
        options.manager = &m_manager;
        options.timeout = 5s;
        return options;
    }

    // Serves `feed` signed by the test key, and `archive` at /linux/a.tar.gz.
    void publish(FeedServer &server, const QByteArray &feed, const QByteArray &archive,
                 qsizetype cutAfter = -1)
    {
        server.set("/linux/feed.json", {feed});
        // The signature route is the feed path plus .sig, signed over the exact feed bytes.
        server.set("/linux/feed.json.sig", {m_key.sign(feed)});
        // cutAfter passes through, so the archive can be served truncated while announcing its
        // full length.
        server.set("/linux/a.tar.gz", {archive, 200, cutAfter});
    }

    // Incremented only by installed().
    int m_roots = 0;

private slots:
    void initTestCase()
    {
        QVERIFY(m_work.isValid());
        m_manager.setProxy(QNetworkProxy::NoProxy);
    }

    void portableCopySwitchesToTheNewVersion()
    {
        FeedServer server;
        const QByteArray archive = ArchiveFixture::makeArchive(m_work.path(), "0.2.0");
        publish(server, ArchiveFixture::feed("0.2.0", "a.tar.gz", archive), archive);
        const QString root = installed();
        // An executable in an older version folder; the listing below expects that folder gone.
        ArchiveFixture::write(root + "/velko-ai-0.0.9/bin/velko", "", true); // an older one
        // What an update cut off by the end of the program left.
        ArchiveFixture::write(root + "/.velko-update-Ab12Cd/velko-ai-0.2.0.tar.gz", "half");
        // A stray link pointing at the older folder; the listing below expects it removed as well.
        QFile::link("velko-ai-0.0.9", root + "/.current-1234");
        UpdateController controller(options(server, root + "/velko-ai-0.1.0"));
        QSignalSpy installed(&controller, &UpdateController::installed);

        // waitFor runs the event loop until the coroutine finishes, which lets the FeedServer
        // answer meanwhile.
        const Result result = QCoro::waitFor(controller.check());
        QCOMPARE(result.kind, Result::Installed);
        QCOMPARE(result.executable, root + "/current/bin/velko");
        QCOMPARE(installed.size(), 1);
        // Argument 1 of the installed signal carries the new version string.
        QCOMPARE(installed.first().value(1).toString(), "0.2.0");
        QCOMPARE(QFileInfo(root + "/current").symLinkTarget(), root + "/velko-ai-0.2.0");
        // The version it replaced stays beside it, older ones go; no work folder is left, nor one
        // of an earlier attempt.
        QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden |
                                      QDir::System),
                 QStringList({"current", "velko", "velko-ai-0.1.0", "velko-ai-0.2.0"}));
        QProcess run;
        // The top-level launcher must now start the new version, whose executable prints its
        // version.
        run.start(root + "/velko");
        QVERIFY(run.waitForFinished());
        QCOMPARE(run.readAllStandardOutput(), "0.2.0\n");
    }

    void nothingChangesWhenTheUpdateFails_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("reason");
        // Each row pairs a fault, set up in the test below, with a phrase the failure message must
        // contain.
        QTest::newRow("bad signature") << "signature"
                                       << "signature does not match";
        QTest::newRow("wrong hash") << "hash"
                                    << "does not match its signed checksum";
        QTest::newRow("cut download") << "cut"
                                      << "cut short";
        QTest::newRow("disk full while downloading") << "full-download"
                                                     << "could not save";
        QTest::newRow("disk full while unpacking") << "full-unpack"
                                                   << "could not unpack";
        QTest::newRow("server gone") << "gone"
                                     << "could not reach the update server";
        QTest::newRow("feed missing") << "404"
                                      << "the update server answered 404";
        QTest::newRow("archive of something else") << "empty"
                                                   << "names no version folder";
    }

    void nothingChangesWhenTheUpdateFails()
    {
        QFETCH(QString, fault);
        QFETCH(QString, reason);
        FeedServer server;
        // Random bytes do not compress: the archive itself is large. Zeros do: only the
        // unpacked tree is.
        const bool big = fault == "full-download";
        // With big set, the 1 << 20 = 1048576 byte archive itself exceeds the 256 * 1024 = 262144
        // byte limit set below, so the download is what fails.
        QByteArray archive = fault == "empty"
            ? QByteArray()
            : ArchiveFixture::makeArchive(m_work.path(), "0.2.0", 1 << 20, big);
        // Replaces the archive with a real gzip tarball, made by the system tar, that holds one
        // empty folder and nothing else.
        if (fault == "empty") {
            QDir(m_work.filePath("empty/velko-ai-0.2.0-linux-x86_64")).mkpath(".");
            QProcess tar;
            tar.start("tar",
                      {"-czf", m_work.filePath("empty.tar.gz"), "-C", m_work.filePath("empty"),
                       "velko-ai-0.2.0-linux-x86_64"});
            QVERIFY(tar.waitForFinished());
            QFile file(m_work.filePath("empty.tar.gz"));
            QVERIFY(file.open(QIODevice::ReadOnly));
            archive = file.readAll();
        }
        QByteArray feed = ArchiveFixture::feed(
            "0.2.0", "a.tar.gz", archive, fault == "hash" ? QByteArray(32, '\x01') : QByteArray());
        // Cut row: half the archive is sent, e.g. 1000 of 2000 bytes, under a Content-Length of
        // 2000.
        publish(server, feed, archive, fault == "cut" ? archive.size() / 2 : -1);
        if (fault == "signature")
            server.set("/linux/feed.json", {feed.replace("0.2.0", "9.9.9")});
        if (fault == "404")
            server.set("/linux/feed.json", {"", 404});
        const QString root = installed();
        UpdateController controller(options(server, root + "/velko-ai-0.1.0"));
        // Closing after the controller is built leaves the port with no listener, so the
        // connection is refused.
        if (fault == "gone")
            server.close();
        const QStringList before = ArchiveFixture::snapshot(root);

        Result result;
        {
            // Scoped so the limit is lifted as soon as check() returns, before the snapshot is
            // taken again.
            std::optional<FileSizeLimit> full;
            if (fault.startsWith("full"))
                full.emplace(256 * 1024);
            result = QCoro::waitFor(controller.check());
        }
        QCOMPARE(result.kind, Result::Failed);
        QVERIFY2(result.message.startsWith("Velko AI was not updated: "),
                 qPrintable(result.message));
        QVERIFY2(result.message.contains(reason), qPrintable(result.message));
        // The tree listed before the check must be identical afterwards, whichever step failed.
        QCOMPARE(ArchiveFixture::snapshot(root), before);
    }

    void sameOrOlderVersionIsNotDownloaded_data()
    {
        QTest::addColumn<QString>("version");
        QTest::newRow("same") << "0.1.0";
        QTest::newRow("older") << "0.0.9";
        // Written with a trailing zero, the same version is still expected to count as up to date.
        QTest::newRow("same, written longer") << "0.1.0.0";
    }

    void sameOrOlderVersionIsNotDownloaded()
    {
        QFETCH(QString, version);
        FeedServer server;
        publish(server, ArchiveFixture::feed(version, "a.tar.gz", "x"), "x");
        const QString root = installed();
        const QStringList before = ArchiveFixture::snapshot(root);
        UpdateController controller(options(server, root + "/velko-ai-0.1.0"));
        const Result result = QCoro::waitFor(controller.check());
        QCOMPARE(result.kind, Result::UpToDate);
        QCOMPARE(result.message, "Velko AI 0.1.0 is the newest version.");
        // requested on the server proves the archive was never fetched.
        QVERIFY(!server.requested.contains("/linux/a.tar.gz"));
        QCOMPARE(ArchiveFixture::snapshot(root), before);
    }

    void packageInstallLeavesItToThePackageManager()
    {
        FeedServer server;
        publish(server, ArchiveFixture::feed("0.2.0", "a.tar.gz", "x"), "x");
        // A tree without `current`, as the package lays it out in /usr.
        const QString prefix = m_work.filePath("usr");
        ArchiveFixture::write(prefix + "/bin/velko", "", true);
        const QStringList before = ArchiveFixture::snapshot(m_work.path() + "/usr");
        UpdateController controller(options(server, prefix));
        const Result result = QCoro::waitFor(controller.check());
        // Available rather than Installed: for a tree without a current link the controller only
        // reports the new version.
        QCOMPARE(result.kind, Result::Available);
        QVERIFY(result.message.startsWith("Velko AI 0.2.0 is available. This computer's package "
                                          "manager installs it"));
        QVERIFY(!server.requested.contains("/linux/a.tar.gz"));
        QCOMPARE(ArchiveFixture::snapshot(prefix), before);
    }

    void oneCheckAtATime()
    {
        FeedServer server;
        publish(server, ArchiveFixture::feed("0.1.0", "a.tar.gz", "x"), "x");
        UpdateController controller(options(server, installed() + "/velko-ai-0.1.0"));
        // QCoro tasks start when called, so the first check is still pending when the second call
        // arrives and is refused at once.
        QCoro::Task<Result> first = controller.check();
        const Result second = QCoro::waitFor(controller.check());
        QCOMPARE(second.message, "A check for updates is already under way.");
        // The refused call leaves the first one undisturbed; it still completes normally.
        QCOMPARE(QCoro::waitFor(std::move(first)).kind, Result::UpToDate);
    }
};

// Runs without a GUI application object; the moc include below supplies the Q_OBJECT code for this
// class defined in the .cpp.
QTEST_GUILESS_MAIN(TestUpdateController)
#include "tst_updatecontroller.moc"
