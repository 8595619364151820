/*
 * Turns horizontal drags on the strip into panel widths. A press records the current width and the
 * pointer's x. Each move computes a clamped width and emits widthChanged only when it differs.
 * Release emits dragFinished with the final width. Painting fills the strip with the background
 * colour and draws a one-pixel line down its middle.
 */
#include "ui/SplitHandle.h"

#include "ui/VelkoTokens.h"

#include <QMouseEvent>
#include <QPainter>

SplitHandle::SplitHandle(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("splitHandle"));
    setFixedWidth(thickness);
    setCursor(Qt::SplitHCursor);
}

void SplitHandle::setRange(int lowest, int highest)
{
    m_lowest = lowest;
    // When highest is below lowest, it is raised to lowest, so std::clamp never gets an inverted
    // range.
    m_highest = std::max(lowest, highest);
}

void SplitHandle::mousePressEvent(QMouseEvent *event)
{
    // Only the left button starts a drag; other buttons leave m_start empty, so moves and releases
    // are ignored.
    if (event->button() == Qt::LeftButton)
        m_start = {m_width, event->globalPosition().x()};
}

void SplitHandle::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_start)
        return;
    // The width moves opposite to the pointer. Example: starting width 300, pointer 40 px left
    // gives moved −40, so the width becomes 340 before clamping.
    const int moved = qRound(event->globalPosition().x() - m_start->second);
    const int width = std::clamp(m_start->first - moved, m_lowest, m_highest);
    if (width != m_width) {
        m_width = width;
        Q_EMIT widthChanged(width);
    }
}

void SplitHandle::mouseReleaseEvent(QMouseEvent *)
{
    if (m_start) {
        m_start.reset();
        Q_EMIT dragFinished(m_width);
    }
}

void SplitHandle::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const bool dark = VelkoTokens::isDark(palette());
    painter.fillRect(rect(), VelkoTokens::color(VelkoTokens::Color::bg, dark));
    painter.fillRect(QRect(width() / 2, 0, 1, height()),
                     VelkoTokens::color(VelkoTokens::Color::line, dark));
}
