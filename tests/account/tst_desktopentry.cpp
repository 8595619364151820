/*
 * Tests the installer of the user's desktop entry, with the XDG data and config homes pointed into
 * a temporary folder so that entries and handler choices land there. execLine checks how
 * LaunchCommand writes the executable into an Exec line, with APPIMAGE taking the place of the
 * test binary when set. installsOnceAndRegistersTheScheme checks a first install, its file mode
 * and its scheme registration, then that a user's own entry and chosen handler survive a second
 * install. keepsExecCurrent checks when a managed entry is rewritten, with which mode, whether by
 * a new file, and whether the MIME cache is rebuilt.
 */
#include "app/DesktopEntry.h"
#include "app/LaunchCommand.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

// The struct starts zeroed and the return value of stat is ignored, so a missing file reads as
// inode 0 and mode 0 instead of leftover bytes.
struct stat statOf(const QString &path)
{
    struct stat info = {};
    ::stat(QFile::encodeName(path).constData(), &info);
    return info;
}

} // namespace

class TestDesktopEntry : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    // Returns what xdg-mime prints as the scheme's default handler within 10 seconds, trimmed; an
    // empty string means no handler is set.
    static QString handler()
    {
        QProcess xdgMime;
        xdgMime.start(QStringLiteral("xdg-mime"), {"query", "default", "x-scheme-handler/vuvuvuv"});
        xdgMime.waitForFinished(10000);
        return QString::fromUtf8(xdgMime.readAllStandardOutput()).trimmed();
    }

    // The install task finishes asynchronously and its continuation sets the flag, so QTRY must
    // spin the event loop for up to 20 seconds.
    static void install()
    {
        bool done = false;
        QCoro::connect(DesktopEntry::install(), QCoreApplication::instance(),
                       [&done] { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 20000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // Set before any test calls userEntryPath, which installsOnceAndRegistersTheScheme expects
        // to resolve under this data home.
        qputenv("XDG_DATA_HOME", dir.filePath("data").toUtf8());
        qputenv("XDG_CONFIG_HOME", dir.filePath("config").toUtf8());
    }

    // What the desktop's entries run: the AppImage when there is one, each word quoted.
    void execLine_data()
    {
        QTest::addColumn<QByteArray>("appImage");
        QTest::addColumn<QString>("exec");
        const QString self = QCoreApplication::applicationFilePath();
        // With APPIMAGE empty, the running test binary itself is named, followed by the field
        // code.
        QTest::newRow("this executable") << QByteArray() << self + " %U";
        QTest::newRow("AppImage") << QByteArray("/opt/Velko.AppImage") << "/opt/Velko.AppImage %U";
        QTest::newRow("AppImage with a space")
            << QByteArray("/home/a b/Velko.AppImage") << R"("/home/a b/Velko.AppImage" %U)";
        // A literal percent is doubled so the desktop does not read it as the start of a field
        // code.
        QTest::newRow("percent sign") << QByteArray("/opt/100%/velko") << "/opt/100%%/velko %U";
        // Inside quotes, a double quote, dollar or backslash each gets a backslash, and the
        // entry's string escaping doubles every backslash again: a double quote becomes \\" and
        // one backslash becomes four.
        QTest::newRow("quote, dollar, backslash")
            << QByteArray(R"(/h/"x"$y\z/velko)") << R"("/h/\\"x\\"\\$y\\\\z/velko" %U)";
    }
    void execLine()
    {
        QFETCH(QByteArray, appImage);
        QFETCH(QString, exec);
        // The guard unsets APPIMAGE after each row, even a failing one, so later tests name the
        // test binary again.
        const auto restore = qScopeGuard([] { qunsetenv("APPIMAGE"); });
        qputenv("APPIMAGE", appImage);
        QCOMPARE(LaunchCommand::exec(LaunchCommand::executable(), {"%U"}), exec);
    }

    void installsOnceAndRegistersTheScheme()
    {
        const QString path = DesktopEntry::userEntryPath();
        QCOMPARE(path, dir.filePath("data/applications/velko-ai.desktop"));
        // This fresh data home has no handler yet, so the registration below can only come from
        // install.
        QCOMPARE(handler(), QString());
        install();
        QFile entry(path);
        QVERIFY(entry.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(entry.readAll());
        // APPIMAGE is unset here, so Exec names the test binary.
        QVERIFY(text.contains("\nExec=" + QCoreApplication::applicationFilePath() + " %U\n"));
        QVERIFY(text.contains("\nMimeType=x-scheme-handler/vuvuvuv;\n"));
        // Marked as this application's, so that it keeps the Exec line current.
        QVERIFY(text.contains("\nX-Velko-AI-Managed=true\n"));
        // Owner, group and others (0x0700 are the bits of the user who asks).
        QCOMPARE(entry.permissions() & 0x7077, QFile::ReadOwner | QFile::WriteOwner);
        entry.close();
        // Install also made its entry the scheme's default handler.
        QCOMPARE(handler(), QString("velko-ai.desktop"));

        // The user's own entry and choice of handler stand.
        QVERIFY(entry.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Without the managed marker the file counts as the user's, so the next install must leave
        // it as written.
        entry.write("[Desktop Entry]\nName=Mine\n");
        entry.close();
        QFile other(dir.filePath("data/applications/other.desktop"));
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.write("[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\n"
                    "MimeType=x-scheme-handler/vuvuvuv;\n");
        other.close();
        QProcess::execute(QStringLiteral("xdg-mime"),
                          {"default", "other.desktop", "x-scheme-handler/vuvuvuv"});
        // A second install must neither restore its own entry nor take the scheme back from the
        // user's chosen handler.
        install();
        QVERIFY(entry.open(QIODevice::ReadOnly));
        QCOMPARE(entry.readAll(), QByteArray("[Desktop Entry]\nName=Mine\n"));
        QCOMPARE(handler(), QString("other.desktop"));
    }

    // After a move, an update or a new AppImage mount, the entry this application wrote still
    // runs it: otherwise the browser's sign-in callback starts a missing program.
    void keepsExecCurrent_data()
    {
        QTest::addColumn<QByteArray>("appImage");
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<int>("modeBefore");
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<int>("modeAfter");
        // Each row gives APPIMAGE, the entry and its mode before install, and the expected entry
        // and mode after; a null after means the file must stay byte for byte.
        const QByteArray head = "[Desktop Entry]\nType=Application\nName=Velko AI\n";
        const QByteArray tail = "X-Velko-AI-Managed=true\nMimeType=x-scheme-handler/vuvuvuv;\n";
        const QByteArray edits = "NoDisplay=true\n\n[Desktop Action Quiet]\nName=Quiet\n"
                                 "Exec=/usr/local/bin/velko-quiet\n";
        const QByteArray moved = "Exec=/old/place/bin/velko %U\n";
        const QByteArray here = "Exec=@SELF@ %U\n";
        // Only the main group's Exec changes: NoDisplay and the Quiet action, whose own Exec line
        // is unrelated, are kept as they were.
        QTest::newRow("moved: Exec rewritten, the user's other edits kept")
            << QByteArray() << head + moved + tail + edits << 0600 << head + here + tail + edits
            << 0600;
        QTest::newRow("AppImage mounted elsewhere")
            << QByteArray("/home/u/Apps/Velko AI.AppImage")
            << head + "Exec=/tmp/.mount_VelkoQx1/usr/bin/velko %U\n" + tail << 0644
            << head + R"(Exec="/home/u/Apps/Velko AI.AppImage" %U)" + "\n" + tail << 0644;
        // Mode 0666 comes back as 0644: the rewrite removes write access for group and others but
        // keeps their read access.
        QTest::newRow("moved and writable by others: no longer")
            << QByteArray() << head + moved + tail << 0666 << head + here + tail << 0644;
        // A missing Exec is inserted directly after the group header, ahead of the existing keys.
        QTest::newRow("ours without Exec: added")
            << QByteArray() << head + tail << 0600
            << "[Desktop Entry]\n" + here + "Type=Application\nName=Velko AI\n" + tail << 0600;
        QTest::newRow("current: untouched")
            << QByteArray() << head + here + tail << 0600 << QByteArray() << 0600;
        // No managed marker, so even a stale Exec stays as it is.
        QTest::newRow("the user's own: untouched")
            << QByteArray() << head + moved + "MimeType=x-scheme-handler/vuvuvuv;\n"
            << 0600 << QByteArray() << 0600;
    }
    void keepsExecCurrent()
    {
        QFETCH(QByteArray, appImage);
        QFETCH(QByteArray, before);
        QFETCH(int, modeBefore);
        QFETCH(QByteArray, after);
        QFETCH(int, modeAfter);
        const QByteArray self = QFile::encodeName(QCoreApplication::applicationFilePath());
        // The rows cannot know the binary's path, so @SELF@ is swapped for it here in both texts.
        before.replace("@SELF@", self);
        after.replace("@SELF@", self);
        // A null after, made by QByteArray(), marks the rows where the file must not change; an
        // empty but non-null text would not.
        const bool rewritten = !after.isNull();
        const QString path = DesktopEntry::userEntryPath();
        const QString cache = QFileInfo(path).path() + "/mimeinfo.cache";
        QFile entry(path);
        QVERIFY(entry.open(QIODevice::WriteOnly | QIODevice::Truncate));
        entry.write(before);
        entry.close();
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(modeBefore)), 0);
        // Inode taken before install: a rewrite done by writing a new file and renaming it into
        // place gives a new inode, while an edit in place would keep the old one.
        const ino_t inode = statOf(path).st_ino;
        // Removing the cache first lets its reappearance show that install refreshed the desktop's
        // database.
        QFile::remove(cache);
        const auto restore = qScopeGuard([] { qunsetenv("APPIMAGE"); });
        qputenv("APPIMAGE", appImage);

        install();
        QVERIFY(entry.open(QIODevice::ReadOnly));
        QCOMPARE(entry.readAll(), rewritten ? after : before);
        QCOMPARE(int(statOf(path).st_mode & 07777), modeAfter);
        // Written anew in one step, or not at all.
        QCOMPARE(statOf(path).st_ino != inode, rewritten);
        // The desktop's database follows a rewrite.
        QCOMPARE(QFile::exists(cache), rewritten);
    }
};

QTEST_GUILESS_MAIN(TestDesktopEntry)
#include "tst_desktopentry.moc"
