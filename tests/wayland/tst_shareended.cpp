/*
 * Starts a screen recording through a HostControl socket on a live Wayland desktop, then ends the
 * desktop's sharing in one of three ways. The ways are removing the PipeWire cast nodes with
 * pw-cli, closing the screen-cast backend's portal sessions over D-Bus, or killing the backend
 * process. After that the client must get an error line within one second and no frames after it.
 * Its final summary must repeat that error and its time. The helpers in the anonymous namespace
 * carry out the three ways and the lookups they need.
 */
#include "capture/HostControl.h"
#include "platform/linux/wayland/PortalScreenSource.h"
#include "support/ControlClient.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>

namespace {

// The token the host is built with and the start command must present.
const QString token = QString(64, 'e');

enum class Way { NodeRemoved, SessionClosed, BackendGone };

bool gnome()
{
    // Anything other than "gnome" in this variable makes the helpers address the wlr backend.
    return qEnvironmentVariable("VELKO_WAYLAND_DESKTOP") == QLatin1String("gnome");
}

// The desktop's screen-cast backend, by its name on the bus.
QString backendName()
{
    return gnome() ? QStringLiteral("org.freedesktop.impl.portal.desktop.gnome")
                   : QStringLiteral("org.freedesktop.impl.portal.desktop.wlr");
}

double now()
{
    // Seconds with millisecond precision, the unit of the one-second limit checked below.
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000;
}

// The video sources of the desktop's PipeWire: the screen casts it runs.
QList<int> castNodes()
{
    QProcess dump;
    dump.start(QStringLiteral("pw-dump"), {});
    // A pw-dump that doesn't finish in ten seconds yields no nodes, so removeCastNodes reports
    // failure.
    if (!dump.waitForFinished(10000))
        return {};
    QList<int> nodes;
    for (const QJsonValue &object : QJsonDocument::fromJson(dump.readAllStandardOutput()).array()) {
        const QJsonObject props =
            object.toObject().value("info").toObject().value("props").toObject();
        // A cast may show up under either media class, so nodes of both are collected.
        if (object.toObject().value("type") == QLatin1String("PipeWire:Interface:Node") &&
            (props.value("media.class") == QLatin1String("Video/Source") ||
             props.value("media.class") == QLatin1String("Stream/Output/Video")))
            nodes.append(object.toObject().value("id").toInt());
    }
    return nodes;
}

// The object paths below `path` that the backend serves.
QStringList servedPaths(const QString &path)
{
    QDBusMessage introspect = QDBusMessage::createMethodCall(
        backendName(), path, "org.freedesktop.DBus.Introspectable", "Introspect");
    const QDBusReply<QString> xml = QDBusConnection::sessionBus().call(introspect);
    if (!xml.isValid())
        return {};
    QStringList found;
    // Static, so the pattern is built once and shared by every level of the recursion.
    static const QRegularExpression node(QStringLiteral("<node name=\"([^\"]+)\""));
    for (const QRegularExpressionMatch &match : node.globalMatch(xml.value())) {
        const QString child = path + '/' + match.captured(1);
        // A child with no children of its own is kept as a leaf; otherwise its deeper paths
        // replace it. For example, "/a" with child "b" that has no nodes yields "/a/b".
        const QStringList below = servedPaths(child);
        found += below.isEmpty() ? QStringList {child} : below;
    }
    return found;
}

// The backend ends its screen-cast sessions and with them the desktop's casts. (The desktop's own
// Stop closes the cast inside the compositor, which lets no other process do so.)
bool closeBackendSessions()
{
    const QStringList sessions = servedPaths("/org/freedesktop/portal/desktop/session");
    for (const QString &session : sessions) {
        QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
            backendName(), session, "org.freedesktop.impl.portal.Session", "Close"));
    }
    // False when the backend served no session, so the test fails instead of waiting for an error
    // that can't come.
    return !sessions.isEmpty();
}

// The screen casts' nodes go, as when PipeWire or the compositor drops them.
bool removeCastNodes()
{
    const QList<int> nodes = castNodes();
    for (int node : nodes)
        QProcess::execute(QStringLiteral("pw-cli"), {"destroy", QString::number(node)});
    return !nodes.isEmpty();
}

// The compositor ends the casts of a backend that went away.
bool killBackend()
{
    const QDBusReply<uint> pid =
        QDBusConnection::sessionBus().interface()->servicePid(backendName());
    // False if the bus reports no process for the name or the signal can't be sent.
    return pid.isValid() && ::kill(pid_t(pid.value()), SIGKILL) == 0;
}

} // namespace

// Registers Way so it can be a QTest column type.
Q_DECLARE_METATYPE(Way)

class TestShareEnded : public QObject
{
    Q_OBJECT

private:
    // Holds the socket and each row's frames and audio directories.
    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsSet("VELKO_WAYLAND_UNAVAILABLE"))
            QSKIP(qPrintable("no Wayland desktop to test on: " +
                             qEnvironmentVariable("VELKO_WAYLAND_UNAVAILABLE")));
        QVERIFY2(qEnvironmentVariableIsSet("VELKO_WAYLAND_TMP"),
                 "run under scripts/headless-wayland or scripts/headless-gnome");
        // Removes the stored restore token and picker choice, so nothing saved by an earlier run
        // carries into this one.
        QSettings().remove(PortalScreenSource::restoreTokenKey);
        QSettings().remove("useSystemPicker");
    }

    // Each way ends the desktop's sharing for good: the build runs each on a desktop of its own.
    void endedShareIsReported_data()
    {
        QTest::addColumn<Way>("way");
        QTest::newRow("node removed") << Way::NodeRemoved;
        QTest::newRow("session closed") << Way::SessionClosed;
        QTest::newRow("backend gone") << Way::BackendGone;
    }

    void endedShareIsReported()
    {
        QFETCH(Way, way);
        HostControl host(m_dir.filePath("host.sock"), token);
        host.start();
        ControlClient client(host.path());
        // Each row's data tag names its own frames and audio directories, so rows don't share
        // output.
        const QString name = QTest::currentDataTag();
        client.send({{"token", token},
                     {"cmd", "start"},
                     {"frames_dir", m_dir.filePath(name + "/frames")},
                     {"audio_dir", m_dir.filePath(name + "/audio")},
                     {"audio", false},
                     {"microphone", false}});
        QVERIFY(client.readUntil("started", nullptr, 20000));
        // A first frame shows the cast is live before it is ended.
        QVERIFY(client.readUntil("frame", nullptr, 15000));

        // Taken just before the ending step, so the measured delay includes that step's own time.
        const double ended = now();
        switch (way) {
        case Way::NodeRemoved:
            QVERIFY(removeCastNodes());
            break;
        case Way::SessionClosed:
            QVERIFY(closeBackendSessions());
            break;
        case Way::BackendGone:
            QVERIFY(killBackend());
            break;
        }
        const std::optional<QJsonObject> error = client.readUntil("error", nullptr, 5000);
        const double told = now();
        QVERIFY2(error, "the recording went on as if the screen were still shared");
        qInfo("error line %.0f ms after the end: %s", (told - ended) * 1000,
              qPrintable(error->value("error").toString()));
        // The error must arrive within one second of the ending.
        QVERIFY2(told - ended < 1.0, qPrintable(QString::number(told - ended)));
        QVERIFY2(error->value("error").toString().startsWith("the desktop stopped sharing"),
                 qPrintable(error->value("error").toString()));

        client.send({{"cmd", "stop"}});
        QList<QJsonObject> after;
        // Lines read before "done" are collected into after, so any frame sent after the error can
        // be caught.
        const std::optional<QJsonObject> done = client.readUntil("done", &after, 15000);
        QVERIFY(done);
        QVERIFY(std::none_of(after.cbegin(), after.cend(), [](const QJsonObject &line) {
            return line.value("type") == QLatin1String("frame");
        }));
        const QJsonObject summary = done->value("verify").toObject();
        QCOMPARE(summary.value("error"), error->value("error"));
        // The summary's screen-lost time must equal the "t" the error line carried.
        QCOMPARE(summary.value("screen_lost_at"), error->value("t"));
    }
};

QTEST_GUILESS_MAIN(TestShareEnded)
#include "tst_shareended.moc"
