// Times the state sampler with LibreOffice Calc in front (run it under scripts/headless): a
// sample of an unchanged window reads the sheet tab and the Name Box each time (goal, as for any
// state sample: median <= 2 ms); finding them in a newly seen window walks it, once.
#include "CalcProcess.h"
#include "capture/ActivitySampler.h"
#include "capture/AutomationReader.h"
#include "capture/SheetReader.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void print(const char *what, std::vector<double> ms, double goal)
{
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    std::printf("%-44s median %7.3f ms  p90 %7.3f ms  min %7.3f ms  goal %5.1f ms  "
                "(median/goal %.2f)\n",
                what, median, ms[ms.size() * 9 / 10], ms.front(), goal, median / goal);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (!AccessibilityTree::shared().enable()) {
        std::fprintf(stderr, "accessibility is off\n");
        return 1;
    }
    auto desktop = DesktopState::create();
    CalcProcess calc;
    std::optional<FrontApp> front;
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    while (Clock::now() < deadline) {
        front = desktop ? desktop->frontApp() : std::nullopt;
        if (front && AutomationReader::isSheet(*front) &&
            SheetReader::workbookName(front->windowTitle) == CalcProcess::workbook)
            break;
        front.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!front) {
        std::fprintf(stderr, "Calc did not come to the front\n");
        return 1;
    }
    // Its tree is complete a moment after the window shows.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const int rounds = 5;
    std::vector<double> searches, reads;
    for (int round = 0; round < rounds; ++round) {
        SheetReader reader;
        auto start = Clock::now();
        const auto state = reader.read(*front);
        searches.push_back(since(start));
        if (!state.sheet || !state.selection) {
            std::fprintf(stderr, "the sheet tab or the Name Box was not found\n");
            return 1;
        }
        for (int i = 0; i < 100; ++i) {
            start = Clock::now();
            reader.read(*front);
            reads.push_back(since(start));
        }
    }

    SerialQueue queue("velko.capture.state");
    ActivitySampler::Hooks hooks;
    hooks.emitLine = [](const QJsonObject &) {
    };
    ActivitySampler sampler(queue, hooks, std::move(desktop));
    std::vector<double> samples;
    queue.sync([&] { sampler.sample("timer"); });
    for (int i = 0; i < 400; ++i) {
        queue.sync([&] {
            const auto start = Clock::now();
            sampler.sample("timer");
            samples.push_back(since(start));
        });
    }

    print("finding the sheet tabs and the Name Box", searches, 1000.0);
    print("reading them again", reads, 2.0);
    print("state sample, Calc in front, unchanged", samples, 2.0);
    std::printf("states reported: %d\n", sampler.stateCount());
    return 0;
}
