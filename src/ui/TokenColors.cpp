/*
 * Remembers each widget's token colour, so apply() can paint the text colour again on every widget
 * that still exists.
 */
#include "ui/TokenColors.h"

namespace {

void paint(QWidget *widget, const VelkoTokens::Pair &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, VelkoTokens::color(color));
    widget->setPalette(palette);
}

} // namespace

void TokenColors::set(QWidget *widget, const VelkoTokens::Pair &color)
{
    m_colors.append({widget, color});
    paint(widget, color);
}

void TokenColors::apply()
{
    // QPointer entries turn null when their widget is deleted, so those entries are skipped but
    // never removed.
    for (const auto &[widget, color] : std::as_const(m_colors))
        if (widget)
            paint(widget, color);
}
