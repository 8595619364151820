// Times the supervisor on this machine: from start() to running(port) with the reference
// pipeline, and stop() of a running pipeline that has two children honouring SIGTERM.
// Usage: bench_supervisor [rounds]

#include "core/ProcessTree.h"
#include "core/Supervisor.h"
#include "support/TestPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <algorithm>

namespace {

// Shared by every report line; report flushes it after each line so results show while later
// rounds still run.
QTextStream out(stdout);

// Runs a local event loop until the supervisor leaves Starting or the timeout fires, then tells
// whether it reached Running; a failure phase or a timeout both give false.
bool waitForRunning(Supervisor &supervisor, int timeoutMs)
{
    QEventLoop loop;
    QObject::connect(&supervisor, &Supervisor::phaseChanged, &loop, [&] {
        if (supervisor.phase().kind != Supervisor::Phase::Starting)
            loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    // The phase may already have left Starting inside start(); then no phaseChanged would come,
    // and without this check the loop would sit out the whole timeout.
    if (supervisor.phase().kind == Supervisor::Phase::Starting)
        loop.exec();
    return supervisor.phase().kind == Supervisor::Phase::Running;
}

// Takes the samples by value so sorting leaves the caller's list alone; all figures come from the
// sorted copy.
void report(const char *name, QList<double> ms, double goal)
{
    std::sort(ms.begin(), ms.end());
    // An odd count takes the middle sample, an even one averages the two middle ones: with 15
    // rounds it is ms[7], with 10 it is (ms[4] + ms[5]) / 2.
    const double median =
        ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
    // The index is 90 % of the count, truncated and clamped to the last sample: 15 samples give
    // qsizetype(13.5) = 13, 10 samples give 9.
    const double p90 = ms[qMin(ms.size() - 1, qsizetype(ms.size() * 0.9))];
    out << name << ": n=" << ms.size() << " median " << Qt::fixed << qSetRealNumberPrecision(1)
        << median << " ms, min " << ms.first() << " ms, p90 " << p90 << " ms, max " << ms.last()
        << " ms; goal " << goal << " ms (median/goal " << qSetRealNumberPrecision(2)
        << median / goal << ")\n";
    out.flush();
}

// The fake pipeline of the tests, in a checkout of its own.
QString fakeCheckout(const QTemporaryDir &dir)
{
    // Same layout as the real checkout: the launcher script beside a server.py that is the tests'
    // fake pipeline.
    const QString webapp = dir.path() + "/repo/core/webapp";
    QDir().mkpath(webapp);
    QFile::copy(TestPaths::source(QStringLiteral("resources/app/webapp/launch_pipeline.py")),
                webapp + "/launch_pipeline.py");
    QFile::copy(TestPaths::source(QStringLiteral("tests/supervision/fixtures/fake_pipeline.py")),
                webapp + "/server.py");
    return dir.path() + "/repo";
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName("Velko AI Bench");
    QCoreApplication::setApplicationName("bench_supervisor");
    // Default of 15 rounds per measurement.
    const int rounds = argc > 1 ? QByteArray(argv[1]).toInt() : 15;
    QTemporaryDir data;
    // Set before the first Supervisor is built, so both measurements keep their data under the
    // temporary folder.
    qputenv("VELKO_DATA_DIR", QFile::encodeName(data.path() + "/data"));

    QList<double> starts;
    {
        // Scoped so this supervisor is gone before the fake-pipeline one is made.
        Supervisor supervisor; // the login shell is asked once per supervisor, as in the app
        for (int round = 0; round < rounds; ++round) {
            QElapsedTimer clock;
            clock.start();
            supervisor.start();
            if (!waitForRunning(supervisor, 10000)) {
                out << "the reference pipeline did not run: " << supervisor.phase().reason << '\n'
                    << supervisor.lastLines().join('\n') << '\n';
                return 1;
            }
            // nsecsElapsed / 1e6 keeps fractions of a millisecond.
            starts << clock.nsecsElapsed() / 1e6;
            // Stopping every round makes each start begin from a stopped pipeline.
            supervisor.stop();
        }
    }
    report("start -> running (reference pipeline)", starts, 1000);

    QTemporaryDir checkout;
    // Set only now: the first measurement ran the reference pipeline, the second runs the fake
    // checkout.
    qputenv("VELKO_REPO", QFile::encodeName(fakeCheckout(checkout)));
    QList<double> stops;
    int survivors = 0;
    Supervisor supervisor;
    // Makes the fake pipeline spawn the two children that stop() must end.
    supervisor.setExtraEnv("FAKE_MODE", "children");
    for (int round = 0; round < rounds; ++round) {
        supervisor.start();
        if (!waitForRunning(supervisor, 10000)) {
            out << "the fake pipeline did not run\n";
            return 1;
        }
        // Taken before stop() so each process can be checked afterwards; the count of 3 includes
        // the pipeline itself.
        const QList<pid_t> tree = ProcessTree::descendants(supervisor.pid());
        if (tree.size() != 3) {
            out << "expected the pipeline and two children, found " << tree.size() << '\n';
            return 1;
        }
        QElapsedTimer clock;
        clock.start();
        // Only stop() is timed. Its returned survivors are counted, and so is every pid of the
        // snapshot still alive afterwards.
        survivors += supervisor.stop().size();
        stops << clock.nsecsElapsed() / 1e6;
        for (const pid_t pid : tree)
            survivors += ProcessTree::isAlive(pid);
    }
    report("stop() of a pipeline with two children", stops, 600);
    out << "survivors after stop: " << survivors << '\n';
    // Nonzero exit when any process outlived stop().
    return survivors == 0 ? 0 : 1;
}
