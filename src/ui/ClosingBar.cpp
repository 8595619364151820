#include "ui/ClosingBar.h"

#include "ui/VelkoTokens.h"

#include <QPainter>

ClosingBar::ClosingBar(QWidget *parent)
    : QWidget(parent)
{
    setFixedSize(180, 3);
    m_fill.setStartValue(0.0);
    m_fill.setEndValue(1.0);
    m_fill.setDuration(fillMs);
    m_fill.setEasingCurve(QEasingCurve::Linear);
    connect(&m_fill, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_progress = value.toReal();
        update();
    });
}

void ClosingBar::reset()
{
    m_fill.stop();
    m_progress = 0;
    m_appeared = false;
    update();
}

void ClosingBar::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!std::exchange(m_appeared, true))
        m_fill.start();
}

void ClosingBar::paintEvent(QPaintEvent *)
{
    const bool dark = VelkoTokens::isDark(palette());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(VelkoTokens::color(VelkoTokens::Color::line, dark));
    painter.drawRoundedRect(rect(), 1.5, 1.5);
    painter.setBrush(VelkoTokens::color(VelkoTokens::Color::ok, dark));
    painter.drawRoundedRect(QRectF(0, 0, width() * m_progress, height()), 1.5, 1.5);
}
