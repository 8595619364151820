#include "platform/OwnWindows.h"

#include <QPainter>

namespace {

// The grey the screen source covers our other windows with.
constexpr QRgb coverGrey = 0xff808080;

} // namespace

OwnWindows &OwnWindows::shared()
{
    static OwnWindows windows;
    return windows;
}

quint64 OwnWindows::newKey()
{
    std::lock_guard lock(m_mutex);
    return m_nextKey++;
}

void OwnWindows::set(quint64 key, const QRect &rect)
{
    std::lock_guard lock(m_mutex);
    m_rects[key] = rect;
}

void OwnWindows::remove(quint64 key)
{
    std::lock_guard lock(m_mutex);
    m_rects.erase(key);
}

QList<QRect> OwnWindows::rects() const
{
    std::lock_guard lock(m_mutex);
    QList<QRect> all;
    for (const auto &[key, rect] : m_rects)
        all.append(rect);
    return all;
}

bool OwnWindows::contains(const QPoint &point) const
{
    std::lock_guard lock(m_mutex);
    for (const auto &[key, rect] : m_rects) {
        if (rect.contains(point))
            return true;
    }
    return false;
}

void OwnWindows::cover(QImage &image, const QPoint &origin) const
{
    const QList<QRect> all = rects();
    if (all.isEmpty())
        return;
    const QRect bounds = image.rect();
    QPainter painter(&image);
    for (const QRect &rect : all) {
        const QRect area = rect.translated(-origin).intersected(bounds);
        if (!area.isEmpty())
            painter.fillRect(area, QColor::fromRgb(coverGrey));
    }
}
