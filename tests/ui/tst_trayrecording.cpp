#include "app/AppModel.h"
#include "app/RecordingControl.h"
#include "app/TrayPresenter.h"
#include "core/Paths.h"
#include "core/Settings.h"
#include "core/Supervisor.h"
#include "support/FakeDesktop.h"
#include "ui/CountdownPanel.h"
#include "ui/CountdownWindow.h"
#include "ui/HudPanel.h"
#include "ui/HudWindow.h"
#include "ui/TrayMenu.h"

#include <QAction>
#include <QDBusMessage>
#include <QDir>
#include <QDirIterator>
#include <QImage>
#include <QJsonDocument>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTest>

using namespace std::chrono_literals;

namespace {

QAction *item(const QMenu &menu, const QString &name)
{
    for (QAction *action : menu.actions()) {
        if (action->objectName() == name)
            return action;
    }
    return nullptr;
}

bool click(const QPoint &at)
{
    return QProcess::execute("xdotool",
                             {"mousemove", "--sync", QString::number(at.x()),
                              QString::number(at.y()), "click", "1"}) == 0;
}

QStringList files(const QString &dir, const QString &pattern)
{
    QStringList found;
    QDirIterator it(dir, {pattern}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next();
    return found;
}

// How far the pixels inside `place` (screen pixels) of a kept frame stray from the flat grey our
// windows are covered with. Frames are stored scaled down and as JPEG: the edges are left out.
int strayFromGrey(const QImage &frame, const QRect &place, const QSize &screen)
{
    const double scale = double(frame.width()) / screen.width();
    const QRect scaled(
        QPoint(qCeil(place.left() * scale) + 2, qCeil(place.top() * scale) + 2),
        QPoint(qFloor(place.right() * scale) - 2, qFloor(place.bottom() * scale) - 2));
    int worst = 0;
    for (int y = scaled.top(); y <= scaled.bottom(); ++y) {
        for (int x = scaled.left(); x <= scaled.right(); ++x) {
            const QRgb pixel = frame.pixel(x, y);
            for (const int channel : {qRed(pixel), qGreen(pixel), qBlue(pixel)})
                worst = std::max(worst, std::abs(channel - 128));
        }
    }
    return worst;
}

} // namespace

// The whole way a user goes: the tray menu's "Record a task" starts a recording through the
// reference pipeline, the countdown runs and the indicator counts; Stop on the indicator ends it
// and the review notification arrives. Neither window is in any kept frame, and clicks on them
// are not recorded.
class TestTrayRecording : public QObject
{
    Q_OBJECT

    QProcess m_tray;

private slots:
    void initTestCase()
    {
        m_tray.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request"});
        QVERIFY(m_tray.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(TrayPresenter::available(), 10000);
        // The desktop's accessibility switch, which recording needs.
        QDBusMessage enable = QDBusMessage::createMethodCall(
            "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set");
        enable << QString("org.a11y.Status") << QString("IsEnabled")
               << QVariant::fromValue(QDBusVariant(true));
        QDBusConnection::sessionBus().call(enable);
        qputenv("VELKO_STAGE_DELAY", "0.05");
        QCoreApplication::setOrganizationName("Velko AI");
        QCoreApplication::setApplicationName("Velko AI");
        QSettings().setValue(Settings::onboarded, true);
    }

    void cleanupTestCase()
    {
        m_tray.kill();
        m_tray.waitForFinished(3000);
    }

    void recordFromTheTrayMenu()
    {
        FakeNotificationServer notifications;
        QVERIFY(notifications.registered());
        AppModel::Options options;
        options.systemBus = QDBusConnection::sessionBus();
        AppModel model(options);
        auto hudWindow = std::make_unique<HudWindow>();
        auto countdownWindow = std::make_unique<CountdownWindow>();
        HudWindow &hud = *hudWindow;
        CountdownWindow &countdown = *countdownWindow;
        model.recording().setHud(std::move(hudWindow));
        model.recording().setCountdown(std::move(countdownWindow));
        TrayPresenter tray(model);
        tray.show();
        QTRY_VERIFY(tray.menu().icon()->isVisible());
        QTRY_VERIFY(!tray.menu().icon()->geometry().isEmpty());

        model.launch();
        QMenu &menu = *tray.menu().menu();
        QAction *record = item(menu, "record");
        QTRY_VERIFY_WITH_TIMEOUT(record->isEnabled(), 30000);
        QCOMPARE(item(menu, "status")->text(), QString("Idle"));
        QVERIFY(!tray.menu().showsRecording());

        record->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(hud.panel(), 10000);
        HudPanel *panel = hud.panel();
        QVERIFY(QTest::qWaitForWindowExposed(panel));
        const QRect hudPlace = panel->screenRect();
        QTRY_VERIFY(tray.menu().showsRecording());
        QVERIFY(countdown.panel());
        const QRect countdownPlace = countdown.panel()->screenRect();
        QCOMPARE(panel->timeText(), QString("Starting…"));
        QVERIFY(!panel->stopButton()->isEnabled());

        // The recorder reports its start: the clock runs.
        QTRY_VERIFY_WITH_TIMEOUT(panel->stopButton()->isEnabled(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(panel->timeText(), QString("0:02"), 4000);
        QCOMPARE(item(menu, "status")->text().left(12), QString("Recording — "));
        QTRY_VERIFY_WITH_TIMEOUT(!countdown.panel(), 4000);

        // A click on the desktop is part of the task; one on the indicator is not.
        QVERIFY(click(QPoint(400, 300)));
        QVERIFY(click(panel->mapToGlobal(QPoint(30, 22))));
        QTest::qWait(1500);
        QVERIFY(click(panel->mapToGlobal(panel->stopButton()->geometry().center())));
        QTRY_VERIFY_WITH_TIMEOUT(!hud.panel(), 10000);
        QTRY_VERIFY(!tray.menu().showsRecording());

        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(notifications.shown.cbegin(),
                                             notifications.shown.cend(),
                                             [](const ShownNotification &n) {
                                                 return n.title == "Workflow ready to review";
                                             }),
                                 30000);
        QTRY_COMPARE(item(menu, "status")->text(), QString("Ready to review"));

        const QSize screen = QGuiApplication::primaryScreen()->size();
        const QStringList frames = files(Paths::dataDir(), "*.jpg");
        QVERIFY(!frames.isEmpty());
        for (const QString &path : frames) {
            const QImage frame(path);
            QVERIFY2(!frame.isNull(), qPrintable(path));
            QVERIFY2(strayFromGrey(frame, hudPlace, screen) < 24, qPrintable(path));
            QVERIFY2(strayFromGrey(frame, countdownPlace, screen) < 24, qPrintable(path));
        }

        QList<QPoint> clicks;
        for (const QString &path : files(Paths::dataDir(), "*.clicks.jsonl")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            for (const QByteArray &line : file.readAll().split('\n')) {
                const QJsonObject click = QJsonDocument::fromJson(line).object();
                if (!click.isEmpty())
                    clicks << QPoint(click.value("x").toInt(), click.value("y").toInt());
            }
        }
        QCOMPARE(clicks, QList<QPoint> {QPoint(400, 300)});

        model.shutDown();
    }
};

QTEST_MAIN(TestTrayRecording)
#include "tst_trayrecording.moc"
