#pragma once

#include <QColor>
#include <QPixmap>
#include <QString>

// The marks the sign-in views show: the providers' brand marks and the panel's small symbols,
// drawn for this application as SVG files under the resources' icons.
namespace BrandMarks {

// The mark of sign-in provider `id` ("google", "microsoft") in a `size`-square pixmap for a
// screen of `ratio` device pixels per pixel; a null pixmap for any other id. The four-square
// mark takes 0.9 of the square, centred, as it reads larger than a round one.
QPixmap provider(const QString &id, int size, qreal ratio = 1);
// The panel symbol `name` ("key", "close", "lock", "lock-open", "check", "exclamation",
// "shield") in `color`.
QPixmap symbol(const QString &name, int size, const QColor &color, qreal ratio = 1);

} // namespace BrandMarks
