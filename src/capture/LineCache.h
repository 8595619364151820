#pragma once

#include "capture/TextLine.h"

#include <QHash>
#include <QImage>
#include <QRect>

#include <optional>

// Lines already read, found again by their exact pixels wherever they are now: a line that
// scrolled or did not change is not read twice. Lines are kept relative to their own top-left.
class LineCache
{
public:
    explicit LineCache(qsizetype capacity = 4096)
        : m_capacity(capacity)
    { }

    // The key of the pixels of `rect` in a greyscale image.
    static quint64 key(const QImage &grey, const QRect &rect);

    std::optional<TextLine> find(quint64 key);
    void insert(quint64 key, const TextLine &line);
    // Ends a frame: when the cache is over its capacity, lines not seen in this frame go.
    void endFrame();
    qsizetype size() const { return m_lines.size(); }

private:
    struct Entry
    {
        TextLine line;
        quint64 frame = 0;
    };
    QHash<quint64, Entry> m_lines;
    qsizetype m_capacity;
    quint64 m_frame = 0;
};
