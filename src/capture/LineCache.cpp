#include "capture/LineCache.h"

quint64 LineCache::key(const QImage &grey, const QRect &rect)
{
    size_t hash = qHashMulti(0, rect.width(), rect.height());
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        hash = qHashBits(grey.constScanLine(y) + rect.left(), size_t(rect.width()), hash);
    return quint64(hash);
}

std::optional<QList<TextLine>> LineCache::find(quint64 key)
{
    const auto it = m_lines.find(key);
    if (it == m_lines.end())
        return std::nullopt;
    it->frame = m_frame;
    return it->lines;
}

void LineCache::insert(quint64 key, const QList<TextLine> &lines)
{
    m_lines.insert(key, {lines, m_frame});
}

void LineCache::endFrame()
{
    if (m_lines.size() > m_capacity)
        m_lines.removeIf([this](const auto &entry) { return entry.value().frame != m_frame; });
    ++m_frame;
}
