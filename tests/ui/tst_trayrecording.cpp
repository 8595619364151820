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
#include <QFileInfo>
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

// How far the pixels inside `place` (screen pixels) of a kept frame stray from their mean: our
// windows show text and a dot, what covers them or lies beneath them on this desktop is flat.
// Frames are stored scaled down and as JPEG: the edges are left out.
int strayFromFlat(const QImage &frame, const QRect &place, const QSize &screen)
{
    const double scale = double(frame.width()) / screen.width();
    const QRect scaled(
        QPoint(qCeil(place.left() * scale) + 4, qCeil(place.top() * scale) + 4),
        QPoint(qFloor(place.right() * scale) - 4, qFloor(place.bottom() * scale) - 4));
    QList<QRgb> pixels;
    for (int y = scaled.top(); y <= scaled.bottom(); ++y) {
        for (int x = scaled.left(); x <= scaled.right(); ++x)
            pixels << frame.pixel(x, y);
    }
    if (pixels.isEmpty())
        return 0;
    const auto mean = [&](int (*channel)(QRgb)) {
        qint64 sum = 0;
        for (const QRgb pixel : std::as_const(pixels))
            sum += channel(pixel);
        return int(sum / pixels.size());
    };
    const int red = mean(qRed), green = mean(qGreen), blue = mean(qBlue);
    int worst = 0;
    for (const QRgb pixel : std::as_const(pixels))
        worst = std::max({worst, std::abs(qRed(pixel) - red), std::abs(qGreen(pixel) - green),
                          std::abs(qBlue(pixel) - blue)});
    return worst;
}

} // namespace

// The whole way a user goes: the tray menu's "Record a task" starts a recording through the
// reference pipeline and the indicator counts; Stop on the indicator ends it and the review
// notification arrives. Neither window is in any kept frame, and clicks on them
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

        // The pointer, which frames show, away from where our windows will be.
        QVERIFY(QProcess::execute("xdotool", {"mousemove", "--sync", "5", "1000"}) == 0);
        const qint64 hudFrom = QDateTime::currentMSecsSinceEpoch();
        record->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(hud.panel(), 10000);
        HudPanel *panel = hud.panel();
        QVERIFY(QTest::qWaitForWindowExposed(panel));
        const QRect hudPlace = panel->screenRect();
        QTRY_VERIFY(tray.menu().showsRecording());

        // The recorder reports its start: the clock runs.
        QTRY_VERIFY_WITH_TIMEOUT(panel->stopButton()->isEnabled(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(panel->timeText(), QString("0:02"), 4000);
        QCOMPARE(item(menu, "status")->text().left(12), QString("Recording — "));

        // The reference pipeline's recorder starts within one turn of the event loop, before the
        // countdown's turn comes: it is shown here as a slower start would show it.
        const qint64 countdownFrom = QDateTime::currentMSecsSinceEpoch();
        countdown.run();
        QVERIFY(QTest::qWaitForWindowExposed(countdown.panel()));
        const QRect countdownPlace = countdown.panel()->screenRect();
        QTest::qWait(300);

        // A click on the desktop is part of the task; one on the indicator is not.
        QVERIFY(click(QPoint(400, 300)));
        QVERIFY(click(panel->screenRect().topLeft() + QPoint(30, 22)));
        QTRY_VERIFY_WITH_TIMEOUT(!countdown.panel(), 4000);
        const qint64 countdownTo = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(click(panel->screenRect().topLeft() + panel->stopButton()->geometry().center()));
        QTRY_VERIFY2_WITH_TIMEOUT(!hud.panel(),
                                  qPrintable(model.client().phase() + " " +
                                             model.recording().lastCommandError().value_or("-")),
                                  10000);
        const qint64 hudTo = QDateTime::currentMSecsSinceEpoch();
        QTRY_VERIFY(!tray.menu().showsRecording());

        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(notifications.shown.cbegin(),
                                             notifications.shown.cend(),
                                             [](const ShownNotification &n) {
                                                 return n.title == "Workflow ready to review";
                                             }),
                                 30000);
        QTRY_COMPARE(item(menu, "status")->text(), QString("Ready to review"));

        const QSize screen = QGuiApplication::primaryScreen()->size();
        // Each frame is named by the moment it was kept, in milliseconds.
        int whileShown = 0;
        for (const QString &path : files(Paths::dataDir(), "*.jpg")) {
            const QImage frame(path);
            QVERIFY2(!frame.isNull(), qPrintable(path));
            const qint64 kept = QFileInfo(path).baseName().toLongLong();
            if (kept >= hudFrom && kept <= hudTo) {
                ++whileShown;
                QVERIFY2(strayFromFlat(frame, hudPlace, screen) < 24, qPrintable(path));
            }
            if (kept >= countdownFrom && kept <= countdownTo) {
                ++whileShown;
                QVERIFY2(strayFromFlat(frame, countdownPlace, screen) < 24, qPrintable(path));
            }
        }
        // At least the first frame with the indicator and the click's with the countdown.
        QVERIFY(whileShown >= 2);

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
