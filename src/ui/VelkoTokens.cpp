/*
 * Resolves a colour token to its light or dark variant; the one-argument form reads the
 * application palette on every call, so it follows a scheme change.
 */
#include "ui/VelkoTokens.h"

#include <QGuiApplication>

namespace VelkoTokens {

bool isDark(const QPalette &palette)
{
    // Equal lightness counts as light.
    return palette.color(QPalette::Window).lightness() <
        palette.color(QPalette::WindowText).lightness();
}

QColor color(const Pair &pair)
{
    return color(pair, isDark(QGuiApplication::palette()));
}

QColor color(const Pair &pair, bool dark)
{
    return (dark ? pair.dark : pair.light).color();
}

} // namespace VelkoTokens
