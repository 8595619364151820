/*
 * Moves recognised text lines between coordinate spaces and merges line parts that were read
 * separately. placed maps every box from a scaled image back down, rounding outwards, and shifts
 * it by an origin. clipped cuts every box to an area. joined sorts parts from left to right and
 * appends each to the first line it shares a row with.
 */
#include "capture/TextLine.h"

#include <algorithm>

namespace {

// Rounded outwards, so a box never shrinks off the ink it came from.
QRect place(const QRect &box, int scale, QPoint origin)
{
    if (box.isNull())
        return box;
    const int left = box.left() / scale;
    const int top = box.top() / scale;
    // Rounding up on the far edges: at scale 2, a right edge of 5 becomes 3, while a left edge of
    // 5 becomes 2.
    const int right = (box.right() + scale - 1) / scale;
    const int bottom = (box.bottom() + scale - 1) / scale;
    return QRect(QPoint(left, top), QPoint(right, bottom)).translated(origin);
}

QRect clip(const QRect &box, const QRect &area)
{
    const QRect inside = box & area;
    // A box wholly outside the area becomes a null rect, not one of negative size.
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

QList<TextLine> TextLine::joined(QList<TextLine> parts)
{
    // Parts are sorted by left edge so that text is appended in reading order; the stable sort
    // keeps equal lefts in their given order.
    std::stable_sort(parts.begin(), parts.end(), [](const TextLine &a, const TextLine &b) {
        return a.box.left() < b.box.left();
    });
    QList<TextLine> lines;
    for (TextLine &part : parts) {
        if (part.text.isEmpty())
            continue;
        const auto sameRow = [&](const TextLine &line) {
            const int shared = std::min(line.box.bottom(), part.box.bottom()) -
                std::max(line.box.top(), part.box.top()) + 1;
            return !part.box.isEmpty() && !line.box.isEmpty() &&
                2 * shared > std::min(line.box.height(), part.box.height());
        };
        const auto row = std::find_if(lines.begin(), lines.end(), sameRow);
        if (row == lines.end()) {
            lines.append(std::move(part));
            continue;
        }
        // The part's word indices are shifted by the row's word boxes so far. The joining space
        // gets a null box and word -1, so boxes and words each gain one entry for the added
        // character.
        const int offset = int(row->wordBoxes.size());
        row->text += QLatin1Char(' ') + part.text;
        row->boxes.append(QRect());
        row->boxes += part.boxes;
        row->words.append(-1);
        for (const int word : std::as_const(part.words))
            row->words.append(word < 0 ? -1 : word + offset);
        row->wordBoxes += part.wordBoxes;
        row->box |= part.box;
    }
    return lines;
}
