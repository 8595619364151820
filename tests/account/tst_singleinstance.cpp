/*
 * Tests SingleInstance, the local socket through which a later launch hands its arguments to the
 * running one, and how a WebAuthSession receives a callback link from such a hand-off. Each test
 * makes its own instance on a socket in a temporary folder and drives it with helper programs
 * built beside the test: instance_client acts as a later launch by this user, foreign_peer acts as
 * another user and needs root. The checks cover where the socket goes, the modes of its folder and
 * file, refusing foreign or malformed hand-offs, replacing a stale socket, and which signals each
 * kind of argument emits. The http handler is set to Ignore so that opening a session's start page
 * launches no browser.
 */
#include "app/SingleInstance.h"
#include "platform/WebAuthSession.h"
#include "support/AppLogTail.h"

#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocalSocket>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Receives the http URLs that QDesktopServices would otherwise send to a browser, and drops them.
class Ignore : public QObject
{
    Q_OBJECT

public Q_SLOTS:
    void openUrl(const QUrl &) { }
};

// Mode 0700 as Qt permission flags; openToAll adds full group and other access, which makes 0777.
constexpr QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
constexpr QFile::Permissions openToAll = ownerOnly | QFile::ReadGroup | QFile::WriteGroup |
    QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;

// lstat rather than stat, so a symbolic link reports its own type and not its target's. It returns
// 0 on failure, which passes neither S_ISDIR nor a compare against 0700.
mode_t modeOf(const QString &path)
{
    struct stat info = {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode : 0;
}

class TestSingleInstance : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    Ignore browser;

    // The same path that defaultPath gives when XDG_RUNTIME_DIR is this folder.
    QString socketPath() const { return dir.filePath(QStringLiteral("velko-ai.instance")); }

    // Runs a helper program from `cwd` and returns its exit code, serving the event loop
    // meanwhile so this process's instance can answer.
    static int run(const QString &helper, const QStringList &args, const QString &cwd)
    {
        QProcess process;
        process.setWorkingDirectory(cwd);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(QCoreApplication::applicationDirPath() + u'/' + helper, args);
        if (!process.waitForStarted(5000))
            return -1;
        QDeadlineTimer deadline(10000);
        // Polls with qWait instead of blocking in waitForFinished so that the instance in this
        // process keeps serving its socket; a blocked loop would leave the helper's hand-off
        // unanswered.
        while (process.state() != QProcess::NotRunning && !deadline.hasExpired())
            QTest::qWait(10);
        // A crash gives -1, as does a helper that has not started within 5 seconds.
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    // A later instance of this user.
    static int later(const QString &socket, const QStringList &args, const QString &cwd)
    {
        // Points the client at the given socket with --socket, ahead of the launch arguments.
        return run(QStringLiteral("instance_client"), QStringList {"--socket", socket} + args, cwd);
    }

    // A folder that another user can pass through (but not list) to reach what is inside.
    static bool reachableByOthers(const QTemporaryDir &base)
    {
        return QFile::setPermissions(base.path(), ownerOnly | QFile::ExeGroup | QFile::ExeOther);
    }

    // Opens a session whose start page goes to Ignore, for the scheme, and stores the session's
    // result in out once it ends; out stays empty while the session waits.
    static QCoro::Task<> wait(WebAuthSession &session, std::optional<WebAuthSession::Result> &out)
    {
        out = co_await session.open(QUrl(QStringLiteral("http://127.0.0.1:9/")),
                                    QStringLiteral("vuvuvuv"));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // From here on, opening any http URL calls Ignore::openUrl.
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser, "openUrl");
    }
    void cleanupTestCase() { QDesktopServices::unsetUrlHandler(QStringLiteral("http")); }

    void defaultPath_data()
    {
        QTest::addColumn<QByteArray>("runtimeDir");
        QTest::addColumn<QString>("expected");
        // Fallback: a folder named after this user's effective uid under TMPDIR, so users sharing
        // the temporary directory get separate folders.
        const QString shared =
            dir.filePath(QStringLiteral("tmp/velko-ai-%1/velko-ai.instance").arg(::geteuid()));
        QTest::newRow("runtime directory") << dir.path().toUtf8() << socketPath();
        QTest::newRow("none: a folder of this user's in the temporary directory")
            << QByteArray() << shared;
        // A runtime directory that does not exist is treated as if none were set.
        QTest::newRow("runtime directory missing") << dir.filePath("gone").toUtf8() << shared;
    }
    void defaultPath()
    {
        QFETCH(QByteArray, runtimeDir);
        QFETCH(QString, expected);
        // Kept so the guard can put back the old TMPDIR, or unset it if there was none.
        const QByteArray oldTmp = qgetenv("TMPDIR");
        const auto restore = qScopeGuard([&oldTmp] {
            if (oldTmp.isNull())
                qunsetenv("TMPDIR");
            else
                qputenv("TMPDIR", oldTmp);
        });
        QVERIFY(QDir().mkpath(dir.filePath("tmp")));
        qputenv("TMPDIR", dir.filePath("tmp").toUtf8());
        if (runtimeDir.isNull())
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", runtimeDir);
        QCOMPARE(SingleInstance::defaultPath(), expected);
    }

    // The folder that holds the socket is this user's alone, or the socket is not made there.
    void socketFolder_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("listens");
        QTest::addColumn<QString>("logged");
        // Each row gives what stands at the folder path beforehand, whether claim ends up
        // listening, and the log line expected when it does not, with %1 as the folder.
        QTest::newRow("missing: made owner-only") << "missing" << true << QString();
        QTest::newRow("ours but open to others: tightened") << "open" << true << QString();
        QTest::newRow("symbolic link to a folder of ours")
            << "link" << false << "single instance: %1 is a symbolic link, not a folder";
        QTest::newRow("a file") << "file" << false << "single instance: %1 is not a folder";
        QTest::newRow("another user's")
            << "foreign" << false << "single instance: %1 belongs to user 65534";
    }
    void socketFolder()
    {
        QFETCH(QString, folder);
        QFETCH(bool, listens);
        QFETCH(QString, logged);
        QTemporaryDir base;
        const QString path = base.filePath(QStringLiteral("instance"));
        const QString elsewhere = base.filePath(QStringLiteral("elsewhere"));
        // The open row makes a folder with mode 0777, which the check below expects tightened to
        // 0700.
        if (folder == "open") {
            QVERIFY(QDir().mkdir(path));
            QVERIFY(QFile::setPermissions(path, openToAll));
        } else if (folder == "link") {
            // The link's target is a proper owner-only folder, so refusal can only rest on the
            // path being a link.
            QVERIFY(QDir().mkdir(elsewhere, ownerOnly));
            QVERIFY(QFile::link(elsewhere, path));
        } else if (folder == "file") {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (folder == "foreign") {
            if (::geteuid() != 0)
                QSKIP("handing a folder to another user needs root");
            QVERIFY(QDir().mkdir(path, ownerOnly));
            // Gives the folder to uid 65534 so that its owner differs from this process's.
            QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        }

        SingleInstance instance(path + QStringLiteral("/velko-ai.instance"));
        // claim returns true in every row, listening or not: a refused folder leaves the instance
        // running without a socket.
        QVERIFY(instance.claim({}));
        QCOMPARE(instance.isListening(), listens);
        if (listens) {
            QVERIFY(S_ISDIR(modeOf(path)));
            QCOMPARE(modeOf(path) & 07777, mode_t(0700));
        } else {
            QCOMPARE(AppLogTail::lastLine(), logged.arg(path));
            // For the link row, no socket may have been created in the link's target.
            QVERIFY(!QFileInfo::exists(elsewhere + QStringLiteral("/velko-ai.instance")));
        }
    }

    // Even where another user can reach the socket, their hand-off is dropped unread.
    void handOffFromAnotherUserIsDropped()
    {
        if (::geteuid() != 0)
            QSKIP("acting as another user needs root");
        QTemporaryDir base;
        QVERIFY(reachableByOthers(base));
        const QString folder = base.filePath(QStringLiteral("instance"));
        const QString path = folder + QStringLiteral("/velko-ai.instance");
        QVERIFY(QDir().mkdir(folder, ownerOnly));
        SingleInstance first(path);
        QVERIFY(first.claim({}));
        // Opened only after claim, so the socket exists and user 65534 can reach it; refusal must
        // then come from checking the peer's user, not from file modes.
        QVERIFY(QFile::setPermissions(folder, openToAll));
        QVERIFY(QFile::setPermissions(path, openToAll));
        QSignalSpy opened(&first, &SingleInstance::filesOpened);
        QSignalSpy activated(&first, &SingleInstance::activated);

        // foreign_peer exits with 1 here, and the log names the refused user.
        QCOMPARE(run(QStringLiteral("foreign_peer"), {"send", path, R"(["/x/y.json"])"}, "/"), 1);
        QCOMPARE(AppLogTail::lastLine(), "single instance: refused a hand-off from user 65534");
        QCOMPARE(activated.size(), 0);
        QCOMPARE(opened.size(), 0);
        // This user's own hand-offs still arrive.
        QCOMPARE(later(path, {"/x/y.json"}, dir.path()), 0);
        QTRY_COMPARE(opened.size(), 1);
    }

    // Another user's socket where ours belongs (left from when our folder was open to others)
    // gets no arguments: this instance takes its place.
    void socketOfAnotherUserGetsNoArguments()
    {
        if (::geteuid() != 0)
            QSKIP("acting as another user needs root");
        QTemporaryDir base;
        QVERIFY(reachableByOthers(base));
        const QString folder = base.filePath(QStringLiteral("instance"));
        const QString path = folder + QStringLiteral("/velko-ai.instance");
        // The folder is left open to others so that another user's socket can be placed in it.
        QVERIFY(QDir().mkdir(folder));
        QVERIFY(QFile::setPermissions(folder, openToAll));
        QProcess other;
        other.start(QCoreApplication::applicationDirPath() + QStringLiteral("/foreign_peer"),
                    {"serve", path});
        const auto stop = qScopeGuard([&other] {
            other.kill();
            other.waitForFinished(5000);
        });
        // foreign_peer prints listening once it serves the path, so the claim below meets a live
        // foreign server.
        QVERIFY(other.waitForReadyRead(5000));
        QCOMPARE(other.readLine(), QByteArray("listening\n"));

        SingleInstance second(path);
        // Arguments given to claim are the ones a hand-off would carry; here the foreign server
        // must receive none, which its empty output checks at the end.
        QVERIFY(second.claim({"vuvuvuv://auth?state=s&code=c", "/x/y.json"}));
        QVERIFY(second.isListening());
        QCOMPARE(AppLogTail::lastLine(),
                 "single instance: " + path + " is served by user 65534, not by this user");
        // Taking the path over also tightens the folder to 0700.
        QCOMPARE(modeOf(folder) & 07777, mode_t(0700));
        QSignalSpy activated(&second, &SingleInstance::activated);
        // A later launch without arguments reaches this instance, which shows it now serves the
        // path.
        QCOMPARE(later(path, {}, dir.path()), 0);
        QTRY_COMPARE(activated.size(), 1);
        other.kill();
        QVERIFY(other.waitForFinished(5000));
        // Nothing printed after listening, so the foreign server reported none of claim's
        // arguments.
        QCOMPARE(other.readAllStandardOutput(), QByteArray());
    }

    void handOff_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("callback");
        // The later instance runs from dir/elsewhere; relative arguments resolve against it, so
        // ../my recording becomes my recording directly in dir.
        const QString cwd = dir.filePath(QStringLiteral("elsewhere"));
        const QString back = QStringLiteral("vuvuvuv://auth?state=s&code=c");
        QTest::newRow("nothing") << QStringList() << QStringList() << QString();
        QTest::newRow("relative file")
            << QStringList {"flow.json"} << QStringList {cwd + "/flow.json"} << QString();
        // A file URL is percent-decoded: a%20b.json arrives as /tmp/a b.json.
        QTest::newRow("file URL and path with spaces")
            << QStringList {"file:///tmp/a%20b.json", "../my recording"}
            << QStringList {"/tmp/a b.json", dir.filePath("my recording")} << QString();
        QTest::newRow("callback") << QStringList {back} << QStringList() << back;
        // An option is skipped; the callback link goes to the waiting session and only the file
        // reaches filesOpened.
        QTest::newRow("option ignored, callback and file")
            << QStringList {"--minimized", back, "/x/y.json"} << QStringList {"/x/y.json"} << back;
    }
    void handOff()
    {
        QFETCH(QStringList, args);
        QFETCH(QStringList, files);
        QFETCH(QString, callback);
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("elsewhere"))));
        SingleInstance first(socketPath());
        QVERIFY(first.claim({}));
        QVERIFY(first.isListening());
        QSignalSpy opened(&first, &SingleInstance::filesOpened);
        QSignalSpy activated(&first, &SingleInstance::activated);
        WebAuthSession session;
        std::optional<WebAuthSession::Result> result;
        // Started before the hand-off so that a callback in args finds a session waiting; the task
        // is not awaited, and its result lands in result.
        wait(session, result);

        QCOMPARE(later(socketPath(), args, dir.filePath(QStringLiteral("elsewhere"))), 0);
        // Every hand-off in these rows, even one with no arguments, emits activated once.
        QTRY_COMPARE(activated.size(), 1);
        if (files.isEmpty()) {
            QCOMPARE(opened.size(), 0);
        } else {
            QCOMPARE(opened.size(), 1);
            QList<QUrl> expected;
            for (const QString &file : files)
                expected << QUrl::fromLocalFile(file);
            QCOMPARE(opened.at(0).at(0).value<QList<QUrl>>(), expected);
        }
        if (callback.isEmpty()) {
            QVERIFY(!result);
            // No callback came, so the session is cancelled to end its pending task before session
            // goes out of scope.
            session.cancel();
        } else {
            QVERIFY(result);
            QCOMPARE(int(result->end), int(WebAuthSession::End::Callback));
            QCOMPARE(result->url, QUrl(callback));
        }
    }

    void toggleRecordingHandOffOpensNothing()
    {
        SingleInstance first(socketPath());
        QVERIFY(first.claim({}));
        QSignalSpy toggled(&first, &SingleInstance::toggleRecordingRequested);
        QSignalSpy opened(&first, &SingleInstance::filesOpened);
        QSignalSpy activated(&first, &SingleInstance::activated);

        // Each toggle emits toggleRecordingRequested once, and neither activated nor filesOpened.
        QCOMPARE(later(socketPath(), {"--toggle-recording"}, dir.path()), 0);
        QTRY_COMPARE(toggled.size(), 1);
        QCOMPARE(later(socketPath(), {"--toggle-recording"}, dir.path()), 0);
        QTRY_COMPARE(toggled.size(), 2);
        // Pressed while another application is in front: the main window stays closed.
        QCOMPARE(activated.size(), 0);
        QCOMPARE(opened.size(), 0);
    }

    void firstInstanceListensOwnerOnly()
    {
        // Before any instance serves the socket, a later launch exits with 3.
        QCOMPARE(later(socketPath(), {}, dir.path()), 3);
        SingleInstance first(socketPath());
        QVERIFY(first.claim({}));
        struct stat info;
        QCOMPARE(::stat(QFile::encodeName(socketPath()).constData(), &info), 0);
        QVERIFY(S_ISSOCK(info.st_mode));
        // The socket file itself is readable and writable by its owner only.
        QCOMPARE(info.st_mode & 07777, mode_t(0600));
    }

    // A socket file left by an instance that died is replaced, not taken for a running one.
    void staleSocketIsReplaced()
    {
        const QByteArray path = QFile::encodeName(socketPath());
        ::unlink(path.constData());
        // Binding and closing without listening leaves a socket file nobody accepts on, as an
        // instance that died would.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // qstrncpy always ends the copy with a null byte, cutting a path longer than sun_path.
        qstrncpy(address.sun_path, path.constData(), sizeof address.sun_path);
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ::close(fd);
        QVERIFY(QFileInfo::exists(socketPath()));

        SingleInstance first(socketPath());
        QVERIFY(first.claim({}));
        QVERIFY(first.isListening());
        QSignalSpy activated(&first, &SingleInstance::activated);
        QCOMPARE(later(socketPath(), {}, dir.path()), 0);
        QTRY_COMPARE(activated.size(), 1);
    }

    void malformedHandOffIsRefused_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("not JSON") << QByteArray("flow.json\n");
        QTest::newRow("an object") << QByteArray("{\"a\":1}\n");
        // 2 << 20 is 2,097,152 bytes with no newline: the instance must close the connection
        // although no line end ever arrives.
        QTest::newRow("too long without a line end") << QByteArray(2 << 20, 'x');
    }
    void malformedHandOffIsRefused()
    {
        QFETCH(QByteArray, message);
        SingleInstance first(socketPath());
        QVERIFY(first.claim({}));
        QSignalSpy opened(&first, &SingleInstance::filesOpened);
        QSignalSpy activated(&first, &SingleInstance::activated);
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        QVERIFY(socket.waitForConnected(2000));
        socket.write(message);
        // Each malformed message ends with the instance closing the connection, with no signal
        // emitted.
        QTRY_COMPARE(socket.state(), QLocalSocket::UnconnectedState);
        QCOMPARE(activated.size(), 0);
        QCOMPARE(opened.size(), 0);
        // The instance still takes well-formed hand-offs.
        QCOMPARE(later(socketPath(), {"/x/y.json"}, dir.path()), 0);
        QTRY_COMPARE(opened.size(), 1);
    }
};

QTEST_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
