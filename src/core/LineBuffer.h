#pragma once

#include <QByteArray>
#include <QStringList>

// Cuts a child's output into lines. A line is complete at its line feed, so one written in two
// pieces stays one line; a line that never ends is cut at the cap, so it cannot grow without
// bound. Empty lines are dropped.
class LineBuffer
{
public:
    static constexpr qsizetype defaultCap = 64 * 1024;

    explicit LineBuffer(qsizetype cap = defaultCap)
        : m_cap(cap)
    { }

    // The lines that `bytes` completes.
    QStringList append(const QByteArray &bytes);
    // What is left without its line feed (the last words before an exit), as lines.
    QStringList flush();
    void clear() { m_partial.clear(); }

private:
    qsizetype m_cap;
    QByteArray m_partial;
};
