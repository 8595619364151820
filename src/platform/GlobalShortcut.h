#pragma once

#include <QString>
#include <Qt>

#include <functional>
#include <memory>

// What a shortcut is for, as a desktop that lists each application's shortcuts names it.
struct ShortcutPurpose
{
    QString id;
    QString description;
};

// One system-wide keyboard shortcut. It delivers presses on the thread that created it, through
// that thread's event loop; destruction releases the shortcut.
class GlobalShortcut
{
public:
    virtual ~GlobalShortcut() = default;

    // Empty when the desktop offers no way to register one. When another application holds the
    // combination, the shortcut exists but never fires, and binds no keys. `onBound` runs when
    // the keys it binds change after creation (the desktop answered, or its user chose others).
    static std::unique_ptr<GlobalShortcut> create(Qt::Key key, Qt::KeyboardModifiers modifiers,
                                                  const ShortcutPurpose &purpose,
                                                  std::function<void()> onPressed,
                                                  std::function<void()> onBound = {});

    // The keys that trigger it, as the desktop describes them; empty while none do.
    virtual QString boundKeys() const = 0;

    // Keys as this desktop's users read them: Super, not Qt's Meta ("Ctrl+Alt+Super+R").
    static QString describe(QKeyCombination keys);
};
