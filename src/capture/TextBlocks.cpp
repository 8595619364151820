#include "capture/TextBlocks.h"

#include <algorithm>
#include <vector>

namespace TextBlocks {

namespace {

// Darker than this is ink: 48 grey levels from the background (the ink image doubles the
// distance). Faint separators and soft shadows stay blank.
constexpr uchar inkLevel = 160;
// Parts this low are dots, underlines or rules: they join the part beside them, or go.
constexpr int thinnest = 3;
// Words stand closer than this many heights of their line; columns of a page stand further apart.
constexpr int columnGapInLines = 3;
// Lines that touch (a descender on the capitals below) part at the row with the least ink, when
// it holds at most this share of the inkiest row and both parts are a line high.
constexpr double valleyShare = 0.08;
constexpr int lowestLine = 8;
// Pieces of a block part only at columns with nothing darker than this: the soft edges of
// glyphs count, so a gap is never taken wider than it is.
constexpr uchar pieceInkLevel = 224;
constexpr int narrowestPieceGap = 4;
// Blank columns that always part two blocks, however tall (the parts of a tall block are cut
// again later).
constexpr int widestColumnGap = 48;

struct Ink
{
    const QImage &image;

    // Per row (or column) of `area`: how many of its pixels are ink.
    std::vector<int> profile(const QRect &area, bool rows, uchar level = inkLevel) const
    {
        std::vector<int> inked(size_t(rows ? area.height() : area.width()), 0);
        for (int y = area.top(); y <= area.bottom(); ++y) {
            const uchar *line = image.constScanLine(y);
            for (int x = area.left(); x <= area.right(); ++x)
                if (line[x] < level)
                    ++inked[size_t(rows ? y - area.top() : x - area.left())];
        }
        return inked;
    }
};

// Runs [first, last] of inked entries, apart where at least `gap` blank entries lie between.
std::vector<std::pair<int, int>> runs(const std::vector<int> &inked, int gap)
{
    std::vector<std::pair<int, int>> result;
    int blank = 0;
    for (int i = 0; i < int(inked.size()); ++i) {
        if (inked[size_t(i)] == 0) {
            ++blank;
            continue;
        }
        if (!result.empty() && blank < gap)
            result.back().second = i;
        else
            result.emplace_back(i, i);
        blank = 0;
    }
    return result;
}

// Runs of rows split further where touching lines meet.
void splitTouching(const std::vector<int> &inked, std::vector<std::pair<int, int>> &parts)
{
    for (size_t i = 0; i < parts.size(); ++i) {
        const auto [first, last] = parts[i];
        if (last - first + 1 < 2 * lowestLine)
            continue;
        const auto begin = inked.begin() + first;
        const int most = *std::max_element(begin, inked.begin() + last + 1);
        const auto valley =
            std::min_element(begin + lowestLine, inked.begin() + last + 1 - lowestLine);
        if (*valley > valleyShare * most)
            continue;
        const int row = int(valley - inked.begin());
        parts[i].second = row;
        parts.insert(parts.begin() + long(i) + 1, {row + 1, last});
        --i;
    }
}

// Runs of inked rows of `area`, a dot or a rule joined to the line beside it and touching lines
// parted.
std::vector<std::pair<int, int>> rowParts(const Ink &ink, const QRect &area)
{
    const std::vector<int> inked = ink.profile(area, true);
    std::vector<std::pair<int, int>> parts = runs(inked, 1);
    // The dot of an i or a rule under a word belongs to the line beside it.
    for (size_t i = 0; i < parts.size();) {
        const bool thin = parts[i].second - parts[i].first + 1 <= thinnest;
        if (thin && i + 1 < parts.size() && parts[i + 1].first - parts[i].second <= thinnest) {
            parts[i + 1].first = parts[i].first;
            parts.erase(parts.begin() + long(i));
        } else if (thin && i > 0 && parts[i].first - parts[i - 1].second <= thinnest) {
            parts[i - 1].second = parts[i].second;
            parts.erase(parts.begin() + long(i));
        } else {
            ++i;
        }
    }
    splitTouching(inked, parts);
    return parts;
}

void cut(const Ink &ink, const QRect &area, bool rows, bool cutBefore, QList<QRect> &blocks)
{
    std::vector<std::pair<int, int>> parts;
    if (rows) {
        parts = rowParts(ink, area);
    } else {
        const int gap = std::min(widestColumnGap, columnGapInLines * area.height());
        parts = runs(ink.profile(area, false), gap);
    }
    QList<QRect> pieces;
    for (const auto &[first, last] : parts) {
        const QRect piece = rows
            ? QRect(area.left(), area.top() + first, area.width(), last - first + 1)
            : QRect(area.left() + first, area.top(), last - first + 1, area.height());
        pieces.append(piece);
    }
    if (pieces.size() == 1 && pieces.first() == area && !cutBefore) {
        // Neither way cuts: a block, unless it is too thin to hold text.
        if (area.height() > thinnest && area.width() > thinnest)
            blocks.append(area);
        return;
    }
    for (const QRect &piece : std::as_const(pieces))
        cut(ink, piece, !rows, pieces.size() > 1 || piece != area, blocks);
}

} // namespace

QList<QRect> of(const QImage &ink)
{
    QList<QRect> blocks;
    if (ink.isNull() || ink.format() != QImage::Format_Grayscale8)
        return blocks;
    cut(Ink {ink}, ink.rect(), true, true, blocks);
    return blocks;
}

QList<QRect> pieces(const QImage &ink, const QRect &block)
{
    const Ink image {ink};
    // Gaps are found with the soft edges of glyphs as ink; edges lie where blocks' edges lie, so
    // a piece has the same pixels wherever it stands in its line.
    const std::vector<int> inked = image.profile(block, false);
    const auto trimmed = [&](std::pair<int, int> run) {
        while (run.first <= run.second && inked[size_t(run.first)] == 0)
            ++run.first;
        while (run.second >= run.first && inked[size_t(run.second)] == 0)
            --run.second;
        return run;
    };
    const int gap = std::max(narrowestPieceGap, (block.height() + 1) / 2);
    std::vector<std::pair<int, int>> parts = runs(image.profile(block, false, pieceInkLevel), gap);
    // A piece narrower than its line is high holds a sign or two, which the engine does not read
    // alone ("=" between a name and its value): it joins the piece after it, or the last one.
    for (size_t i = 0; i < parts.size() && parts.size() > 1;) {
        const auto [first, last] = trimmed(parts[i]);
        if (last - first + 1 >= block.height()) {
            ++i;
        } else if (i + 1 < parts.size()) {
            parts[i + 1].first = parts[i].first;
            parts.erase(parts.begin() + long(i));
        } else {
            parts[i - 1].second = parts[i].second;
            parts.pop_back();
        }
    }
    QList<QRect> result;
    for (const auto &part : parts) {
        const auto [first, last] = trimmed(part);
        if (first <= last)
            result.append(
                QRect(block.left() + first, block.top(), last - first + 1, block.height()));
    }
    return result;
}

QList<QRect> of(const QImage &ink, QList<Row> &rows,
                const std::function<bool(int top, int bottom)> &unchanged)
{
    QList<QRect> blocks;
    if (ink.isNull() || ink.format() != QImage::Format_Grayscale8) {
        rows.clear();
        return blocks;
    }
    // As the whole frame's first cut along rows does.
    const std::vector<std::pair<int, int>> parts = rowParts(Ink {ink}, ink.rect());
    QList<Row> now;
    qsizetype previous = 0;
    for (const auto &[first, last] : parts) {
        const QRect piece(0, first, ink.width(), last - first + 1);
        Row row {first, last, parts.size() > 1 || piece != ink.rect(), {}};
        while (previous < rows.size() && rows[previous].top < first)
            ++previous;
        const bool same = previous < rows.size() && rows[previous].top == first &&
            rows[previous].bottom == last && rows[previous].cutBefore == row.cutBefore &&
            unchanged(first, last);
        if (same)
            row.blocks = rows[previous].blocks;
        else
            cut(Ink {ink}, piece, false, row.cutBefore, row.blocks);
        blocks += row.blocks;
        now.append(std::move(row));
    }
    rows = std::move(now);
    return blocks;
}

} // namespace TextBlocks
