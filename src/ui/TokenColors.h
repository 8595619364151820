#pragma once

#include "ui/VelkoTokens.h"

#include <QList>
#include <QPointer>
#include <QWidget>

#include <utility>

// Text colours from the design tokens for a view's widgets, applied again when the desktop
// switches between light and dark (call apply() on the view's palette change).
class TokenColors
{
public:
    void set(QWidget *widget, const VelkoTokens::Pair &color);
    void apply();

private:
    QList<std::pair<QPointer<QWidget>, VelkoTokens::Pair>> m_colors;
};
