#include "capture/TextLine.h"

namespace {

// Rounded outwards, so a box never shrinks off the ink it came from.
QRect place(const QRect &box, int scale, QPoint origin)
{
    if (box.isNull())
        return box;
    const int left = box.left() / scale;
    const int top = box.top() / scale;
    const int right = (box.right() + scale - 1) / scale;
    const int bottom = (box.bottom() + scale - 1) / scale;
    return QRect(QPoint(left, top), QPoint(right, bottom)).translated(origin);
}

QRect clip(const QRect &box, const QRect &area)
{
    const QRect inside = box & area;
    return inside.isEmpty() ? QRect() : inside;
}

} // namespace

TextLine TextLine::placed(int scale, QPoint origin) const
{
    TextLine line = *this;
    line.box = place(box, scale, origin);
    for (QRect &symbol : line.boxes)
        symbol = place(symbol, scale, origin);
    for (QRect &word : line.wordBoxes)
        word = place(word, scale, origin);
    return line;
}

TextLine TextLine::clipped(const QRect &area) const
{
    TextLine line = *this;
    line.box = clip(box, area);
    for (QRect &symbol : line.boxes)
        symbol = clip(symbol, area);
    for (QRect &word : line.wordBoxes)
        word = clip(word, area);
    return line;
}
