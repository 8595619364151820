/*
 * Qt test of Permission: the names, order and required flags of every permission, case-exact
 * parsing of raw names, which desktop settings entry each permission opens, and how input
 * monitoring behaves in a Wayland session. The settings test builds a temporary XDG data tree and
 * points the XDG variables at it before asking for the URL, so the environment must be set before
 * settingsURL() is called. The Wayland test sets WAYLAND_DISPLAY first, then compares the reported
 * state with what this machine actually allows.
 */
#include "core/Permission.h"
#include "platform/linux/wayland/EvdevClickListener.h"
#include "support/ScopedVariable.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestPermission : public QObject
{
    Q_OBJECT

private slots:
    void cases()
    {
        QStringList raw;
        QList<bool> required;
        // Values are collected in Permission::all() order, so the comparisons below also pin that
        // order.
        for (Permission permission : Permission::all()) {
            raw << permission.rawValue();
            required << permission.required();
        }
        QCOMPARE(
            raw,
            (QStringList {"screen", "accessibility", "inputMonitoring", "microphone", "speech"}));
        QCOMPARE(required, (QList<bool> {true, true, false, false, false}));
    }

    void fromRaw_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<int>("kind");
        QTest::newRow("screen") << "screen" << int(Permission::Screen);
        QTest::newRow("inputMonitoring") << "inputMonitoring" << int(Permission::InputMonitoring);
        // -1 means no match; matching is case-sensitive, so "Screen" and "inputmonitoring" both
        // fail.
        QTest::newRow("letter case differs") << "Screen" << -1;
        QTest::newRow("lower-case input") << "inputmonitoring" << -1;
        QTest::newRow("empty") << "" << -1;
    }
    void fromRaw()
    {
        QFETCH(QString, raw);
        QFETCH(int, kind);
        const std::optional<Permission> permission = Permission::fromRaw(raw);
        // A missing result is mapped to -1 so it can be compared with the kind column.
        QCOMPARE(permission ? int(permission->kind()) : -1, kind);
    }

    void settingsAreTheDesktopsPanels_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<QString>("opened");
        QTest::newRow("display panel")
            << int(Permission::Screen) << QStringList {"gnome-display-panel.desktop"}
            << "gnome-display-panel.desktop";
        // Both files exist, yet gnome-sound-panel is expected, so the choice follows Permission's
        // own preference and not the order of this list.
        QTest::newRow("first installed wins")
            << int(Permission::Microphone)
            << QStringList {"pavucontrol.desktop", "gnome-sound-panel.desktop"}
            << "gnome-sound-panel.desktop";
        QTest::newRow("none installed")
            << int(Permission::Accessibility) << QStringList {} << QString();
        // Speech opens no panel even when another permission's panel is installed.
        QTest::newRow("speech has none")
            << int(Permission::Speech) << QStringList {"gnome-display-panel.desktop"} << QString();
    }
    void settingsAreTheDesktopsPanels()
    {
        QFETCH(int, kind);
        QFETCH(QStringList, installed);
        QFETCH(QString, opened);
        QTemporaryDir data;
        // The entries are written empty; only their presence under applications/ is relied on.
        QVERIFY(QDir(data.path()).mkpath("applications"));
        for (const QString &name : installed) {
            QFile entry(data.filePath("applications/" + name));
            QVERIFY(entry.open(QIODevice::WriteOnly));
        }
        // XDG_DATA_HOME points at a "home" folder that is never created, so only the temporary
        // tree can supply entries.
        qputenv("XDG_DATA_HOME", data.filePath("home").toUtf8());
        qputenv("XDG_DATA_DIRS", data.path().toUtf8());
        const std::optional<QUrl> url = Permission(Permission::Kind(kind)).settingsURL();
        // The expected value is the entry's full path inside the temporary tree, or empty when no
        // URL is expected.
        QCOMPARE(url ? url->toLocalFile() : QString(),
                 opened.isEmpty() ? QString() : data.filePath("applications/" + opened));
    }
    // In a Wayland session clicks are read from the pointer devices: the permission is what this
    // user can open there, and asking for it says how to get it.
    void inputMonitoringOnWayland()
    {
        const ScopedVariable wayland("WAYLAND_DISPLAY");
        wayland.set("wayland-velko-test");
        const Permission input = Permission::InputMonitoring;
        // The expected state depends on the machine: Granted when a pointer device is readable,
        // NotAsked otherwise.
        const bool readable = EvdevClickListener::pointerReadable();
        QCOMPARE(input.state(),
                 readable ? Permission::State::Granted : Permission::State::NotAsked);
        // The request message is checked only when the pointer devices can't be read.
        if (readable)
            QSKIP("this machine lets the user read a pointer device");
        const std::optional<QString> message = input.request();
        QVERIFY(message);
        QVERIFY2(message->contains("sudo usermod -aG input $USER, then log out and back in"),
                 qPrintable(*message));
    }
};

QTEST_APPLESS_MAIN(TestPermission)
#include "tst_permission.moc"
