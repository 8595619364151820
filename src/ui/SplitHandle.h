#pragma once

#include <QWidget>

#include <optional>

// The 7-pixel strip between the page and the panel. Dragging it to the left widens the panel;
// the width stays within the range the split allows.
class SplitHandle : public QWidget
{
    Q_OBJECT

public:
    static constexpr int thickness = 7;

    explicit SplitHandle(QWidget *parent = nullptr);

    // The panel's width and the range it may take.
    void setWidth(int width) { m_width = width; }
    void setRange(int lowest, int highest);

Q_SIGNALS:
    void widthChanged(int width);
    void dragFinished(int width);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    int m_width = 0;
    int m_lowest = 0;
    int m_highest = 0;
    // Where the drag started: the panel's width and the pointer's global x.
    std::optional<std::pair<int, qreal>> m_start;
};
