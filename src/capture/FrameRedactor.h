#pragma once

#include "capture/TextRecognizer.h"

#include <QImage>
#include <QList>
#include <QRect>
#include <QRegularExpression>
#include <QString>

#include <utility>

// Covers what looks like a credential in a frame (provider keys and tokens, password assignments,
// card numbers, long random-looking strings) with grey boxes before the frame is stored.
namespace FrameRedactor {

// Built once, thread-safely, on first use; a pattern that does not compile is left out.
const QList<QRegularExpression> &patterns();
// Undoes look-alike characters one for one, so offsets carry over between both strings.
QString normalised(const QString &text);
// A word of no known format that still looks like a key.
bool looksLikeKey(const QString &word);
// Character ranges (start, length) of every pattern match in an already normalised line, in
// pattern order, then of every key of a known format as recognition reads it from small text: a
// separator of its prefix lost or changed, the run after it split by spaces.
QList<std::pair<qsizetype, qsizetype>> patternRanges(const QString &text);
// Where an already normalised line seems to begin a key: a vendor's prefix, even read broken,
// or the value after a word such as key, token, secret or password.
QList<qsizetype> keyStarts(const QString &text);
// Character ranges (start, length) of secrets in an already normalised line: every pattern
// match in pattern order, then every space-separated word that looks like a key.
QList<std::pair<qsizetype, qsizetype>> secretRanges(const QString &text);
// Boxes of the secrets in recognised lines, in image pixels: every symbol and word box a range
// touches, as high as its line, else the line's box. Ranges are also looked for with the
// narrow gaps recognition leaves inside long tokens closed.
QList<QRect> secretBoxes(const QList<TextRecognizer::Line> &lines);
// Lines whose symbols are mostly this high or lower (text of some 21 pixels and under) may have
// lost a thin stroke, such as an underscore, at the first reading.
constexpr int smallLetters = 16;
// For each line, where it is worth reading again, larger, before deciding (empty where not):
// lines of small letters that seem to begin a key nothing covers, or hold a key of no known
// format whose prefix may have been garbled.
QList<QRect> closerLookAreas(const QList<TextRecognizer::Line> &lines);
// The boxes of a frame's lines, with the closer look at the areas above.
QList<QRect> secretBoxes(const QImage &image, TextRecognizer &recognizer);
// The image with every secret box painted grey (grown by 3 pixels on every side); the image
// itself, untouched, when there is nothing to cover or recognition failed.
QImage redacted(const QImage &image, TextRecognizer &recognizer);
QImage covered(const QImage &image, const QList<QRect> &boxes);

} // namespace FrameRedactor
