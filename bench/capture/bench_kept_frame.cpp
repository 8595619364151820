// The cost of one kept frame, step by step: scaling 1920×1080 to 1600×900, text recognition,
// redaction and JPEG encoding (libjpeg-turbo and Qt's writer), for a sparse frame (a few lines of
// text) and a dense one (a page of text). Goals: sparse at most 120 ms, dense at most 800 ms.
// Text recognition runs as in the application: one thread per engine, new lines read by
// two engines side by side.
#include "capture/FrameRedactor.h"
#include "capture/Jpeg.h"
#include "capture/TextRecognizer.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImageWriter>
#include <QPainter>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include <time.h>

namespace {

// `lines` lines of `width` characters of 17-pixel text on a 1920×1080 screen.
QImage screen(int lines, int width)
{
    QImage image(1920, 1080, QImage::Format_RGB32);
    image.fill(qRgb(250, 250, 250));
    QPainter painter(&image);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(17);
    painter.setFont(font);
    painter.setPen(qRgb(30, 30, 30));
    const QString words =
        QStringLiteral("The quarterly report lists revenue by region and the password: Hunt3r2024 "
                       "appears next to card 4111111111111111 while the rest is ordinary prose. ");
    for (int i = 0; i < lines; ++i)
        painter.drawText(40, 60 + i * 22, words.repeated(3).mid((i * 7) % 40, width));
    return image;
}

double processCpuMs()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

struct Cost
{
    double cpu = 0; // process CPU time, all threads
    double wall = 0;
};

// Median CPU time of the process and median wall time. On a machine shared with other work,
// wall time also measures the others; CPU time sums the threads that work side by side.
Cost medianMs(int runs, const std::function<void()> &work)
{
    std::vector<double> cpu, wall;
    QElapsedTimer clock;
    for (int i = 0; i < runs; ++i) {
        const double start = processCpuMs();
        clock.start();
        work();
        wall.push_back(double(clock.nsecsElapsed()) / 1e6);
        cpu.push_back(processCpuMs() - start);
    }
    std::sort(cpu.begin(), cpu.end());
    std::sort(wall.begin(), wall.end());
    return {cpu[cpu.size() / 2], wall[wall.size() / 2]};
}

QByteArray qtJpeg(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(60);
    writer.write(image);
    return bytes;
}

void measure(const char *name, int lines, int width, double goalMs, TextRecognizer &recognizer,
             TextRecognizer &whole)
{
    const QImage shown = screen(lines, width);
    const int runs = lines > 10 ? 5 : 9;
    QImage scaled;
    const Cost scale = medianMs(runs, [&] {
        scaled = shown.scaled(1600, 900, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    });
    std::optional<QList<TextRecognizer::Line>> lines_;
    // Taken in turns, so both see the same load from the machine's other work.
    Cost ocr, wholeOcr;
    for (int i = 0; i < 2; ++i) {
        wholeOcr = medianMs((runs + 1) / 2, [&] { whole.recognize(scaled); });
        ocr = medianMs((runs + 1) / 2, [&] { lines_ = recognizer.recognize(scaled); });
    }
    QList<QRect> boxes;
    const Cost find = medianMs(runs, [&] { boxes = FrameRedactor::secretBoxes(*lines_); });
    QImage redacted;
    const Cost cover = medianMs(runs, [&] { redacted = FrameRedactor::covered(scaled, boxes); });
    QByteArray turbo, qt;
    const Cost turboMs = medianMs(runs, [&] { turbo = Jpeg::encode(redacted, 60); });
    const Cost qtMs = medianMs(runs, [&] { qt = qtJpeg(redacted); });
    const Cost jpeg = turboMs.cpu < qtMs.cpu ? turboMs : qtMs;
    const Cost total {scale.cpu + ocr.cpu + find.cpu + cover.cpu + jpeg.cpu,
                      scale.wall + ocr.wall + find.wall + cover.wall + jpeg.wall};
    std::printf("%s frame (%d text lines of %d characters, %lld recognised, %lld secrets)\n", name,
                lines, width, qlonglong(lines_->size()), qlonglong(boxes.size()));
    std::printf("                                  CPU ms    wall ms\n");
    std::printf("  scale 1920x1080 -> 1600x900  %9.2f  %9.2f\n", scale.cpu, scale.wall);
    std::printf("  text recognition             %9.2f  %9.2f (%.3f CPU ms per character)\n",
                ocr.cpu, ocr.wall, ocr.cpu / (lines * width));
    std::printf("  ... one engine, whole frame  %9.2f  %9.2f  two bands are %.2fx faster (wall)\n",
                wholeOcr.cpu, wholeOcr.wall, wholeOcr.wall / ocr.wall);
    std::printf("  secret search                %9.2f  %9.2f\n", find.cpu, find.wall);
    std::printf("  covering                     %9.2f  %9.2f\n", cover.cpu, cover.wall);
    std::printf("  JPEG libjpeg-turbo           %9.2f  %9.2f (%lld bytes)\n", turboMs.cpu,
                turboMs.wall, qlonglong(turbo.size()));
    std::printf("  JPEG Qt writer               %9.2f  %9.2f (%lld bytes)  turbo is %.2fx faster\n",
                qtMs.cpu, qtMs.wall, qlonglong(qt.size()), qtMs.cpu / turboMs.cpu);
    std::printf("  total                        %9.2f  %9.2f  goal %.0f ms: %.2f (CPU), %.2f "
                "(wall) of the goal\n\n",
                total.cpu, total.wall, goalMs, total.cpu / goalMs, total.wall / goalMs);
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QElapsedTimer clock;
    clock.start();
    TextRecognizer recognizer;
    TextRecognizer whole(false);
    if (!recognizer.ready()) {
        std::fprintf(stderr, "the text engine did not start\n");
        return 1;
    }
    std::printf("engine start %.1f ms\n\n", double(clock.nsecsElapsed()) / 1e6);
    measure("sparse", 5, 50, 120, recognizer, whole);
    measure("half page", 22, 100, 800, recognizer, whole);
    measure("dense", 44, 180, 800, recognizer, whole);
    return 0;
}
