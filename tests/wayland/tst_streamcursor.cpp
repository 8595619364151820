/*
 * Checks StreamCursor, which reads PipeWire's per-buffer cursor metadata into a position, hotspot,
 * picture and serial. It also draws that picture into a frame and maps stream points to screen
 * coordinates. cursorMeta builds the metadata region byte by byte: a spa_meta_cursor, then
 * optionally a spa_meta_bitmap and its pixels. Rows can then bend sizes, strides, formats and
 * lengths. update() must say whether a buffer carried news, the serial must rise with each piece
 * of news, and a later buffer may keep or drop an earlier picture.
 */
#include "platform/linux/wayland/StreamCursor.h"

#include <QTest>

#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

#include <cstring>

using OptionalPoint = std::optional<QPoint>;
// Registers the optional point as a QTest column, so a row can expect no position at all.
Q_DECLARE_METATYPE(OptionalPoint)

namespace {

// A cursor's picture as a producer sends it: `width` × `height` pixels of `bytes` each (4 bytes
// in the format's order), rows `stride` bytes apart.
struct Bitmap
{
    uint32_t format = SPA_VIDEO_FORMAT_RGBA;
    uint32_t width = 0;
    uint32_t height = 0;
    // Bytes from the start of one row to the next; 0 leaves the row length unstated.
    int32_t stride = 0;
    QByteArray bytes;
    // False writes a header whose data offset is 0, which says no pixels follow.
    bool withData = true;
};

// The cursor metadata of one buffer, laid out as PipeWire lays it out: the cursor, then the
// bitmap's header, then its pixels; `room` is the size of the region the producer filled.
QByteArray cursorMeta(uint32_t id, QPoint position, QPoint hotspot,
                      const std::optional<Bitmap> &bitmap = std::nullopt, int room = 0)
{
    spa_meta_cursor cursor {};
    cursor.id = id;
    cursor.position = {position.x(), position.y()};
    cursor.hotspot = {hotspot.x(), hotspot.y()};
    // Room for the cursor is reserved first and filled only after the bitmap branch, since that
    // branch sets bitmap_offset.
    QByteArray meta(sizeof cursor, '\0');
    if (bitmap) {
        // The header sits right after the cursor, and its own offset counts from the header's
        // start, so the pixels follow the header directly.
        cursor.bitmap_offset = sizeof cursor;
        spa_meta_bitmap header {};
        header.format = bitmap->format;
        header.size = {bitmap->width, bitmap->height};
        header.stride = bitmap->stride;
        header.offset = bitmap->withData ? sizeof header : 0;
        meta.append(reinterpret_cast<const char *>(&header), sizeof header);
        meta.append(bitmap->bytes);
    }
    std::memcpy(meta.data(), &cursor, sizeof cursor);
    // Zero-fills up to room, as a producer whose region is larger than what it wrote.
    if (room > 0)
        meta.resize(room, '\0');
    return meta;
}

// Two pixels in a row, red then half-transparent blue, in the byte order of RGBA or BGRA.
QByteArray redBlue(uint32_t format, int padding = 0)
{
    QByteArray row = format == SPA_VIDEO_FORMAT_BGRA
        ? QByteArray("\x00\x00\xff\xff\xff\x00\x00\x80", 8)
        : QByteArray("\xff\x00\x00\xff\x00\x00\xff\x80", 8);
    // Padding bytes after the two pixels make a row longer than its pixels.
    return row + QByteArray(padding, '\x55');
}

bool update(StreamCursor &cursor, const QByteArray &meta)
{
    // Passes the raw region and its byte length, as a buffer's metadata would give them.
    return cursor.update(meta.constData(), std::size_t(meta.size()));
}

const QRgb red = qRgba(255, 0, 0, 255);

} // namespace

class TestStreamCursor : public QObject
{
    Q_OBJECT

private slots:
    void readsTheMetadata_data()
    {
        QTest::addColumn<QByteArray>("meta");
        QTest::addColumn<bool>("news");
        QTest::addColumn<OptionalPoint>("position");
        QTest::addColumn<QSize>("imageSize"); // 0 × 0: no picture
        QTest::addColumn<QPoint>("hotspot");

        // Two pixels of 4 bytes make the 8-byte stride exactly one row.
        const Bitmap rgba {SPA_VIDEO_FORMAT_RGBA, 2, 1, 8, redBlue(SPA_VIDEO_FORMAT_RGBA)};
        const Bitmap bgra {SPA_VIDEO_FORMAT_BGRA, 2, 1, 8, redBlue(SPA_VIDEO_FORMAT_BGRA)};
        // Stride 12 is 8 pixel bytes plus 4 of padding; two such rows make a 2×2 picture.
        const Bitmap padded {SPA_VIDEO_FORMAT_RGBA, 2, 2, 12,
                             redBlue(SPA_VIDEO_FORMAT_RGBA, 4) + redBlue(SPA_VIDEO_FORMAT_RGBA, 4)};
        const Bitmap noStride {SPA_VIDEO_FORMAT_RGBA, 2, 1, 0, redBlue(SPA_VIDEO_FORMAT_RGBA)};
        // A stride of 4 is shorter than the 8 bytes two pixels need, so the picture is refused
        // while the position is still read.
        const Bitmap shortRows {SPA_VIDEO_FORMAT_RGBA, 2, 1, 4, redBlue(SPA_VIDEO_FORMAT_RGBA)};
        const Bitmap unknownFormat {SPA_VIDEO_FORMAT_ARGB, 2, 1, 8, redBlue(SPA_VIDEO_FORMAT_RGBA)};
        // 100000 rows at stride 400000 would need 40 gigabytes and none are present, so the
        // picture must be refused.
        const Bitmap huge {SPA_VIDEO_FORMAT_RGBA, 100000, 100000, 400000, {}};
        // Two rows at stride 8 need 16 bytes, but only 8 follow the header.
        const Bitmap cutOff {SPA_VIDEO_FORMAT_RGBA, 2, 2, 8, redBlue(SPA_VIDEO_FORMAT_RGBA)};

        QTest::newRow("the place alone")
            << cursorMeta(1, {300, 400}, {}) << true << OptionalPoint(QPoint(300, 400))
            << QSize(0, 0) << QPoint();
        // Cursor id 0 means the metadata carries nothing: no news and no position.
        QTest::newRow("nothing new")
            << cursorMeta(0, {300, 400}, {}) << false << OptionalPoint() << QSize(0, 0) << QPoint();
        // Eight bytes are fewer than one spa_meta_cursor, so nothing can be read.
        QTest::newRow("a region too small for the cursor")
            << cursorMeta(1, {300, 400}, {}).left(8) << false << OptionalPoint() << QSize(0, 0)
            << QPoint();
        QTest::newRow("with an RGBA picture")
            << cursorMeta(7, {5, 6}, {1, 0}, rgba) << true << OptionalPoint(QPoint(5, 6))
            << QSize(2, 1) << QPoint(1, 0);
        QTest::newRow("with a BGRA picture")
            << cursorMeta(7, {5, 6}, {1, 0}, bgra) << true << OptionalPoint(QPoint(5, 6))
            << QSize(2, 1) << QPoint(1, 0);
        QTest::newRow("rows padded") << cursorMeta(7, {5, 6}, {0, 1}, padded) << true
                                     << OptionalPoint(QPoint(5, 6)) << QSize(2, 2) << QPoint(0, 1);
        // A stride of 0 is still read, as rows packed at width times 4 bytes.
        QTest::newRow("rows of no stated length")
            << cursorMeta(7, {5, 6}, {}, noStride) << true << OptionalPoint(QPoint(5, 6))
            << QSize(2, 1) << QPoint();
        QTest::newRow("in a region larger than it")
            << cursorMeta(7, {5, 6}, {1, 0}, rgba, 4096) << true << OptionalPoint(QPoint(5, 6))
            << QSize(2, 1) << QPoint(1, 0);
        QTest::newRow("rows shorter than the picture")
            << cursorMeta(7, {5, 6}, {}, shortRows) << true << OptionalPoint(QPoint(5, 6))
            << QSize(0, 0) << QPoint();
        QTest::newRow("a format not read")
            << cursorMeta(7, {5, 6}, {}, unknownFormat) << true << OptionalPoint(QPoint(5, 6))
            << QSize(0, 0) << QPoint();
        QTest::newRow("a picture far too large")
            << cursorMeta(7, {5, 6}, {}, huge) << true << OptionalPoint(QPoint(5, 6)) << QSize(0, 0)
            << QPoint();
        QTest::newRow("a picture reaching past the region")
            << cursorMeta(7, {5, 6}, {}, cutOff) << true << OptionalPoint(QPoint(5, 6))
            << QSize(0, 0) << QPoint();
        // The region stops 8 bytes into the bitmap header; the position is still news, but there
        // is no picture.
        QTest::newRow("a bitmap header reaching past the region")
            << cursorMeta(7, {5, 6}, {}, rgba).left(int(sizeof(spa_meta_cursor)) + 8) << true
            << OptionalPoint(QPoint(5, 6)) << QSize(0, 0) << QPoint();
    }

    void readsTheMetadata()
    {
        QFETCH(QByteArray, meta);
        QFETCH(bool, news);
        QFETCH(OptionalPoint, position);
        QFETCH(QSize, imageSize);
        QFETCH(QPoint, hotspot);

        StreamCursor cursor;
        QCOMPARE(update(cursor, meta), news);
        QCOMPARE(cursor.position(), position);
        QCOMPARE(cursor.image().size(), imageSize);
        QCOMPARE(cursor.hotspot(), hotspot);
        // A fresh cursor's serial is 0 and moves only when update reports news.
        QCOMPARE(cursor.serial() > 0, news);
        if (!cursor.image().isNull()) {
            // The red pixel starts the last row; in the padded row this checks that the second row
            // is read at the stride.
            QCOMPARE(cursor.image().pixel(0, imageSize.height() - 1), red);
            // Half-transparent blue, premultiplied.
            const QRgb blue = cursor.image().pixel(1, 0);
            QCOMPARE(qAlpha(blue), 0x80);
            QCOMPARE(qRed(blue), 0);
            // Premultiplying full blue by alpha 0x80 can round either way, hence the range.
            QVERIFY(qBlue(blue) >= 0x7f && qBlue(blue) <= 0x80);
        }
    }

    // What a later buffer says of the picture, after one that sent a picture.
    void keepsOrDropsThePicture_data()
    {
        QTest::addColumn<QByteArray>("later");
        QTest::addColumn<bool>("pictureStays");

        const Bitmap empty {SPA_VIDEO_FORMAT_RGBA, 0, 0, 0, {}};
        const Bitmap withoutData {SPA_VIDEO_FORMAT_RGBA, 2, 1, 8, {}, false};
        // Format 0 makes the bitmap invalid; the earlier picture is left as it was.
        const Bitmap invalid {0, 0, 0, 0, {}};
        QTest::newRow("a move alone") << cursorMeta(7, {9, 9}, {}) << true;
        QTest::newRow("a bitmap of no size hides it") << cursorMeta(7, {9, 9}, {}, empty) << false;
        QTest::newRow("a bitmap without data hides it")
            << cursorMeta(7, {9, 9}, {}, withoutData) << false;
        QTest::newRow("an invalid bitmap is no news") << cursorMeta(7, {9, 9}, {}, invalid) << true;
    }

    void keepsOrDropsThePicture()
    {
        QFETCH(QByteArray, later);
        QFETCH(bool, pictureStays);

        StreamCursor cursor;
        // The first buffer sets a 2×1 picture with hotspot (1, 0).
        QVERIFY(update(
            cursor,
            cursorMeta(7, {5, 6}, {1, 0},
                       Bitmap {SPA_VIDEO_FORMAT_RGBA, 2, 1, 8, redBlue(SPA_VIDEO_FORMAT_RGBA)})));
        const quint64 serial = cursor.serial();
        QVERIFY(update(cursor, later));
        QCOMPARE(cursor.position(), OptionalPoint(QPoint(9, 9)));
        QCOMPARE(!cursor.image().isNull(), pictureStays);
        // Every later row is news, so the serial rises even when the picture stays.
        QVERIFY(cursor.serial() > serial);
    }

    void drawsThePointerAtItsHotspot_data()
    {
        QTest::addColumn<QPoint>("position");
        QTest::addColumn<QPoint>("redAt");

        // The red pixel is the picture's first; the hotspot is its second.
        QTest::newRow("inside") << QPoint(10, 10) << QPoint(9, 10);
        // With hotspot (1, 0) the red pixel lands one column left of the position: here at x −1,
        // off the image and clipped.
        QTest::newRow("partly off the left edge") << QPoint(0, 3) << QPoint(-1, 3);
        QTest::newRow("at the far corner") << QPoint(19, 19) << QPoint(18, 19);
    }

    void drawsThePointerAtItsHotspot()
    {
        QFETCH(QPoint, position);
        QFETCH(QPoint, redAt);

        StreamCursor cursor;
        QVERIFY(update(
            cursor,
            cursorMeta(7, position, {1, 0},
                       Bitmap {SPA_VIDEO_FORMAT_RGBA, 2, 1, 8, redBlue(SPA_VIDEO_FORMAT_RGBA)})));
        // A white frame, so every pixel the cursor touches can be counted.
        QImage picture(20, 20, QImage::Format_RGB32);
        picture.fill(Qt::white);
        cursor.drawInto(picture);
        int changed = 0;
        for (int y = 0; y < picture.height(); ++y) {
            for (int x = 0; x < picture.width(); ++x)
                changed += picture.pixel(x, y) != qRgb(255, 255, 255);
        }
        const bool redInside = picture.rect().contains(redAt);
        if (redInside)
            QCOMPARE(picture.pixel(redAt), red);
        // Half-transparent blue over white.
        const QRgb blended = picture.pixel(position);
        // Blue at alpha 0x80 over white leaves red near half of 255, about 127, and blue at full.
        QVERIFY(qRed(blended) > 100 && qRed(blended) < 150);
        QCOMPARE(qBlue(blended), 255);
        // Only the cursor's pixels may change: two when both land inside, one when the red one is
        // clipped.
        QCOMPARE(changed, redInside ? 2 : 1);
    }

    void drawsNothingWithoutAPicture()
    {
        StreamCursor cursor;
        QVERIFY(update(cursor, cursorMeta(7, {10, 10}, {})));
        QImage picture(20, 20, QImage::Format_RGB32);
        picture.fill(Qt::white);
        // A deep copy, so the comparison is against the frame as it was before drawing.
        const QImage before = picture.copy();
        cursor.drawInto(picture);
        QCOMPARE(picture, before);
    }

    void mapsStreamPointsToTheScreen_data()
    {
        QTest::addColumn<QPoint>("point");
        QTest::addColumn<QSize>("streamSize");
        QTest::addColumn<QRect>("monitor");
        QTest::addColumn<OptionalPoint>("screen");

        const QRect full(0, 0, 1920, 1080);
        QTest::newRow("the monitor at the origin")
            << QPoint(300, 400) << QSize(1920, 1080) << full << OptionalPoint(QPoint(300, 400));
        QTest::newRow("its last pixel")
            << QPoint(1919, 1079) << QSize(1920, 1080) << full << OptionalPoint(QPoint(1919, 1079));
        QTest::newRow("a monitor to the right")
            << QPoint(0, 10) << QSize(1280, 1024) << QRect(1920, 0, 1280, 1024)
            << OptionalPoint(QPoint(1920, 10));
        // The monitor's offset is added to the stream point: (10, 10) plus (−1280, −200) gives
        // (−1270, −190).
        QTest::newRow("a monitor left of and above the origin")
            << QPoint(10, 10) << QSize(1280, 720) << QRect(-1280, -200, 1280, 720)
            << OptionalPoint(QPoint(-1270, -190));
        // A 2880-wide stream of a 1920-wide monitor is a scale of 1.5, so (1440, 810) maps to
        // (960, 540).
        QTest::newRow("a monitor scaled by 1.5")
            << QPoint(1440, 810) << QSize(2880, 1620) << full << OptionalPoint(QPoint(960, 540));
        // Scale 2 halves (3839, 2159) to (1919, 1079) when rounded down, and the 1920 offset then
        // gives (3839, 1079).
        QTest::newRow("a monitor scaled by 2, off the origin")
            << QPoint(3839, 2159) << QSize(3840, 2160) << QRect(1920, 0, 1920, 1080)
            << OptionalPoint(QPoint(3839, 1079));
        QTest::newRow("left of the picture")
            << QPoint(-1, 5) << QSize(1920, 1080) << full << OptionalPoint();
        // x 1920 is one past the last column, so the point is outside the picture.
        QTest::newRow("right of the picture")
            << QPoint(1920, 5) << QSize(1920, 1080) << full << OptionalPoint();
        QTest::newRow("below the picture")
            << QPoint(5, 1080) << QSize(1920, 1080) << full << OptionalPoint();
        // Without a stream size there is no scale to map by, so no point is given.
        QTest::newRow("before the stream's size is known")
            << QPoint(5, 5) << QSize() << full << OptionalPoint();
        // An empty monitor rectangle gives no scale either.
        QTest::newRow("a monitor of no size")
            << QPoint(5, 5) << QSize(1920, 1080) << QRect() << OptionalPoint();
    }

    void mapsStreamPointsToTheScreen()
    {
        QFETCH(QPoint, point);
        QFETCH(QSize, streamSize);
        QFETCH(QRect, monitor);
        QFETCH(OptionalPoint, screen);

        // toScreen is static and needs no cursor state, only the stream size and monitor
        // rectangle.
        QCOMPARE(StreamCursor::toScreen(point, streamSize, monitor), screen);
    }
};

QTEST_GUILESS_MAIN(TestStreamCursor)
#include "tst_streamcursor.moc"
