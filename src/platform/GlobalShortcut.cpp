#include "platform/GlobalShortcut.h"

#include <QKeySequence>
#include <QStringList>

QString GlobalShortcut::describe(QKeyCombination keys)
{
    QStringList parts;
    const Qt::KeyboardModifiers modifiers = keys.keyboardModifiers();
    if (modifiers & Qt::ControlModifier)
        parts << QStringLiteral("Ctrl");
    if (modifiers & Qt::AltModifier)
        parts << QStringLiteral("Alt");
    if (modifiers & Qt::ShiftModifier)
        parts << QStringLiteral("Shift");
    if (modifiers & Qt::MetaModifier)
        parts << QStringLiteral("Super");
    parts << QKeySequence(keys.key()).toString(QKeySequence::NativeText);
    return parts.join(QLatin1Char('+'));
}
