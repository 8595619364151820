/*
 * Owns the HotKey for the toggle-recording purpose and the stored key choice. bind() grabs
 * chosen(). choose() checks the new keys, releases the current grab and tries the new one,
 * grabbing chosen() again when that fails; only keys that registered are saved. Both HotKey
 * callbacks go through a QPointer, so they do nothing once this object is gone, and a press posts
 * the action to the event loop.
 */
#include "app/RecordKey.h"

#include "core/HotKey.h"
#include "core/Settings.h"

#include <QKeySequence>
#include <QPointer>
#include <QSettings>

namespace {

const ShortcutPurpose purpose {QStringLiteral("toggle-recording"),
                               QStringLiteral("Start or stop recording a task")};

QString taken(QKeyCombination keys)
{
    return QStringLiteral("%1 is taken by another program on this computer — choose other keys.")
        .arg(GlobalShortcut::describe(keys));
}

} // namespace

RecordKey::RecordKey(std::function<void()> action, QObject *parent)
    : QObject(parent)
    , m_action(std::move(action))
{ }

RecordKey::~RecordKey() = default;

void RecordKey::bind()
{
    m_hotKey = grab(chosen());
    Q_EMIT boundChanged();
}

std::unique_ptr<HotKey> RecordKey::grab(QKeyCombination keys)
{
    return std::make_unique<HotKey>(
        keys.key(), keys.keyboardModifiers(), purpose,
        [self = QPointer(this)] {
            // Not inside the desktop's callback: a toggle may open windows.
            QMetaObject::invokeMethod(
                self,
                [self] {
                    if (self && self->m_action)
                        self->m_action();
                },
                Qt::QueuedConnection);
        },
        [self = QPointer(this)] {
            if (self)
                Q_EMIT self->boundChanged();
        });
}

QString RecordKey::bound() const
{
    return m_hotKey ? m_hotKey->boundKeys() : QString();
}

QKeyCombination RecordKey::chosen()
{
    const QKeySequence keys = QKeySequence::fromString(
        QSettings().value(Settings::recordKey).toString(), QKeySequence::PortableText);
    // Example: a stored "Ctrl+Alt+K" parses to one combination and is used; an empty, unparsable
    // or multi-chord value, or any value under Wayland, gives defaultKeys.
    return choosable() && keys.count() == 1 ? keys[0] : defaultKeys;
}

bool RecordKey::choosable()
{
    return qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

std::optional<QString> RecordKey::problem() const
{
    // Reported only after bind(), when nothing got bound and the keys are chosen here; under
    // Wayland nothing is reported.
    if (!m_hotKey || !bound().isEmpty() || !choosable())
        return std::nullopt;
    return taken(chosen());
}

std::optional<QString> RecordKey::choose(QKeyCombination keys)
{
    if (!choosable())
        return QStringLiteral("This desktop lets you choose the key in its own keyboard settings.");
    const Qt::KeyboardModifiers held = keys.keyboardModifiers();
    // Shift does not count as held here, so Shift+A is refused like a bare key.
    if (!(held & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)))
        return QStringLiteral("Hold Ctrl, Alt or Super with the key: on its own it would stop "
                              "typing it everywhere.");
    // Asking for the keys already bound returns at once, without releasing and grabbing them
    // again.
    if (keys == chosen() && !bound().isEmpty())
        return std::nullopt;
    // Released first: this program's own grab would otherwise stand in the way of the new one.
    m_hotKey.reset();
    std::unique_ptr<HotKey> next = grab(keys);
    if (!next->registered()) {
        next.reset();
        // The setting was not written, so chosen() still names the previous keys and they are
        // grabbed again.
        m_hotKey = grab(chosen());
        Q_EMIT boundChanged();
        return taken(keys);
    }
    m_hotKey = std::move(next);
    QSettings().setValue(Settings::recordKey,
                         QKeySequence(keys).toString(QKeySequence::PortableText));
    Q_EMIT boundChanged();
    return std::nullopt;
}
