#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <cstddef>
#include <optional>

// The pointer as a screen cast's cursor metadata shows it, for streams that carry the cursor
// beside the picture rather than drawn into it: where it is in the stream's picture, its hotspot
// and its picture. The producer sends the picture only when it changed, so the last one stands.
class StreamCursor
{
public:
    // Reads the cursor metadata of one buffer: `size` bytes at `meta`, laid out as PipeWire's
    // cursor metadata with its bitmap. Anything that reaches past `size` is ignored. False when
    // the buffer said nothing new of the cursor.
    bool update(const void *meta, std::size_t size);

    // Where the pointer's hotspot is, in the stream picture's pixels; absent until a buffer said.
    std::optional<QPoint> position() const { return m_position; }
    // The pointer's picture (premultiplied ARGB) and the hotspot within it; null while the
    // pointer shows no picture (hidden, or none sent yet).
    const QImage &image() const { return m_image; }
    QPoint hotspot() const { return m_hotspot; }
    // Counts the changes update() took, so that a picture drawn with the cursor can be reused.
    quint64 serial() const { return m_serial; }

    // Draws the pointer onto a picture of the stream.
    void drawInto(QImage &picture) const;

    // The point of the screen that `point` of a stream picture of `streamSize` pixels shows, where
    // the stream shows the screen's rectangle `monitor` whole; absent when `point` lies outside
    // the picture. A monitor's rectangle is in the desktop's own units, which a scaled monitor's
    // pixels outnumber.
    static std::optional<QPoint> toScreen(QPoint point, QSize streamSize, const QRect &monitor);

private:
    std::optional<QPoint> m_position;
    QPoint m_hotspot;
    QImage m_image;
    quint64 m_serial = 0;
};
