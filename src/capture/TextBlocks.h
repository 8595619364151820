#pragma once

#include <QImage>
#include <QList>
#include <QRect>

// Where the text of a screen lies, found from the ink alone (cuts along blank rows and wide blank
// columns, again and again inside each part): mostly one line per block, two or more where lines
// touch. Screens are laid out on a grid, so this finds what a general page layout finds at a
// small share of its cost, and each block depends only on its own pixels and the blank around
// it.
namespace TextBlocks {

// Blocks of a Format_Grayscale8 ink image (dark ink on white), top to bottom and, within a
// row, left to right.
QList<QRect> of(const QImage &ink);

} // namespace TextBlocks
