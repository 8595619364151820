#include "ui/CountdownPanel.h"

#include <QPainter>
#include <QVariantAnimation>

namespace {

constexpr int discSize = 190;
constexpr int numberPixels = 112;
constexpr double entranceScale = 1.35;
constexpr int entranceMs = 300;

} // namespace

CountdownPanel::CountdownPanel()
    // Past the window manager: a managed window sits in a frame of the manager's, which would
    // take the clicks this one lets through.
    : FloatingPanel(Qt::WindowTransparentForInput | Qt::X11BypassWindowManagerHint)
    , m_entrance(new QVariantAnimation(this))
{
    setWindowTitle(QStringLiteral("Velko AI countdown"));
    setFixedSize(size);
    m_entrance->setStartValue(0.0);
    m_entrance->setEndValue(1.0);
    m_entrance->setDuration(entranceMs);
    m_entrance->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_entrance, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
}

void CountdownPanel::setNumber(int number)
{
    m_number = number;
    m_entrance->stop();
    m_entrance->start();
    update();
}

QPainterPath CountdownPanel::outline() const
{
    QPainterPath path;
    path.addEllipse(QRectF(QPointF(), QSizeF(discSize, discSize))
                        .translated((width() - discSize) / 2.0, (height() - discSize) / 2.0));
    return path;
}

void CountdownPanel::paintEvent(QPaintEvent *)
{
    if (m_number < 1)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 140));
    painter.drawPath(outline());

    const double progress = m_entrance->currentValue().toDouble();
    const double scale = entranceScale - (entranceScale - 1) * progress;
    painter.setOpacity(progress);
    painter.translate(width() / 2.0, height() / 2.0);
    painter.scale(scale, scale);
    QFont big = font();
    big.setPixelSize(numberPixels);
    big.setWeight(QFont::DemiBold);
    painter.setFont(big);
    painter.setPen(Qt::white);
    const QRectF box(-width() / 2.0, -height() / 2.0, width(), height());
    painter.drawText(box, Qt::AlignCenter, QString::number(m_number));
}
