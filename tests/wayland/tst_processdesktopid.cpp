/*
 * Checks ProcessDesktopId's two ways of finding the desktop entry a process came from: fromCgroup
 * reads the text of a cgroup file, and fromEnvironment reads a NUL-separated environment block for
 * a given process id. Both are table-driven. Each _data slot adds rows of input and expected id,
 * with an empty QString meaning no answer. The matching slot compares the optional result, with
 * nullopt turned into an empty string, against the row.
 */
#include "platform/linux/ProcessDesktopId.h"

#include <QTest>

namespace {

// An environment as /proc/PID/environ holds it.
QByteArray environFile(std::initializer_list<const char *> variables)
{
    // Each variable gets its own trailing NUL, so the block ends in one, as /proc/PID/environ
    // does.
    QByteArray all;
    for (const char *variable : variables)
        all += QByteArray(variable) + '\0';
    return all;
}

// Every environment row reuses this entry; the rows differ only in the PID variable beside it.
const char *const launched = "GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/gimp.desktop";

} // namespace

// Which desktop entry a process was started from, as its launcher left it.
class TestProcessDesktopId : public QObject
{
    Q_OBJECT

private slots:
    void cgroup_data()
    {
        QTest::addColumn<QByteArray>("cgroup");
        QTest::addColumn<QString>("id");
        // The unified-hierarchy prefix of a user's application slice; each row appends one unit
        // name and the newline that ends the file.
        const QByteArray slice = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/";
        // The launcher word after "app-" and the trailing "-4242" are dropped, and the escaped
        // dash is restored inside "firefox-esr".
        QTest::newRow("scope of a launcher, escaped dash")
            << slice + "app-gnome-firefox\\x2desr-4242.scope\n"
            << "firefox-esr";
        QTest::newRow("scope without a launcher") << slice + "app-org.gnome.gedit-77.scope\n"
                                                  << "org.gnome.gedit";
        QTest::newRow("service with an instance")
            << slice + "app-gnome-org.gnome.Terminal@3.service\n"
            << "org.gnome.Terminal";
        QTest::newRow("service") << slice + "app-org.kde.konsole.service\n"
                                 << "org.kde.konsole";
        QTest::newRow("flatpak") << slice + "app-flatpak-org.mozilla.firefox-991.scope\n"
                                 << "org.mozilla.firefox";
        QTest::newRow("id with .desktop") << slice + "app-kde-org.kde.kate.desktop-5.scope\n"
                                          << "org.kde.kate";
        // Only the "0::" line is read; the cgroup v1 lines before it must be passed over.
        QTest::newRow("v1 lines before the unified one")
            << "12:pids:/x\n1:name=systemd:/y\n" + slice + "app-gnome-gimp-1.scope\n"
            << "gimp";
        QTest::newRow("not an application's unit")
            << QByteArray("0::/user.slice/user-1000.slice/session-2.scope\n") << QString();
        QTest::newRow("the applications' slice itself") << slice + "\n" << QString();
        QTest::newRow("scope with nothing but its suffix") << slice + "app-42.scope\n" << QString();
        // What this escape stands for leaves no valid desktop id, so the row expects none.
        QTest::newRow("id that is no desktop id") << slice + "app-gnome-a\\x2fb-1.scope\n"
                                                  << QString();
        // Inside a container the unified line names only the root, so there is no unit to read.
        QTest::newRow("inside a container") << QByteArray("0::/\n") << QString();
        QTest::newRow("empty") << QByteArray() << QString();
    }

    void cgroup()
    {
        QFETCH(QByteArray, cgroup);
        QFETCH(QString, id);
        QCOMPARE(ProcessDesktopId::fromCgroup(cgroup).value_or(QString()), id);
    }

    void environment_data()
    {
        QTest::addColumn<QByteArray>("variables");
        QTest::addColumn<QString>("id");
        // Only this row's PID variable matches the 100 that environment() passes, so only this row
        // yields the file's base name without ".desktop".
        QTest::newRow("the launched process")
            << environFile({"HOME=/root", launched, "GIO_LAUNCHED_DESKTOP_FILE_PID=100"}) << "gimp";
        // A terminal's shell and what it starts inherit the terminal's entry.
        QTest::newRow("a child that inherited it")
            << environFile({launched, "GIO_LAUNCHED_DESKTOP_FILE_PID=99"}) << QString();
        // Without the PID variable the entry can't be tied to this process, so no id is given.
        QTest::newRow("no process named") << environFile({launched}) << QString();
        QTest::newRow("not a desktop file")
            << environFile(
                   {"GIO_LAUNCHED_DESKTOP_FILE=/usr/bin/gimp", "GIO_LAUNCHED_DESKTOP_FILE_PID=100"})
            << QString();
        QTest::newRow("nothing") << environFile({"PATH=/usr/bin"}) << QString();
    }

    void environment()
    {
        QFETCH(QByteArray, variables);
        QFETCH(QString, id);
        // The process id is 100 for every row; only the environment block changes between rows.
        QCOMPARE(ProcessDesktopId::fromEnvironment(variables, 100).value_or(QString()), id);
    }
};

QTEST_GUILESS_MAIN(TestProcessDesktopId)
#include "tst_processdesktopid.moc"
