#pragma once

#include <QList>
#include <QPoint>
#include <QRect>
#include <QString>

// One recognised line of text with the boxes of its parts, in image pixels.
struct TextLine
{
    QString text; // words joined by single spaces
    QList<QRect> boxes; // per UTF-16 unit of `text`: its symbol's box, empty for spaces
    QList<int> words; // per UTF-16 unit: its word's index in `wordBoxes`, -1 for spaces
    QList<QRect> wordBoxes;
    QRect box; // the whole line

    // The line as read from an image `scale` times larger, placed at `origin`.
    TextLine placed(int scale, QPoint origin) const;
    // The line with every box cut to `area`: what was read from there lies nowhere else.
    TextLine clipped(const QRect &area) const;

    // Parts of lines read side by side, joined into whole lines: parts that share most of their
    // height are one line, left to right, a space between them.
    static QList<TextLine> joined(QList<TextLine> parts);
};
