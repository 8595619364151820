#include "ui/FloatingPanel.h"

#include "platform/OwnWindows.h"

#include <QGuiApplication>
#include <QHideEvent>
#include <QPointer>
#include <QShowEvent>
#include <QTimer>

#include <xcb/xcb.h>

namespace {

using namespace std::chrono_literals;

// A hidden window may stay on the screen until the display has handled the request: its place
// stays covered a little longer than one sample of the recording.
constexpr auto forgetDelay = 300ms;

xcb_atom_t internAtom(xcb_connection_t *connection, const char *name)
{
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, uint16_t(qstrlen(name)), name);
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return atom;
}

} // namespace

FloatingPanel::FloatingPanel(Qt::WindowFlags extraFlags)
    : QWidget(nullptr,
              Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                  Qt::WindowDoesNotAcceptFocus | extraFlags)
    , m_key(OwnWindows::shared().newKey())
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    // A new application palette is announced to the application only, not to its windows.
    qApp->installEventFilter(this);
}

FloatingPanel::~FloatingPanel()
{
    if (m_registered)
        forgetPlaceSoon();
}

QRect FloatingPanel::screenRect() const
{
    const qreal ratio = devicePixelRatioF();
    const QRect place = geometry();
    const QSize size = (QSizeF(place.size()) * ratio).toSize();
    // Qt may keep a stale position for a window the window manager has put in a frame: the
    // display knows where it is.
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 && testAttribute(Qt::WA_WState_Created)) {
        xcb_connection_t *connection = x11->connection();
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        xcb_translate_coordinates_reply_t *reply = xcb_translate_coordinates_reply(
            connection, xcb_translate_coordinates(connection, xcb_window_t(winId()), root, 0, 0),
            nullptr);
        if (reply) {
            const QRect onScreen(QPoint(reply->dst_x, reply->dst_y), size);
            free(reply);
            return onScreen;
        }
    }
    return {(QPointF(place.topLeft()) * ratio).toPoint(), size};
}

void FloatingPanel::trackPlace()
{
    if (isVisible())
        registerPlace(screenRect());
}

void FloatingPanel::moveTo(const QPoint &position)
{
    // Until the window manager has moved it, it may be at either place.
    const QRect from = screenRect();
    const QRect to((QPointF(position) * devicePixelRatioF()).toPoint(), from.size());
    registerPlace(from.united(to));
    move(position);
}

void FloatingPanel::showEvent(QShowEvent *event)
{
    // Sent before the window is mapped: the recording covers it from its first appearance.
    registerPlace(screenRect());
    setDesktopStates();
    QWidget::showEvent(event);
}

void FloatingPanel::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    forgetPlaceSoon();
}

void FloatingPanel::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    trackPlace();
}

void FloatingPanel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    setMask(QRegion(outline().toFillPolygon().toPolygon()));
    trackPlace();
}

bool FloatingPanel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange)
        paletteChanged();
    return QWidget::eventFilter(watched, event);
}

void FloatingPanel::registerPlace(const QRect &rect)
{
    m_registered = true;
    OwnWindows::shared().set(m_key, rect);
}

void FloatingPanel::forgetPlaceSoon()
{
    m_registered = false;
    // Not when it was shown again meanwhile.
    QTimer::singleShot(forgetDelay, qApp, [key = m_key, self = QPointer(this)] {
        if (!self || !self->isVisible())
            OwnWindows::shared().remove(key);
    });
}

// Above every window, on every workspace (so that Stop is never left behind on another) and in no
// task bar or pager: set on the window before it is mapped, where Qt keeps them when it adds its
// own.
void FloatingPanel::setDesktopStates()
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11)
        return;
    xcb_connection_t *connection = x11->connection();
    const auto window = xcb_window_t(winId());
    const xcb_atom_t state = internAtom(connection, "_NET_WM_STATE");
    const xcb_atom_t wanted[] = {internAtom(connection, "_NET_WM_STATE_SKIP_TASKBAR"),
                                 internAtom(connection, "_NET_WM_STATE_SKIP_PAGER"),
                                 internAtom(connection, "_NET_WM_STATE_ABOVE"),
                                 internAtom(connection, "_NET_WM_STATE_STICKY")};
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, state, XCB_ATOM_ATOM, 32,
                        std::size(wanted), wanted);
    const uint32_t everyDesktop = 0xFFFFFFFF;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window,
                        internAtom(connection, "_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 32, 1,
                        &everyDesktop);
    xcb_flush(connection);
}
