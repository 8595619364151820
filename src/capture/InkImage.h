#pragma once

#include <QImage>

// Text as the recogniser reads it best: dark ink on a white background, whatever the colours on
// the screen. Each tile of the frame takes its most frequent grey as its background; a pixel's
// darkness is its distance from that background, so light text on a dark terminal and dark
// text on a light page come out alike, and the recogniser's own inverted second pass is not
// needed.
namespace InkImage {

// A Format_Grayscale8 image of the frame's size; a 32-bit frame is read as B, G, R, X bytes.
QImage of(const QImage &frame);

} // namespace InkImage
