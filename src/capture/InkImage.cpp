#include "capture/InkImage.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace InkImage {

namespace {

// Small enough that a tile rarely spans two backgrounds, large enough that the background
// outnumbers the ink even in dense 16-pixel text.
constexpr int tile = 16;
// A distance from the background of 128 grey levels is full ink: dim text on a tinted
// background still reads as black.
constexpr int gain = 2;

} // namespace

QImage of(const QImage &frame)
{
    const QImage source = frame.depth() == 32 ? frame : frame.convertToFormat(QImage::Format_RGB32);
    const int width = source.width();
    const int height = source.height();
    QImage ink(width, height, QImage::Format_Grayscale8);
    if (ink.isNull())
        return ink;
    for (int y = 0; y < height; ++y) {
        const uchar *in = source.constScanLine(y);
        uchar *out = ink.scanLine(y);
        for (int x = 0; x < width; ++x, in += 4)
            out[x] = uchar((29 * in[0] + 150 * in[1] + 77 * in[2]) >> 8);
    }
    std::array<int, 256> histogram {};
    for (int top = 0; top < height; top += tile) {
        const int bottom = std::min(height, top + tile);
        for (int left = 0; left < width; left += tile) {
            const int right = std::min(width, left + tile);
            histogram.fill(0);
            for (int y = top; y < bottom; ++y) {
                const uchar *row = ink.constScanLine(y);
                for (int x = left; x < right; ++x)
                    ++histogram[row[x]];
            }
            const int background =
                int(std::max_element(histogram.begin(), histogram.end()) - histogram.begin());
            for (int y = top; y < bottom; ++y) {
                uchar *row = ink.scanLine(y);
                for (int x = left; x < right; ++x)
                    row[x] = uchar(255 - std::min(255, gain * std::abs(row[x] - background)));
            }
        }
    }
    return ink;
}

} // namespace InkImage
