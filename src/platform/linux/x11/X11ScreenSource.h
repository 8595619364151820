#pragma once

#include "platform/ScreenSource.h"
#include "platform/linux/x11/XcbConnection.h"

#include <QElapsedTimer>

#include <xcb/xcb.h>

#include <memory>

// Screen grabs of an X display through shared memory (MIT-SHM), monitors through RandR, the
// pointer through XFixes, changes through DAMAGE: the server says when something was drawn, so
// an unchanged screen costs neither side a grab. The connection is opened on first use.
class X11ScreenSource : public ScreenSource
{
public:
    X11ScreenSource() = default;
    ~X11ScreenSource() override;

    bool accessible() override;
    QList<Monitor> monitors() override;
    QImage grab(const QRect &rect) override;
    bool mayHaveChanged(const QRect &rect) override;
    std::optional<QString> failure() const override;

private:
    bool connect();
    bool ensureSegment(size_t bytes);
    void releaseSegment();
    void drawPointer(QImage &image, const QPoint &origin);
    void coverOwnWindows(QImage &image, const QPoint &origin);
    void watchDamage();
    bool damageNotified();
    QList<QRect> ownWindows();

    std::unique_ptr<XcbConnection> m_x;
    xcb_connection_t *m_conn = nullptr; // m_x's
    xcb_screen_t *m_screen = nullptr;
    bool m_usable = false;
    bool m_pointer = false;
    std::optional<QString> m_failure;

    // Damage to the root window since the last look, reported once each time it stops being
    // empty; none when the server lacks the extension.
    quint32 m_damage = 0;
    quint32 m_damageRegion = 0;
    uint8_t m_damageNotify = 0;
    bool m_damaged = true;
    bool m_looked = false;
    // The floating windows as the last look saw them: their own drawing is no change.
    QList<QRect> m_floating;

    quint32 m_segment = 0;
    int m_shmId = -1;
    uchar *m_memory = nullptr;
    size_t m_size = 0;

    xcb_atom_t m_pidAtom = XCB_ATOM_NONE;
    xcb_atom_t m_clientListAtom = XCB_ATOM_NONE;
    QList<QRect> m_own;
    QElapsedTimer m_ownAge;
};
