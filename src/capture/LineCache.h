#pragma once

#include "capture/TextLine.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QRect>

#include <optional>

// Pieces of text already read, found again by their exact pixels wherever they are now: a word
// that scrolled, did not change or shows elsewhere is not read twice. Lines are kept relative to
// their piece's top-left.
class LineCache
{
public:
    explicit LineCache(qsizetype capacity = 16384)
        : m_capacity(capacity)
    { }

    // The key of the pixels of `rect` in a greyscale image.
    static quint64 key(const QImage &grey, const QRect &rect);

    std::optional<QList<TextLine>> find(quint64 key);
    void insert(quint64 key, const QList<TextLine> &lines);
    // Ends a frame: when the cache is over its capacity, pieces not seen in this frame go.
    void endFrame();
    qsizetype size() const { return m_lines.size(); }

private:
    struct Entry
    {
        QList<TextLine> lines;
        quint64 frame = 0;
    };
    QHash<quint64, Entry> m_lines;
    qsizetype m_capacity;
    quint64 m_frame = 0;
};
