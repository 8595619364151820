#pragma once

#include <QImage>

#include <array>
#include <optional>

// Decides which screen samples are worth keeping: a 64-bit difference hash per sample, and a
// sample counts as changed when its hash differs from the last kept one in `threshold` bits.
struct FrameFilter
{
    // The mean grey (0 to 255) of each cell of an 8×8 grid.
    using Levels = std::array<quint8, 64>;
    // How far a cell's mean grey moves before the cell counts as turned lighter or darker.
    static constexpr int levelStep = 32;

    int threshold = 6;
    std::optional<quint64> last;
    std::optional<Levels> lastLevels;

    // Reads a few thousand pixels whatever the size, straight from the 4-byte B, G, R, X pixels
    // of a 32-bit image (any other format hashes to 0). Bit 8·i + j is set when cell (i, j+1) of
    // a 9×8 grid is darker than cell (i, j).
    static quint64 dHash(const QImage &image);
    static quint64 dHash(const uchar *pixels, int width, int height, qsizetype bytesPerRow);

    // What the hash cannot see: a region turning lighter or darker as a whole. A plain window
    // opening over a plain desktop leaves the gradients, and so the hash, almost as they were.
    // Sampled as sparsely as the hash; all zero for an image the hash reads as 0.
    static Levels levels(const QImage &image);

    // Whether a sample with hash `hash` is kept; a kept sample becomes `last`.
    bool keep(quint64 hash, bool force);
    // As above, and also kept when `threshold` cells of `levels` moved by more than `levelStep`
    // from the last kept sample's.
    bool keep(quint64 hash, const Levels &levels, bool force);
};
