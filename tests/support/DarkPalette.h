/*
 * Builds a dark QPalette by starting from the Fusion style's standard palette and overwriting its
 * colour roles with fixed dark values. Disabled text roles then get a separate mid grey, so
 * greyed-out controls stay distinguishable from active ones.
 */
#pragma once

#include <QColor>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

#include <memory>

// The palette a desktop in its dark scheme gives a Qt application, for the windows rendered and
// tested in both schemes.
inline QPalette darkPalette()
{
    // QStyleFactory::create hands back a new style that the unique_ptr frees on return; only the
    // palette, a value type, is kept.
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette palette = fusion->standardPalette();
    const QColor window(45, 45, 45), base(30, 30, 30), text(230, 230, 230);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, window);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::Highlight, QColor(70, 99, 140));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::ToolTipBase, window);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, QColor(138, 138, 138));
    palette.setColor(QPalette::Light, QColor(70, 70, 70));
    palette.setColor(QPalette::Midlight, QColor(60, 60, 60));
    palette.setColor(QPalette::Mid, QColor(40, 40, 40));
    palette.setColor(QPalette::Dark, QColor(20, 20, 20));
    palette.setColor(QPalette::Shadow, Qt::black);
    // setColor without a group, as above, sets the role in every colour group, so without this
    // loop disabled text would look as bright as active text.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, QColor(128, 128, 128));
    return palette;
}
