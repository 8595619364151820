#include "capture/InkImage.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace InkImage {

namespace {

// A distance from the background of 128 grey levels is full ink: dim text on a tinted
// background still reads as black.
constexpr int gain = 2;

} // namespace

QImage of(const QImage &frame)
{
    const QImage source = frame.depth() == 32 ? frame : frame.convertToFormat(QImage::Format_RGB32);
    QImage ink(source.width(), source.height(), QImage::Format_Grayscale8);
    if (!ink.isNull())
        redo(ink, source, 0, source.height());
    return ink;
}

void redo(QImage &ink, const QImage &frame, int top, int rows)
{
    const int width = frame.width();
    const int end = std::min(frame.height(), top + rows);
    for (int y = top; y < end; ++y) {
        const uchar *in = frame.constScanLine(y);
        uchar *out = ink.scanLine(y);
        for (int x = 0; x < width; ++x, in += 4)
            out[x] = uchar((29 * in[0] + 150 * in[1] + 77 * in[2]) >> 8);
    }
    std::array<int, 256> histogram {};
    for (int bandTop = top; bandTop < end; bandTop += tile) {
        const int bottom = std::min(end, bandTop + tile);
        for (int left = 0; left < width; left += tile) {
            const int right = std::min(width, left + tile);
            histogram.fill(0);
            for (int y = bandTop; y < bottom; ++y) {
                const uchar *row = ink.constScanLine(y);
                for (int x = left; x < right; ++x)
                    ++histogram[row[x]];
            }
            const int background =
                int(std::max_element(histogram.begin(), histogram.end()) - histogram.begin());
            for (int y = bandTop; y < bottom; ++y) {
                uchar *row = ink.scanLine(y);
                for (int x = left; x < right; ++x)
                    row[x] = uchar(255 - std::min(255, gain * std::abs(row[x] - background)));
            }
        }
    }
}

} // namespace InkImage
