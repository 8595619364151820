#include "platform/linux/wayland/StreamCursor.h"

#include <QPainter>

#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

#include <cstring>

namespace {

// The bitmap layouts producers send; byte order as in memory.
QImage::Format bitmapFormat(uint32_t format)
{
    switch (format) {
    case SPA_VIDEO_FORMAT_RGBA:
        return QImage::Format_RGBA8888;
    case SPA_VIDEO_FORMAT_BGRA:
        return QImage::Format_ARGB32;
    default:
        return QImage::Format_Invalid;
    }
}

// The largest pointer picture taken; producers send 64 × 64 or a little more.
constexpr int largestBitmap = 1024;

} // namespace

bool StreamCursor::update(const void *meta, std::size_t size)
{
    if (!meta || size < sizeof(spa_meta_cursor))
        return false;
    spa_meta_cursor cursor {};
    std::memcpy(&cursor, meta, sizeof cursor);
    if (!spa_meta_cursor_is_valid(&cursor))
        return false;
    const auto *bytes = static_cast<const uchar *>(meta);
    m_position = QPoint(cursor.position.x, cursor.position.y);
    ++m_serial;

    if (cursor.bitmap_offset < sizeof(spa_meta_cursor) ||
        std::size_t(cursor.bitmap_offset) + sizeof(spa_meta_bitmap) > size)
        return true; // no new picture
    spa_meta_bitmap bitmap {};
    std::memcpy(&bitmap, bytes + cursor.bitmap_offset, sizeof bitmap);
    if (!spa_meta_bitmap_is_valid(&bitmap))
        return true;
    // A bitmap without data, or of no size, hides the pointer.
    if (bitmap.offset < sizeof(spa_meta_bitmap) || bitmap.size.width == 0 ||
        bitmap.size.height == 0) {
        m_image = QImage();
        return true;
    }
    const QImage::Format format = bitmapFormat(bitmap.format);
    const int width = int(qMin<uint32_t>(bitmap.size.width, largestBitmap + 1));
    const int height = int(qMin<uint32_t>(bitmap.size.height, largestBitmap + 1));
    const qint64 stride = bitmap.stride > 0 ? bitmap.stride : qint64(width) * 4;
    const std::size_t start = std::size_t(cursor.bitmap_offset) + bitmap.offset;
    if (format == QImage::Format_Invalid || width > largestBitmap || height > largestBitmap ||
        stride < qint64(width) * 4 ||
        start + std::size_t(stride) * std::size_t(height - 1) + std::size_t(width) * 4 > size)
        return true; // a picture that cannot be read: the last one stands
    QImage image(width, height, format);
    for (int y = 0; y < height; ++y)
        std::memcpy(image.scanLine(y), bytes + start + std::size_t(stride) * std::size_t(y),
                    std::size_t(width) * 4);
    m_image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    m_hotspot = QPoint(cursor.hotspot.x, cursor.hotspot.y);
    return true;
}

void StreamCursor::drawInto(QImage &picture) const
{
    if (!m_position || m_image.isNull() || picture.isNull())
        return;
    QPainter painter(&picture);
    painter.drawImage(*m_position - m_hotspot, m_image);
}

std::optional<QPoint> StreamCursor::toScreen(QPoint point, QSize streamSize, const QRect &monitor)
{
    if (streamSize.isEmpty() || monitor.isEmpty() || point.x() < 0 || point.y() < 0 ||
        point.x() >= streamSize.width() || point.y() >= streamSize.height())
        return std::nullopt;
    return monitor.topLeft() +
        QPoint(int(qint64(point.x()) * monitor.width() / streamSize.width()),
               int(qint64(point.y()) * monitor.height() / streamSize.height()));
}
