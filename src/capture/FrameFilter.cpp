#include "capture/FrameFilter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

quint64 FrameFilter::dHash(const QImage &image)
{
    if (image.depth() != 32)
        return 0;
    return dHash(image.constBits(), image.width(), image.height(), image.bytesPerLine());
}

quint64 FrameFilter::dHash(const uchar *pixels, int width, int height, qsizetype bytesPerRow)
{
    if (!pixels || width < 9 || height < 8)
        return 0;
    double cells[8][9];
    for (int i = 0; i < 8; ++i) {
        const int top = height * i / 8;
        const int bottom = height * (i + 1) / 8;
        const int rowStep = std::max(1, (bottom - top) / 8);
        for (int j = 0; j < 9; ++j) {
            const int left = width * j / 9;
            const int right = width * (j + 1) / 9;
            const int columnStep = std::max(1, (right - left) / 8);
            double sum = 0;
            int count = 0;
            for (int y = top; y < bottom; y += rowStep) {
                const uchar *row = pixels + y * bytesPerRow;
                for (int x = left; x < right; x += columnStep) {
                    const uchar *pixel = row + x * 4;
                    sum += 0.114 * pixel[0] + 0.587 * pixel[1] + 0.299 * pixel[2];
                    ++count;
                }
            }
            cells[i][j] = count ? sum / count : 0;
        }
    }
    quint64 hash = 0;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            if (cells[i][j + 1] < cells[i][j])
                hash |= quint64(1) << (8 * i + j);
    return hash;
}

FrameFilter::Levels FrameFilter::levels(const QImage &image)
{
    Levels levels {};
    const int width = image.width();
    const int height = image.height();
    if (image.depth() != 32 || width < 9 || height < 8)
        return levels;
    for (int i = 0; i < 8; ++i) {
        const int top = height * i / 8;
        const int bottom = height * (i + 1) / 8;
        const int rowStep = std::max(1, (bottom - top) / 8);
        for (int j = 0; j < 8; ++j) {
            const int left = width * j / 8;
            const int right = width * (j + 1) / 8;
            const int columnStep = std::max(1, (right - left) / 8);
            double sum = 0;
            int count = 0;
            for (int y = top; y < bottom; y += rowStep) {
                const uchar *row = image.constScanLine(y);
                for (int x = left; x < right; x += columnStep) {
                    const uchar *pixel = row + x * 4;
                    sum += 0.114 * pixel[0] + 0.587 * pixel[1] + 0.299 * pixel[2];
                    ++count;
                }
            }
            levels[size_t(8 * i) + size_t(j)] =
                quint8(std::clamp(std::lround(sum / count), 0L, 255L));
        }
    }
    return levels;
}

bool FrameFilter::keep(quint64 hash, bool force)
{
    if (!force && last && std::popcount(hash ^ *last) < threshold)
        return false;
    last = hash;
    return true;
}

bool FrameFilter::keep(quint64 hash, const Levels &levels, bool force)
{
    int moved = 0;
    if (lastLevels) {
        for (size_t i = 0; i < levels.size(); ++i)
            moved += std::abs(int(levels[i]) - int((*lastLevels)[i])) > levelStep;
    }
    if (!keep(hash, force || moved >= threshold))
        return false;
    lastLevels = levels;
    return true;
}
