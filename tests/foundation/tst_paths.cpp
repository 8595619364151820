/*
 * Checks where Paths places the application's folders, socket and logs, and the modes it leaves on
 * them. init clears every VELKO_ and XDG_ variable the tests touch, so each test starts from the
 * home-folder defaults and sets only what it examines. Rows cover overrides, the pipeline root
 * chosen from a repository's folders, the bundle beside the executable, the control socket, and
 * folders or logs found looser than owner-only.
 */
#include "core/Paths.h"

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives 0 when stat fails, so a missing path can never equal 0700 or 0600.
unsigned mode(const QString &path)
{
    struct stat info
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 0777;
}

} // namespace

class TestPaths : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        for (const char *name :
             {"VELKO_DATA_DIR", "VELKO_REPO", "VELKO_PYTHON_HOME", "VELKO_OPENCODE_HOME",
              "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
            qunsetenv(name);
    }

    void defaults()
    {
        const QString home = QDir::homePath();
        QCOMPARE(Paths::dataDir(), home + "/.local/share/Velko AI");
        QCOMPARE(Paths::logsDir(), home + "/.local/state/Velko AI/logs");
        QCOMPARE(Paths::pycacheDir(), home + "/.cache/Velko AI/pycache");
        // Absolute XDG folders replace the home defaults, but the relative XDG_CACHE_HOME is
        // passed over and the cache stays under home.
        qputenv("XDG_DATA_HOME", "/x/data");
        qputenv("XDG_STATE_HOME", "/x/state");
        qputenv("XDG_CACHE_HOME", "relative/ignored");
        QCOMPARE(Paths::dataDir(), QString("/x/data/Velko AI"));
        QCOMPARE(Paths::logsDir(), QString("/x/state/Velko AI/logs"));
        QCOMPARE(Paths::pycacheDir(), home + "/.cache/Velko AI/pycache");
    }

    void overrides_data()
    {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("expected");
        const QString home = QDir::homePath();
        const QString bundle = Paths::bundleResources();
        // A leading tilde expands to the home folder for VELKO_DATA_DIR, yet VELKO_PYTHON_HOME
        // below keeps it as written.
        QTest::newRow("data dir tilde")
            << QByteArray("VELKO_DATA_DIR") << QByteArray("~/d") << "dataDir" << home + "/d";
        // An empty but set VELKO_DATA_DIR counts as unset and gives the default.
        QTest::newRow("data dir empty") << QByteArray("VELKO_DATA_DIR") << QByteArray("")
                                        << "dataDir" << home + "/.local/share/Velko AI";
        QTest::newRow("python home tilde kept")
            << QByteArray("VELKO_PYTHON_HOME") << QByteArray("~/py") << "pythonHome"
            << "~/py";
        QTest::newRow("python home default") << QByteArray("VELKO_PYTHON_HOME") << QByteArray()
                                             << "pythonHome" << bundle + "/python";
        QTest::newRow("server root repo")
            << QByteArray("VELKO_REPO") << QByteArray("/r") << "serverRoot"
            << "/r/server";
        QTest::newRow("opencode") << QByteArray("VELKO_OPENCODE_HOME") << QByteArray("/o")
                                  << "opencodeBin"
                                  << "/o/bin";
        QTest::newRow("opencode default") << QByteArray("VELKO_OPENCODE_HOME") << QByteArray()
                                          << "opencodeBin" << bundle + "/opencode/bin";
    }

    void overrides()
    {
        QFETCH(QByteArray, variable);
        QFETCH(QByteArray, value);
        QFETCH(QString, location);
        QFETCH(QString, expected);
        // Only a null value leaves the variable unset; the empty QByteArray of the "data dir
        // empty" row is still put into the environment.
        if (!value.isNull())
            qputenv(variable.constData(), value);
        // Maps the row's location name to the Paths function to call, since the data column holds
        // only the name.
        const QHash<QString, QString (*)()> locations = {
            {"dataDir", Paths::dataDir},
            {"pythonHome", Paths::pythonHome},
            {"serverRoot", Paths::serverRoot},
            {"opencodeBin", Paths::opencodeBin},
        };
        QCOMPARE(locations.value(location)(), expected);
    }

    void pipelineRootFollowsRepo_data()
    {
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QString>("expected");
        // With VELKO_REPO set, core is used whenever it exists and client only when it alone is
        // present; a repository with neither still gives core.
        QTest::newRow("neither") << QStringList() << "core";
        QTest::newRow("client only") << QStringList {"client"} << "client";
        QTest::newRow("both") << QStringList {"client", "core"} << "core";
    }

    void pipelineRootFollowsRepo()
    {
        QFETCH(QStringList, present);
        QFETCH(QString, expected);
        QTemporaryDir repo;
        for (const QString &dir : present)
            QVERIFY(QDir(repo.path()).mkdir(dir));
        qputenv("VELKO_REPO", repo.path().toUtf8());
        QCOMPARE(Paths::pipelineRoot(), repo.path() + '/' + expected);
    }

    void bundleIsBesideTheExecutable()
    {
        // The canonical path of /proc/self/exe without its last segment is the running binary's
        // folder; the bundle is its sibling share/velko-ai, normalised by cleanPath.
        const QString exeDir = QFileInfo("/proc/self/exe").canonicalFilePath().section('/', 0, -2);
        QCOMPARE(Paths::bundleResources(), QDir::cleanPath(exeDir + "/../share/velko-ai"));
        // init unset VELKO_REPO, so the pipeline root falls back to the bundle's app folder.
        QCOMPARE(Paths::pipelineRoot(), Paths::bundleResources() + "/app");
    }

    // In the user's runtime directory, else in a folder of the user's own: never a name in the
    // shared temporary directory that another user could take first.
    void controlSocketIsPerProcessAndPrivate_data()
    {
        QTest::addColumn<bool>("runtime");
        QTest::newRow("runtime directory") << true;
        QTest::newRow("no runtime directory") << false;
    }
    void controlSocketIsPerProcessAndPrivate()
    {
        QFETCH(bool, runtime);
        const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        // The guard puts XDG_RUNTIME_DIR back even when a check below returns early, so later
        // tests see the value the run started with.
        const auto restore = qScopeGuard([&] { qputenv("XDG_RUNTIME_DIR", saved); });
        if (!runtime)
            qunsetenv("XDG_RUNTIME_DIR");
        const QString socket = Paths::controlSocket();
        QVERIFY(socket.endsWith(QString("/velko-ai-host-%1.sock").arg(getpid())));
        // Without a runtime folder the socket goes into velko-ai-<euid> under the temporary
        // folder, a name per user rather than one shared name.
        const QString folder = runtime ? QString::fromLocal8Bit(saved)
                                       : QDir::tempPath() + QString("/velko-ai-%1").arg(geteuid());
        QCOMPARE(QFileInfo(socket).path(), QDir::cleanPath(folder));
        // sun_path in a Linux sockaddr_un holds 108 bytes, so the whole path must fit below that.
        QVERIFY(socket.toUtf8().size() < 108);
    }

    void ensureCreatesAndRestricts()
    {
        QTemporaryDir base;
        qputenv("VELKO_DATA_DIR", (base.path() + "/a/data").toUtf8());
        qputenv("XDG_STATE_HOME", (base.path() + "/state").toUtf8());
        qputenv("XDG_CACHE_HOME", (base.path() + "/cache").toUtf8());
        // The intermediate "Velko AI" folders under state and cache are checked too, not only the
        // folders Paths names.
        const QStringList ours {Paths::dataDir(), base.path() + "/state/Velko AI", Paths::logsDir(),
                                base.path() + "/cache/Velko AI", Paths::pycacheDir()};
        // The second round finds them as an older version left them: readable by others.
        for (int round = 0; round < 2; ++round) {
            // ensure returns no value on success. The chmod to 0755 after each check makes the
            // second round prove that ensure also tightens folders that already exist.
            QCOMPARE(Paths::ensure(), std::nullopt);
            for (const QString &dir : ours) {
                QVERIFY2(QFileInfo(dir).isDir(), qPrintable(dir));
                QCOMPARE(mode(dir), 0700u);
                ::chmod(QFile::encodeName(dir).constData(), 0755);
            }
        }
    }

    // Every log holds the servers' whole output: owner-only, also one an older version made.
    void logsAreOwnerOnly_data()
    {
        QTest::addColumn<bool>("existing");
        QTest::newRow("new") << false;
        QTest::newRow("left readable by an older version") << true;
    }

    void logsAreOwnerOnly()
    {
        QFETCH(bool, existing);
        QTemporaryDir base;
        qputenv("XDG_STATE_HOME", (base.path() + "/state").toUtf8());
        const QString path = Paths::logsDir() + "/server.log";
        if (existing) {
            QVERIFY(QDir().mkpath(Paths::logsDir()));
            QFile old(path);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("earlier\n");
            old.close();
            QVERIFY(::chmod(QFile::encodeName(path).constData(), 0644) == 0);
            QVERIFY(::chmod(QFile::encodeName(Paths::logsDir()).constData(), 0755) == 0);
        }
        QFile log;
        // openLog appends: the existing row expects the earlier text kept ahead of the new line,
        // while the file and its folder still end at 0600 and 0700.
        QVERIFY(Paths::openLog(log, "server.log"));
        log.write("later\n");
        log.close();
        QCOMPARE(mode(path), 0600u);
        QCOMPARE(mode(Paths::logsDir()), 0700u);
        QFile read(path);
        QVERIFY(read.open(QIODevice::ReadOnly));
        QCOMPARE(read.readAll(), existing ? QByteArray("earlier\nlater\n") : QByteArray("later\n"));
    }

    void ensureReportsFailure()
    {
        QTemporaryDir base;
        // A plain file where a folder is needed makes creating file/data fail, and the message
        // ensure returns must name that path.
        QFile blocker(base.path() + "/file");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        qputenv("VELKO_DATA_DIR", (base.path() + "/file/data").toUtf8());
        const auto error = Paths::ensure();
        QVERIFY(error.has_value());
        QVERIFY2(error->contains("file/data"), qPrintable(*error));
    }
};

QTEST_GUILESS_MAIN(TestPaths)
#include "tst_paths.moc"
