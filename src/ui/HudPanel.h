#pragma once

#include "ui/FloatingPanel.h"

#include <QPointer>

#include <functional>

class PipelineClient;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTimer;

// The pill shown while a recording runs: a dot (grey while the recorder starts, then red), the
// time since the start, the frames kept so far, and Stop. It can be dragged by its background.
// Ctrl+. stops while its window has the keyboard.
class HudPanel : public FloatingPanel
{
    Q_OBJECT

public:
    static constexpr QSize size {250, 44};

    HudPanel(PipelineClient *client, std::function<void()> onStop);

    QString timeText() const;
    QString framesText() const;
    QPushButton *stopButton() const { return m_stop; }
    // The dot's colour now.
    QColor dotColor() const;

protected:
    QPainterPath outline() const override;
    void paletteChanged() override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    void refresh();
    bool starting() const;

    QPointer<PipelineClient> m_client;
    std::function<void()> m_onStop;
    QHBoxLayout *m_row;
    QLabel *m_time;
    QLabel *m_frames;
    QPushButton *m_stop;
    QTimer *m_tick;
    QPoint m_grab;
};
