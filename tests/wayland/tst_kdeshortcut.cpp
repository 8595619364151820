#include "platform/GlobalShortcut.h"
#include "support/TestPaths.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTest>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <utility>

namespace {

// Evdev codes of the keys pressed here.
constexpr int keyCtrl = 29;
constexpr int keyAlt = 56;
constexpr int keySuper = 125;
constexpr int keyR = 19;
constexpr int keyT = 20;
constexpr int keyPeriod = 52;

constexpr Qt::KeyboardModifiers recordModifiers =
    Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
const ShortcutPurpose recordPurpose {QStringLiteral("toggle-recording"),
                                     QStringLiteral("Start or stop recording a task")};

QDBusMessage globalAccel(const QString &method)
{
    return QDBusMessage::createMethodCall(QStringLiteral("org.kde.kglobalaccel"),
                                          QStringLiteral("/kglobalaccel"),
                                          QStringLiteral("org.kde.KGlobalAccel"), method);
}

// What the desktop's global shortcuts run for `keys`: [component, action, ...], empty for
// nothing.
QStringList actionFor(QKeyCombination keys)
{
    QDBusMessage message = globalAccel(QStringLiteral("action"));
    message << keys.toCombined();
    const QDBusReply<QStringList> reply = QDBusConnection::sessionBus().call(message);
    return reply.isValid() ? reply.value() : QStringList();
}

// Presses the keys in order, then releases them in reverse, as a keyboard would.
bool typeKeys(std::initializer_list<int> codes)
{
    QStringList arguments {TestPaths::source(QStringLiteral("tests/wayland/kwin_fake_keys.py")),
                           QStringLiteral("press")};
    for (const int code : codes)
        arguments << QString::number(code);
    arguments << QStringLiteral("release");
    for (auto code = std::rbegin(codes); code != std::rend(codes); ++code)
        arguments << QString::number(*code);
    QProcess keys;
    keys.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    keys.start(QStringLiteral("/usr/bin/python3"), arguments);
    return keys.waitForFinished(5000) && keys.exitStatus() == QProcess::NormalExit &&
        keys.exitCode() == 0;
}

} // namespace

// The record shortcut on a KDE Plasma desktop (scripts/headless-kde): bound through the real
// desktop portal and its KDE backend, pressed through KWin as a keyboard would press it.
class TestKdeShortcut : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsSet("VELKO_KDE_UNAVAILABLE"))
            QSKIP(qPrintable("no KDE desktop to test on: " +
                             qEnvironmentVariable("VELKO_KDE_UNAVAILABLE")));
        QVERIFY2(qEnvironmentVariableIsSet("VELKO_KDE_TMP"), "run under scripts/headless-kde");
    }

    void runsOncePerPressAndReleasesWithTheShortcut()
    {
        int pressed = 0;
        std::unique_ptr<GlobalShortcut> shortcut = GlobalShortcut::create(
            Qt::Key_R, recordModifiers, recordPurpose, [&pressed] { ++pressed; });
        QVERIFY(shortcut);
        QTRY_COMPARE_WITH_TIMEOUT(actionFor(QKeyCombination(recordModifiers, Qt::Key_R)).value(1),
                                  recordPurpose.id, 5000);

        // A press and its release run the handler once.
        QVERIFY(typeKeys({keyCtrl, keyAlt, keySuper, keyR}));
        QTRY_COMPARE(pressed, 1);
        QVERIFY(typeKeys({keyCtrl, keyAlt, keySuper, keyR}));
        QTRY_COMPARE(pressed, 2);
        // Part of the combination is not the shortcut.
        QVERIFY(typeKeys({keyCtrl, keyAlt, keyR}));
        QTest::qWait(300);
        QCOMPARE(pressed, 2);

        // Released: the keys reach nothing of ours any more.
        shortcut.reset();
        QTest::qWait(300);
        QVERIFY(typeKeys({keyCtrl, keyAlt, keySuper, keyR}));
        QTest::qWait(300);
        QCOMPARE(pressed, 2);
    }

    // The recording indicator takes its stop key each time it shows and lets it go as it hides;
    // the key must work at every showing, not only the first.
    void bindsAgainOnceReleased()
    {
        const ShortcutPurpose stopPurpose {QStringLiteral("stop-recording"),
                                           QStringLiteral("Stop the recording")};
        for (int showing = 1; showing <= 3; ++showing) {
            int pressed = 0;
            auto shortcut = GlobalShortcut::create(Qt::Key_Period, Qt::ControlModifier, stopPurpose,
                                                   [&pressed] { ++pressed; });
            QVERIFY(shortcut);
            // Nothing tells when a session is bound: the keys are pressed until a press comes.
            QDeadlineTimer deadline(5000);
            while (pressed == 0 && !deadline.hasExpired()) {
                QVERIFY(typeKeys({keyCtrl, keyPeriod}));
                QTest::qWait(200);
            }
            QVERIFY2(pressed > 0, qPrintable(QStringLiteral("showing %1").arg(showing)));
        }
    }

    // The user may give the shortcut other keys in the desktop's settings; the application's
    // next start keeps them.
    void keepsTheKeysChosenInTheDesktopSettings()
    {
        const QKeyCombination record(recordModifiers, Qt::Key_R);
        const QKeyCombination chosen(recordModifiers, Qt::Key_T);
        QCOMPARE(run(QStringLiteral("--bind")), 0);
        const QStringList action = actionFor(record);
        QCOMPARE(action.value(1), recordPurpose.id);
        // What the settings do: give the action other keys.
        QDBusMessage change = globalAccel(QStringLiteral("setForeignShortcut"));
        change << QStringList(action.mid(0, 4))
               << QVariant::fromValue(QList<int> {chosen.toCombined()});
        const QDBusMessage reply = QDBusConnection::sessionBus().call(change);
        QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));

        // Counts presses of the chosen keys, then of the suggested ones.
        QCOMPARE(run(QStringLiteral("--count-chosen-then-suggested")), 10);
    }

private:
    // This test in a process of its own, as the application would start again.
    static int run(const QString &step)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(QCoreApplication::applicationFilePath(), {step});
        if (!process.waitForFinished(15000) || process.exitStatus() != QProcess::NormalExit)
            return -1;
        return process.exitCode();
    }
};

// The steps run in a process of their own: binds the record shortcut and returns once the
// desktop runs it for its keys (0), or counts presses of the chosen keys, then of the suggested
// ones (tens and ones).
int runStep(const QString &step)
{
    int pressed = 0;
    auto shortcut = GlobalShortcut::create(Qt::Key_R, recordModifiers, recordPurpose,
                                           [&pressed] { ++pressed; });
    if (!shortcut)
        return 100;
    const auto waitFor = [](const std::function<bool()> &done, int milliseconds) {
        QDeadlineTimer deadline(milliseconds);
        while (!done() && !deadline.hasExpired())
            QTest::qWait(20);
        return done();
    };
    if (step == QLatin1String("--bind")) {
        const QKeyCombination record(recordModifiers, Qt::Key_R);
        return waitFor([&] { return actionFor(record).value(1) == recordPurpose.id; }, 5000) ? 0
                                                                                             : 101;
    }
    // Nothing tells when a session is bound: the keys are pressed until the first press comes.
    for (int attempt = 0; attempt < 10 && pressed == 0; ++attempt) {
        if (!typeKeys({keyCtrl, keyAlt, keySuper, keyT}))
            return 102;
        waitFor([&] { return pressed > 0; }, 300);
    }
    const int chosen = std::exchange(pressed, 0);
    if (!typeKeys({keyCtrl, keyAlt, keySuper, keyR}))
        return 102;
    QTest::qWait(300);
    return chosen * 10 + pressed;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 2 && QString::fromLocal8Bit(argv[1]).startsWith(QLatin1String("--")))
        return runStep(QString::fromLocal8Bit(argv[1]));
    TestKdeShortcut test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_kdeshortcut.moc"
