#pragma once

#include <QImage>
#include <QList>
#include <QPoint>
#include <QRect>

#include <map>
#include <mutex>

// Where this process's floating windows (the recording indicator, the countdown) are on the
// screen, kept current by the windows themselves, so that a recording covers them in every frame
// before it compares frames and ignores clicks on them. Any thread.
class OwnWindows
{
public:
    static OwnWindows &shared();

    // A key of its own for one window.
    quint64 newKey();
    // The window's rectangle in root-window pixels.
    void set(quint64 key, const QRect &rect);
    void remove(quint64 key);

    QList<QRect> rects() const;
    bool contains(const QPoint &point) const;
    // Fills every rectangle with flat grey within `image`, whose top-left corner is at `origin`.
    void cover(QImage &image, const QPoint &origin) const;

private:
    mutable std::mutex m_mutex;
    std::map<quint64, QRect> m_rects;
    quint64 m_nextKey = 1;
};
