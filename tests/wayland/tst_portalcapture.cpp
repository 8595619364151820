#include "capture/HostControl.h"
#include "core/Permission.h"
#include "platform/ScreenSource.h"
#include "platform/linux/wayland/EvdevClickListener.h"
#include "platform/linux/wayland/PortalScreenSource.h"
#include "support/ControlClient.h"
#include "support/TestPaths.h"
#include "wayland/MutterPointer.h"

#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QJsonDocument>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

namespace {

const QString token = QString(64, 'w');
const QString secret = QStringLiteral("sk-proj-Zq7xR2mK9pLw4vT8nB3yH6cJ");

// The harness's desktop: its output chooser's answer and how often it was shown.
QString harnessFile(const QString &name)
{
    return QDir(qEnvironmentVariable("VELKO_WAYLAND_TMP")).filePath(name);
}

void answerChooser(const QString &answer)
{
    QFile file(harnessFile("chooser-answer"));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(answer.toUtf8() + '\n');
}

int chooserShown()
{
    QFile file(harnessFile("chooser-shown"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return int(file.readAll().count('\n'));
}

// A window of the Wayland desktop showing one line of text, its letters `size` pixels high;
// closed with the object.
class TextWindow
{
public:
    explicit TextWindow(const QString &text, int size = 34)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("GDK_BACKEND", "wayland");
        env.remove("DISPLAY");
        m_process.setProcessEnvironment(env);
        m_process.start("/usr/bin/python3",
                        {TestPaths::source(QStringLiteral("tests/wayland/secret_window.py")), text,
                         QString::number(size)});
    }
    ~TextWindow()
    {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
    bool shown()
    {
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(10000))
                return false;
        }
        return m_process.readLine().trimmed() == "shown";
    }

private:
    QProcess m_process;
};

// The monitor of the test desktop: the GNOME one has a larger one than the wlroots one.
QSize monitorSize()
{
    return qEnvironmentVariable("VELKO_WAYLAND_DESKTOP") == QLatin1String("gnome")
        ? QSize(1920, 1080)
        : QSize(1280, 720);
}

bool grey(QRgb pixel)
{
    return qAbs(qRed(pixel) - 115) < 10 && qAbs(qGreen(pixel) - 115) < 10 &&
        qAbs(qBlue(pixel) - 115) < 10;
}

bool dark(QRgb pixel)
{
    return qGray(pixel) < 80;
}

} // namespace

class TestPortalCapture : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    QJsonObject startLine(const QString &name) const
    {
        return {{"token", token},
                {"cmd", "start"},
                {"display", 1},
                {"frames_dir", m_dir.filePath(name + "/frames")},
                {"audio_dir", m_dir.filePath(name + "/audio")},
                {"audio", false},
                {"microphone", false}};
    }

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsSet("VELKO_WAYLAND_UNAVAILABLE"))
            QSKIP(qPrintable("no Wayland desktop to test on: " +
                             qEnvironmentVariable("VELKO_WAYLAND_UNAVAILABLE")));
        QVERIFY2(qEnvironmentVariableIsSet("VELKO_WAYLAND_TMP"),
                 "run under scripts/headless-wayland");
        QSettings().remove(PortalScreenSource::restoreTokenKey);
        QSettings().remove("useSystemPicker");
    }

    void portalIsTheSourceOfAWaylandSession()
    {
        QCOMPARE(ScreenSource::backend(), QString("portal"));
        QCOMPARE(Permission(Permission::Screen).state(), Permission::State::Granted);
    }

    void selfTestNamesThePortal()
    {
        QTemporaryDir home;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name :
             {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
            env.insert(name, home.filePath(name));
        QProcess run;
        run.setProcessEnvironment(env);
        run.start(QCoreApplication::applicationDirPath() + "/velko", {"--smoke"});
        QVERIFY(run.waitForFinished(60000));
        const QByteArray out = run.readAllStandardOutput();
        const QJsonObject report = QJsonDocument::fromJson(out).object();
        QCOMPARE(report.value("screen_source").toString(), QString("portal"));
        QVERIFY2(report.value("ok").toBool(), out.constData());
    }

    void recordsChangedFramesAndRemembersTheChoice()
    {
        HostControl host(m_dir.filePath("host.sock"), token);
        host.start();
        const int shownBefore = chooserShown();

        // The first recording asks the desktop's chooser and keeps the bare desktop first.
        {
            ControlClient client(host.path());
            client.send(startLine("first"));
            const std::optional<QJsonObject> started = client.readUntil("started", nullptr, 20000);
            QVERIFY(started);
            QCOMPARE(chooserShown(), shownBefore + 1);
            QList<QJsonObject> before;
            const std::optional<QJsonObject> first = client.readUntil("frame", &before, 15000);
            QVERIFY(first);
            // This desktop shares no clicks; without a mouse device to read them from, the
            // recording says so once.
            const auto clickWarning = [](const QJsonObject &line) {
                return line.value("type") == "warning" &&
                    line.value("warning").toString().contains("no mouse device is readable");
            };
            QCOMPARE(std::count_if(before.cbegin(), before.cend(), clickWarning),
                     EvdevClickListener::pointerReadable() ? 0 : 1);
            const QImage desktop = QImageReader(first->value("path").toString()).read();
            QVERIFY(!desktop.isNull());
            QVERIFY2(qGray(desktop.pixel(10, 10)) < 200, "the window was there before it opened");

            // A window opened during the recording reaches a later frame, its planted key covered.
            // White with one line of ordinary text over the plain desktop, it changes the picture's
            // gradients little.
            TextWindow window(secret, 24);
            QVERIFY(window.shown());
            // The frame that shows it whole: the window's text, not the desktop's dark edge
            // around a window that is still taking its maximized size.
            QImage image;
            int greyPixels = 0;
            int darkPixels = 0;
            int partial = 0;
            while (const std::optional<QJsonObject> next =
                       client.readUntil("frame", nullptr, 5000)) {
                image = QImageReader(next->value("path").toString()).read();
                if (image.isNull() || qGray(image.pixel(10, 10)) <= 200)
                    continue;
                greyPixels = 0;
                darkPixels = 0;
                for (int y = 4; y < image.height() - 4; ++y) {
                    for (int x = 4; x < image.width() - 4; ++x) {
                        greyPixels += grey(image.pixel(x, y));
                        darkPixels += dark(image.pixel(x, y));
                    }
                }
                if (darkPixels < 20)
                    break;
                ++partial;
            }
            QVERIFY(!image.isNull());
            // Kept frames are at most 1600 pixels wide.
            const QSize monitor = monitorSize();
            QCOMPARE(image.size(),
                     monitor.width() > 1600 ? monitor.scaled(1600, 1600, Qt::KeepAspectRatio)
                                            : monitor);
            QVERIFY2(qGray(image.pixel(10, 10)) > 200, "the window never reached a frame");
            QVERIFY2(darkPixels < 20,
                     qPrintable(QStringLiteral("%1 dark pixels in the last of %2 frames showing "
                                               "the window in part")
                                    .arg(darkPixels)
                                    .arg(partial)));
            QVERIFY2(greyPixels > 5000, qPrintable(QString::number(greyPixels)));

            client.send({{"cmd", "stop"}});
            const std::optional<QJsonObject> done = client.readUntil("done", nullptr, 15000);
            QVERIFY(done);
            QVERIFY(done->value("verify").toObject().value("frames").toInt() >= 2);
            // The recording is over once the host lets go of the connection.
            QVERIFY(client.closedByHost(5000));
        }
        QVERIFY(!QSettings().value(PortalScreenSource::restoreTokenKey).toString().isEmpty());

        // The second one goes straight to the monitor chosen before.
        {
            ControlClient client(host.path());
            client.send(startLine("second"));
            QVERIFY(client.readUntil("started", nullptr, 20000));
            QCOMPARE(chooserShown(), shownBefore + 1);
            TextWindow window(QStringLiteral("Quarterly report"));
            QVERIFY(window.shown());
            QVERIFY(client.readUntil("frame", nullptr, 15000));
            client.send({{"cmd", "stop"}});
            QVERIFY(client.readUntil("done", nullptr, 15000));
        }
    }

    // Both desktops draw the cursor into the picture, which tells nothing of where the pointer
    // is: clicks then go without a place rather than with a wrong one, even while it moves.
    void pointerDrawnInHasNoPlace()
    {
        PortalScreenSource source;
        QVERIFY(source.choose(false).chosen);
        QVERIFY(!PortalScreenSource::pointer());
        if (qEnvironmentVariable("VELKO_WAYLAND_DESKTOP") != QLatin1String("gnome"))
            return;
        MutterPointer mover;
        QVERIFY(mover.ready());
        for (const QPoint &place : {QPoint(300, 400), QPoint(960, 540)}) {
            QVERIFY(mover.moveTo(place));
            QTest::qWait(300);
            QVERIFY(!PortalScreenSource::pointer());
        }
    }

    void systemPickerAsksEveryTimeAndMayBeCancelled()
    {
        HostControl host(m_dir.filePath("picker.sock"), token);
        host.start();
        QSettings().setValue("useSystemPicker", true);
        const auto reset = qScopeGuard([] {
            QSettings().remove("useSystemPicker");
            QFile::remove(harnessFile("chooser-answer"));
        });

        answerChooser("cancel");
        const int shownBefore = chooserShown();
        {
            ControlClient client(host.path());
            client.send(startLine("cancelled"));
            const std::optional<QJsonObject> reply = client.readLine(20000);
            QVERIFY(reply);
            QCOMPARE(reply->value("type").toString(), QString("error"));
            QCOMPARE(reply->value("error").toString(),
                     QString("recording cancelled in the system picker"));
            QVERIFY(reply->value("fatal").toBool());
            QVERIFY(!reply->contains("permission"));
            QVERIFY(client.closedByHost(5000));
        }
        QCOMPARE(chooserShown(), shownBefore + 1);

        // A remembered choice does not keep the chooser away.
        answerChooser("HEADLESS-1");
        ControlClient client(host.path());
        client.send(startLine("picked"));
        QVERIFY(client.readUntil("started", nullptr, 20000));
        QCOMPARE(chooserShown(), shownBefore + 2);
        client.send({{"cmd", "stop"}});
        QVERIFY(client.readUntil("done", nullptr, 15000));
    }
};

QTEST_GUILESS_MAIN(TestPortalCapture)
#include "tst_portalcapture.moc"
