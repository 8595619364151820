#pragma once

#include <QImage>
#include <QList>
#include <QRect>
#include <QString>

#include <memory>
#include <optional>

// Pixels of the desktop: the monitors and grabs of one of them. One source per recording; grabs
// come from one thread at a time.
class ScreenSource
{
public:
    struct Monitor
    {
        QString name;
        QRect rect; // in the screen's pixels
        quint32 id = 0;
        bool primary = false;
    };

    // Monitors are shared through the desktop's own chooser (see choose()): whether the user
    // picked one, or the message of what failed; neither means the user cancelled.
    struct Choice
    {
        bool chosen = false;
        std::optional<QString> error;
    };

    // The source of this desktop session: the screen-cast portal in a Wayland session (where X
    // grabs see only the windows of X clients), X otherwise.
    static std::unique_ptr<ScreenSource> create();
    // "portal" or "x11": the source create() makes here.
    static QString backend();

    virtual ~ScreenSource() = default;

    // Whether this process can capture the screen at all; never prompts.
    virtual bool accessible() = 0;
    // Primary monitor first, the others by ascending id: the display numbering users see.
    virtual QList<Monitor> monitors() = 0;
    // The rectangle with the pointer drawn in and this process's own windows filled grey, as
    // Format_RGB32 (bytes B, G, R, and a fourth byte of no meaning). The image may share memory
    // with the source and stays valid until the next grab. A null image when the grab failed.
    virtual QImage grab(const QRect &rect) = 0;
    // False when nothing inside `rect` can have changed since the previous call, so that a grab
    // would show what the one after that call showed (the pointer aside); true on the first
    // call. A source that cannot tell always says true.
    virtual bool mayHaveChanged(const QRect &rect)
    {
        Q_UNUSED(rect);
        return true;
    }
    // Set once the source can deliver nothing more (the display went away).
    virtual std::optional<QString> failure() const = 0;

    // Whether the desktop decides what is shared, in its own chooser. Such a source lists no
    // monitor and grabs nothing until choose() succeeded; then monitors() lists the chosen one
    // alone, and a grab without a new picture gives the last one again.
    virtual bool hasChooser() const { return false; }
    // Shows the desktop's chooser, unless a choice made earlier is remembered and `always` is
    // false, and starts sharing what the user chose.
    virtual Choice choose(bool always)
    {
        Q_UNUSED(always);
        return {true, std::nullopt};
    }
};
