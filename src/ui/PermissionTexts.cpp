/*
 * Maps each permission kind, its state and the desktop session to the texts of its row in the
 * permissions list. row starts from the title and explanation and adds a note and a button by
 * state. A granted permission gets neither. A denied one points at the settings panel when there
 * is one and otherwise at the remedy. One not asked yet gets the remedy, plus a button for the few
 * kinds this desktop can act on.
 */
#include "ui/PermissionTexts.h"

#include "platform/ScreenSource.h"

namespace PermissionTexts {

Session session()
{
    // A screen source working through the portal is taken to mean a Wayland session; any other
    // backend counts as X11.
    return ScreenSource::backend() == QLatin1String("portal") ? Session::Wayland : Session::X11;
}

QString title(Permission::Kind kind)
{
    switch (kind) {
    case Permission::Screen:
        return QStringLiteral("Screen & System Audio Recording");
    case Permission::Accessibility:
        return QStringLiteral("Accessibility");
    case Permission::InputMonitoring:
        return QStringLiteral("Input Monitoring");
    case Permission::Microphone:
        return QStringLiteral("Microphone");
    case Permission::Speech:
        return QStringLiteral("Speech Recognition");
    }
    return {};
}

QString explanation(Permission::Kind kind, Session session)
{
    // Read from the devices, an access wider than clicks: what it means is said before it is
    // given. The settings page shows this text alone, so it holds what to do as well.
    if (kind == Permission::InputMonitoring && session == Session::Wayland)
        return QStringLiteral(
            "Notice clicks between samples, read from the mouse devices themselves; listen-only, "
            "it never changes or blocks input. Optional: without it, recordings keep their frames "
            "and windows, only no clicks. To allow it: sudo usermod -aG input $USER, then log out "
            "and back in. Every program you run could then read the input devices, the keyboard "
            "and what you type included.");
    switch (kind) {
    case Permission::Screen:
        return QStringLiteral("Keep frames of what you do, and what this computer plays.");
    case Permission::Accessibility:
        return QStringLiteral(
            "Read the control you clicked, the focused field and the browser's address.");
    case Permission::InputMonitoring:
        return QStringLiteral(
            "Notice clicks between samples. Listen-only: it never changes or blocks input.");
    case Permission::Microphone:
        return QStringLiteral("Record your narration. Anyone audible is recorded too.");
    case Permission::Speech:
        return QStringLiteral(
            "Turn narration into text on this computer. Audio is never sent anywhere.");
    }
    return {};
}

namespace {

// Nothing on this desktop asks for these: the note says what makes them available.
QString remedy(Permission::Kind kind, bool hasSettings, Session session)
{
    // On Wayland the input group is the one thing missing, and the explanation already says how to
    // join it.
    if (kind == Permission::InputMonitoring && session == Session::Wayland)
        return QStringLiteral(
            "No mouse device is readable yet: this user is not in the input group.");
    switch (kind) {
    case Permission::Screen:
        return QStringLiteral("Velko AI records an X11 session. Log out and choose a session "
                              "\"on Xorg\" at the login screen.");
    case Permission::Accessibility:
        return QStringLiteral(
            "Turn on the desktop's accessibility support (package at-spi2-core).");
    case Permission::InputMonitoring:
        return QStringLiteral("This display has no XInput 2 extension; clicks are only seen in "
                              "the frames. An X11 session on Xorg has it.");
    case Permission::Microphone:
        // The hint names the desktop's sound settings only when the desktop has them.
        return hasSettings
            ? QStringLiteral("No microphone found. Plug one in, or choose an input in the "
                             "desktop's sound settings.")
            : QStringLiteral("No microphone found. Plug one in, or install pavucontrol to "
                             "choose an input.");
    case Permission::Speech:
        return QStringLiteral("Install the package pocketsphinx-en-us, then come back here.");
    }
    return {};
}

} // namespace

Row row(Permission permission, Permission::State state, bool hasSettings, Session session)
{
    const Permission::Kind kind = permission.kind();
    Row row {title(kind), explanation(kind, session), std::nullopt, std::nullopt};
    if (!permission.required())
        row.title += QStringLiteral("  (optional)");
    switch (state) {
    case Permission::State::Granted:
        break;
    case Permission::State::Denied:
        // Example: Microphone denied with settings gives the generic note and an Open Settings
        // button; without settings it gets the no-microphone remedy and no button.
        row.note = hasSettings
            ? QStringLiteral("Turned off in the desktop's settings — switch it on there.")
            : remedy(kind, hasSettings, session);
        if (hasSettings)
            row.button = QStringLiteral("Open Settings");
        break;
    case Permission::State::NotAsked:
        // Accessibility is the one switch this computer lets an application turn on.
        if (kind == Permission::Accessibility)
            row.button = QStringLiteral("Turn On");
        else if (kind == Permission::Microphone && hasSettings)
            row.button = QStringLiteral("Open Sound Settings");
        // Accessibility has a button to press instead, so its remedy note is dropped; Microphone
        // with settings keeps both the button and the no-microphone note.
        row.note = remedy(kind, hasSettings, session);
        if (kind == Permission::Accessibility)
            row.note.reset();
        break;
    }
    return row;
}

bool restartShown(bool askedFromList, Permission::State now, Permission::State atLaunch)
{
    // Example: accessibility asked from the list, Granted now and NotAsked at launch gives true;
    // had it been Granted at launch, the result is false.
    return askedFromList && now == Permission::State::Granted &&
        atLaunch != Permission::State::Granted;
}

} // namespace PermissionTexts
