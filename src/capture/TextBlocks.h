#pragma once

#include <QImage>
#include <QList>
#include <QRect>

#include <functional>

// Where the text of a screen lies, found from the ink alone (cuts along blank rows and wide blank
// columns, again and again inside each part): mostly one line per block, two or more where lines
// touch. Screens are laid out on a grid, so this finds what a general page layout finds at a
// small share of its cost, and each block depends only on its own pixels and the blank around
// it.
namespace TextBlocks {

// Blocks of a Format_Grayscale8 ink image (dark ink on white), top to bottom and, within a
// row, left to right.
QList<QRect> of(const QImage &ink);

// The blocks of one row of text: the frame's ink parts first along blank rows, then each part
// is cut on its own.
struct Row
{
    int top = 0;
    int bottom = 0;
    bool cutBefore = false;
    QList<QRect> blocks;
};
// The same blocks, taking a row's blocks from `rows` (the previous frame's, replaced by this
// frame's) when its ink is as it was there: `unchanged(top, bottom)` tells.
QList<QRect> of(const QImage &ink, QList<Row> &rows,
                const std::function<bool(int top, int bottom)> &unchanged);

// The pieces of a block between blank columns at least half its height wide: the words of
// monospaced text, phrases of proportional text. A dot or a colon inside a token leaves a
// narrower gap; a sign narrower than the line is high goes with its neighbour. A piece that
// shows again, anywhere on a line of the same height, has the same pixels.
QList<QRect> pieces(const QImage &ink, const QRect &block);

} // namespace TextBlocks
