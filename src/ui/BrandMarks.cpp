#include "ui/BrandMarks.h"

#include "core/Paths.h"

#include <QFileInfo>
#include <QIcon>
#include <QPainter>

namespace {

QString iconPath(const QString &file)
{
    return Paths::bundleResources() + QStringLiteral("/icons/") + file;
}

QPixmap render(const QString &file, int size, double scale, qreal ratio)
{
    if (!QFileInfo::exists(iconPath(file)))
        return {};
    QPixmap canvas(QSize(size, size) * ratio);
    canvas.setDevicePixelRatio(ratio);
    canvas.fill(Qt::transparent);
    const int drawn = qRound(size * scale * ratio);
    const QPixmap mark = QIcon(iconPath(file)).pixmap(QSize(drawn, drawn));
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const qreal side = size * scale;
    painter.drawPixmap(QRectF((size - side) / 2, (size - side) / 2, side, side), mark,
                       QRectF(mark.rect()));
    return canvas;
}

} // namespace

QPixmap BrandMarks::provider(const QString &id, int size, qreal ratio)
{
    if (id == QLatin1String("google"))
        return render(QStringLiteral("brand-google.svg"), size, 1, ratio);
    if (id == QLatin1String("microsoft"))
        return render(QStringLiteral("brand-microsoft.svg"), size, 0.9, ratio);
    return {};
}

QPixmap BrandMarks::symbol(const QString &name, int size, const QColor &color, qreal ratio)
{
    QPixmap pixmap = render(QStringLiteral("panel-%1.svg").arg(name), size, 1, ratio);
    if (pixmap.isNull())
        return pixmap;
    QPainter painter(&pixmap);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRect(0, 0, size, size), color);
    return pixmap;
}
