// Redaction on the corpora under tests/fixtures/redaction, screenshots and screens of small text
// (recall, look-alikes covered), and the CPU cost of 1920×1080 frames as a recording sees them (a
// dense frame seen first, the same with one line changed, scrolled by one line, a sparse frame).
// CPU time is the process's; goals: dense 800 ms, one changed line 60 ms, scrolled 300 ms, sparse
// 120 ms. To compare with an older redaction, build this program at that commit and run both.
#include "capture/FrameRedactor.h"
#include "capture/TextRecognizer.h"
#include "support/RedactionCorpus.h"

#include <QDir>
#include <QGuiApplication>
#include <QPainter>

#include <cstdio>
#include <functional>

#include <time.h>

namespace {

double processCpuMs()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

double cpuMs(const std::function<void()> &work)
{
    const double start = processCpuMs();
    work();
    return processCpuMs() - start;
}

using Boxes = std::function<QList<QRect>(const QImage &)>;

struct Score
{
    int secrets = 0, covered = 0, decoys = 0, touched = 0;
    double cpu = 0;
    int frames = 0;
};

Score score(const QString &folder, const Boxes &boxes)
{
    Score result;
    for (const QList<RedactionCorpus::Frame> &sequence : RedactionCorpus::sequences(folder)) {
        for (const RedactionCorpus::Frame &frame : sequence) {
            QList<QRect> covers;
            result.cpu += cpuMs([&] { covers = boxes(frame.image); });
            ++result.frames;
            for (const RedactionCorpus::Planted &part : frame.planted) {
                const double share = RedactionCorpus::coveredShare(part.box, covers, 3);
                if (part.secret) {
                    ++result.secrets;
                    result.covered += share >= 0.98;
                } else {
                    ++result.decoys;
                    result.touched += share > 0.02;
                }
            }
        }
    }
    return result;
}

// A terminal-like 1920×1080 frame: `lines` lines of 15-pixel monospaced text from line `first`
// of an endless log, light on dark.
QImage screen(int lines, int first, int changedLine = -1)
{
    QImage image(1920, 1080, QImage::Format_RGB32);
    image.fill(qRgb(30, 30, 30));
    QPainter painter(&image);
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setPixelSize(15);
    painter.setFont(font);
    painter.setPen(qRgb(208, 208, 208));
    for (int i = 0; i < lines; ++i) {
        const int n = first + i;
        QString text = QStringLiteral("12:%1:%2 worker-%3: job %4 finished in %5 ms, queue "
                                      "depth %6, retries %7; next run scheduled for shard %8 ")
                           .arg(n % 60, 2, 10, QChar('0'))
                           .arg((n * 7) % 60, 2, 10, QChar('0'))
                           .arg(n % 4)
                           .arg(1000 + n)
                           .arg((n * 37) % 900)
                           .arg(n % 17)
                           .arg(n % 3)
                           .arg(n * 13 % 64);
        if (i == changedLine)
            text = QStringLiteral("export GITHUB_TOKEN=ghp_Ab3dEf6hIj9kLm2nOp5qRs8tUv%1 ")
                       .arg(n, 8, 10, QChar('0'));
        painter.drawText(8, 20 + i * 22, text.repeated(2).left(210));
    }
    return image;
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    TextRecognizer after;
    if (!after.ready()) {
        std::fprintf(stderr, "the text engine did not start\n");
        return 1;
    }

    for (const QString &folder :
         {RedactionCorpus::directory(), RedactionCorpus::screensDirectory()}) {
        const Score now = score(
            folder, [&](const QImage &image) { return FrameRedactor::secretBoxes(image, after); });
        std::printf("%s: %d frames, %d planted secrets, %d look-alikes\n",
                    qPrintable(QDir(folder).dirName()), now.frames, now.secrets, now.decoys);
        std::printf("  secrets covered whole   %3d (%3.0f %%)\n", now.covered,
                    100.0 * now.covered / now.secrets);
        std::printf("  look-alikes covered     %3d (%3.0f %%)\n", now.touched,
                    100.0 * now.touched / now.decoys);
        std::printf("  CPU ms per frame        %8.0f\n\n", now.cpu / now.frames);
    }

    // Each case starts from a frame the cache has not seen (a log line number not used before).
    struct Case
    {
        const char *name;
        double goal;
        std::function<QImage(int)> previous, frame;
    };
    const int dense = 48;
    const Case cases[] = {
        {"dense, seen first", 800, nullptr,
         [&](int n) {
             return screen(dense, n);
         }},
        {"one changed line", 60, [&](int n) { return screen(dense, n); },
         [&](int n) {
             return screen(dense, n, dense / 2);
         }},
        {"scrolled one line", 300, [&](int n) { return screen(dense, n); },
         [&](int n) {
             return screen(dense, n + 1);
         }},
        {"sparse, seen first", 120, nullptr,
         [&](int n) {
             return screen(5, n);
         }},
    };
    std::printf("1920x1080 frames (CPU ms, median of 3)        ms   goal  ms/goal\n");
    int first = 100000;
    for (const Case &c : cases) {
        std::vector<double> is;
        for (int run = 0; run < 3; ++run) {
            first += 1000;
            const QImage frame = c.frame(first);
            if (c.previous)
                after.recognize(c.previous(first));
            is.push_back(cpuMs([&] { FrameRedactor::secretBoxes(frame, after); }));
        }
        std::sort(is.begin(), is.end());
        std::printf("  %-20s %19.0f %6.0f %8.2f   (%d pieces read)\n", c.name, is[1], c.goal,
                    is[1] / c.goal, after.piecesRead());
    }
    return 0;
}
