// How long the main window takes from being shown to a drawn pipeline page, with the reference
// pipeline already running, and how much memory the web view's processes hold once the page is
// idle. Each round makes a new window, as opening the window after closing it does.
//
//   scripts/headless build/bin/bench_page_shown [rounds]

#include "core/Supervisor.h"
#include "support/TestPaths.h"
#include "ui/MainWindow.h"
#include "ui/PipelineWebView.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>

#include <unistd.h>

namespace {

// Resident memory of a process in KiB, 0 when it is gone.
long rssKiB(pid_t pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return 0;
}

// The web engine's helper processes started by this one.
QList<pid_t> engineProcesses()
{
    QList<pid_t> found;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        const pid_t pid = entry.toInt();
        if (pid <= 0)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!stat.open(QIODevice::ReadOnly) || !cmdline.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> fields = stat.readAll().split(')').last().trimmed().split(' ');
        if (fields.size() > 1 && fields.at(1).toInt() == ::getpid() &&
            cmdline.readAll().contains("QtWebEngineProcess"))
            found << pid;
    }
    return found;
}

// Whether the page has drawn a frame since it was asked: an animation frame runs only for a
// page that is shown and rendering.
bool drawn(QWebEnginePage *page)
{
    bool done = false;
    bool frame = false;
    page->runJavaScript(QStringLiteral("window.__drawn === true"), [&](const QVariant &value) {
        frame = value.toBool();
        done = true;
    });
    (void)QTest::qWaitFor([&] { return done; }, 5000);
    return frame;
}

void askForAFrame(QWebEnginePage *page)
{
    page->runJavaScript(QStringLiteral(
        "window.__drawn = false; requestAnimationFrame(() => { window.__drawn = true; });"));
}

double ms(const QElapsedTimer &clock)
{
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;

    // The reference pipeline in a data folder of its own.
    QTemporaryDir home;
    qputenv("VELKO_DATA_DIR", QFile::encodeName(home.filePath(QStringLiteral("data"))));
    qputenv("VELKO_REPO", QFile::encodeName(home.filePath(QStringLiteral("repo"))));
    QDir().mkpath(home.filePath(QStringLiteral("repo")));
    QFile::link(TestPaths::source(QStringLiteral("resources/app")),
                home.filePath(QStringLiteral("repo/core")));
    Supervisor supervisor;
    supervisor.start();
    if (!QTest::qWaitFor([&] { return supervisor.phase().kind == SupervisorPhase::Running; },
                         30000)) {
        std::fprintf(stderr, "the pipeline did not start\n");
        return 1;
    }
    const int port = supervisor.phase().port;

    // Cold: the window makes its page when it is first shown. Warm: the page loaded while the
    // window was hidden, as it does once the pipeline runs, and the window is then shown.
    QList<double> cold;
    QList<double> warm;
    long idleKiB = 0;
    long ownKiB = 0;
    for (int round = 0; round < rounds; ++round) {
        for (const bool preloaded : {false, true}) {
            auto *window = new MainWindow;
            QElapsedTimer clock;
            if (preloaded) {
                window->showPage(port, supervisor.token());
                if (!QTest::qWaitFor(
                        [&] {
                            return !window->webView()->url().isEmpty() &&
                                !window->webView()->isLoading();
                        },
                        20000))
                    return 1;
                clock.start();
                window->show();
            } else {
                clock.start();
                window->show();
                window->showPage(port, supervisor.token());
            }
            QWebEnginePage *page = window->webView()->page();
            const bool ok = QTest::qWaitFor(
                [&] {
                    if (window->webView()->isLoading() || window->webView()->url().isEmpty())
                        return false;
                    askForAFrame(page);
                    QTest::qWait(5);
                    return drawn(page);
                },
                20000);
            if (!ok) {
                std::fprintf(stderr, "round %d: the page did not draw\n", round + 1);
                return 1;
            }
            (preloaded ? warm : cold) << ms(clock);
            if (round == rounds - 1 && preloaded) {
                QTest::qWait(3000);
                for (const pid_t pid : engineProcesses())
                    idleKiB += rssKiB(pid);
                ownKiB = rssKiB(::getpid());
            }
            delete window;
            QTest::qWait(200);
        }
    }
    supervisor.stop();

    std::sort(cold.begin(), cold.end());
    std::sort(warm.begin(), warm.end());
    std::printf("window shown -> page drawn, %d rounds (goal <= 1500 ms)\n", rounds);
    std::printf("  page made on first show: median %.0f ms, max %.0f ms\n",
                cold.at(cold.size() / 2), cold.last());
    std::printf("  page loaded while hidden: median %.0f ms, max %.0f ms\n",
                warm.at(warm.size() / 2), warm.last());
    std::printf("idle page: web engine processes %.1f MiB, this process %.1f MiB\n",
                static_cast<double>(idleKiB) / 1024.0, static_cast<double>(ownKiB) / 1024.0);
    return 0;
}
