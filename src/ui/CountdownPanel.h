#pragma once

#include "ui/FloatingPanel.h"

class QVariantAnimation;

// The large 3-2-1 in the middle of the screen: a number in a dark disc, each new number fading
// in from a larger size. Clicks go through it to the window beneath.
class CountdownPanel : public FloatingPanel
{
    Q_OBJECT

public:
    static constexpr QSize size {220, 220};

    CountdownPanel();

    int number() const { return m_number; }
    // Shows `number`; nothing at all for 0.
    void setNumber(int number);

protected:
    QPainterPath outline() const override;
    void paintEvent(QPaintEvent *event) override;

private:
    int m_number = 0;
    QVariantAnimation *m_entrance;
};
