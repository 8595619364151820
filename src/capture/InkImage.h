#pragma once

#include <QImage>

// Text as the recogniser reads it best: dark ink on a white background, whatever the colours on
// the screen. Each tile of the frame takes its most frequent grey as its background; a pixel's
// darkness is its distance from that background, so light text on a dark terminal and dark
// text on a light page come out alike, and the recogniser's own inverted second pass is not
// needed.
namespace InkImage {

// The side of a tile: small enough that a tile rarely spans two backgrounds, large enough that
// the background outnumbers the ink even in dense 16-pixel text. A row of the ink image depends
// on nothing but the frame's rows in its band of this many rows, counted from the top.
constexpr int tile = 16;

// A Format_Grayscale8 image of the frame's size; a 32-bit frame is read as B, G, R, X bytes.
QImage of(const QImage &frame);
// Redoes the band of `rows` rows from `top` (a multiple of `tile`) of `ink`, the ink image of a
// Format_RGB32 frame of its size.
void redo(QImage &ink, const QImage &frame, int top, int rows);

} // namespace InkImage
