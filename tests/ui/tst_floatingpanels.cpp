/*
 * Exercises the floating recording indicator (HudWindow with its HudPanel) and the countdown
 * overlay (CountdownWindow with its CountdownPanel) on a live X11 desktop. The tests drive them
 * with xdotool, xprop and xwininfo, plus a separate xcb connection. Each slot typically builds a
 * PipelineClient, feeds it state messages made by recording(), shows a panel, and then checks one
 * of these: its placement, window-manager hints, keyboard focus, workspace visibility, the shared
 * OwnWindows registry, or palette-driven colours. The helpers run each program synchronously, so
 * every check sees the window system after the command has returned. The tests therefore need an X
 * server with a window manager and those tools on the PATH.
 */
#include "core/PipelineClient.h"
#include "platform/OwnWindows.h"
#include "support/DarkPalette.h"
#include "ui/CountdownPanel.h"
#include "ui/CountdownWindow.h"
#include "ui/DesktopWindows.h"
#include "ui/HudPanel.h"
#include "ui/HudWindow.h"
#include "ui/VelkoTokens.h"

#include <QApplication>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScreen>
#include <QShortcut>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>

namespace T = VelkoTokens;

namespace {

// Starts the program, waits at most five seconds, and returns its trimmed standard output. A
// program that cannot start or does not finish in time yields whatever output was read, possibly
// nothing, so callers compare text rather than check an exit code.
QString run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(5000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Passes the widget's native X window id in decimal; winId() creates the native window first if
// the widget has none yet.
QString xprop(const QWidget &window, const QString &property)
{
    return run("xprop", {"-id", QString::number(window.winId()), property});
}

// The --sync option makes xdotool wait until the pointer has arrived, so button 1 is pressed at
// the given global point. Returns true only on exit code 0.
bool click(const QPoint &at)
{
    return QProcess::execute("xdotool",
                             {"mousemove", "--sync", QString::number(at.x()),
                              QString::number(at.y()), "click", "1"}) == 0;
}

// xdotool prints the id in decimal, the same form as QString::number(winId()), so the two can be
// compared as strings.
QString activeWindow()
{
    return run("xdotool", {"getactivewindow"});
}

// Splits the root window's _NET_SUPPORTED listing on runs of spaces, equals signs and commas, so
// each atom name becomes a token of its own that contains() can match exactly.
bool windowManagerSupports(const QString &hint)
{
    return run("xprop", {"-root", "_NET_SUPPORTED"})
        .split(QRegularExpression("[ =,]+"))
        .contains(hint);
}

// Whether the display shows it now: the window manager takes the windows of the other workspaces
// off the screen.
bool viewable(const QWidget &window)
{
    // xwininfo reports IsViewable only when the window and all of its ancestors are mapped.
    return run("xwininfo", {"-id", QString::number(window.winId())})
        .contains("Map State: IsViewable");
}

// A window of someone else's taking the keyboard, as the application being recorded does.
struct FrontWindow
{
    QPushButton window {"Front"};
    bool exposed = false;
    // Shows the button at the given place, then has xdotool activate it and wait with --sync, so
    // each test starts with this window holding the keyboard. exposed records whether Qt saw the
    // window exposed, and callers verify it before relying on the window.
    explicit FrontWindow(const QRect &place)
    {
        window.setWindowTitle("Velko Front Window");
        window.setGeometry(place);
        window.show();
        exposed = QTest::qWaitForWindowExposed(&window);
        QProcess::execute("xdotool", {"windowactivate", "--sync", QString::number(window.winId())});
    }
};

// Whether another X client can grab Ctrl+period on the root window now, as an application that
// offers it system-wide would; the grab ends with the connection.
bool anotherClientCanGrabCtrlPeriod()
{
    // A fresh connection to the default display, so the grab comes from a client separate from
    // this process's own Qt connection. If the connection fails, the function reports false.
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_key_symbols_t *symbols = xcb_key_symbols_alloc(c);
    // The keycode list is allocated by xcb-keysyms and is released with std::free below, on both
    // paths.
    xcb_keycode_t *codes = xcb_key_symbols_get_keycode(symbols, 0x2e); // XK_period
    // A missing list, or a list whose first entry is XCB_NO_SYMBOL, counts as not grabbable.
    bool grabbed = codes && *codes != XCB_NO_SYMBOL;
    if (grabbed) {
        // Grabs Control plus the key on the root window. xcb_request_check waits for the server,
        // so an error such as a conflicting grab held by another client comes back here rather
        // than later.
        xcb_generic_error_t *error =
            xcb_request_check(c,
                              xcb_grab_key_checked(c, 1, root, XCB_MOD_MASK_CONTROL, codes[0],
                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        grabbed = !error;
        std::free(error);
    }
    std::free(codes);
    xcb_key_symbols_free(symbols);
    xcb_disconnect(c);
    return grabbed;
}

// Builds a pipeline "state" message in the recording phase. started is given in Unix seconds with
// a fraction, computed as now minus startedAgo. For example, 75.2 puts the start 75.2 s back,
// which the HUD shows as 1:15. Without startedAgo, no started key is sent at all.
QJsonObject recording(bool starting, std::optional<double> startedAgo = std::nullopt,
                      int captured = 0)
{
    QJsonObject state {
        {"kind", "state"}, {"phase", "recording"}, {"starting", starting}, {"captured", captured}};
    if (startedAgo)
        state.insert("started", QDateTime::currentMSecsSinceEpoch() / 1000.0 - *startedAgo);
    return state;
}

} // namespace

class TestFloatingPanels : public QObject
{
    Q_OBJECT

private slots:
    void hudSitsTopRightAndNeverTakesTheKeyboard()
    {
        FrontWindow front(QRect(100, 300, 300, 200));
        QVERIFY(front.exposed);
        const QString before = activeWindow();
        // The front window must hold the keyboard before the HUD appears, so that later equal
        // comparisons prove the HUD did not take it.
        QCOMPARE(before, QString::number(front.window.winId()));

        PipelineClient client;
        client.apply(recording(true));
        HudWindow hud;
        int stops = 0;
        hud.show(&client, [&] { ++stops; });
        HudPanel *panel = hud.panel();
        QVERIFY(panel);
        // A second show() must reuse the existing panel rather than open another.
        hud.show(&client, [&] { ++stops; });
        QCOMPARE(hud.panel(), panel);
        QVERIFY(QTest::qWaitForWindowExposed(panel));

        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        // The panel is 250 by 44 px and sits 20 px in from the right and top edges of the
        // available area. For an area at x 0 with width 1920, x is 1920 − 270 = 1650. QTRY is used
        // because the window manager may move the panel after it is exposed.
        QTRY_COMPARE(panel->screenRect(),
                     QRect(area.x() + area.width() - 270, area.y() + 20, 250, 44));
        const QString states = xprop(*panel, "_NET_WM_STATE");
        for (const char *state :
             {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
            QVERIFY2(states.contains(state), qPrintable(states));
        // An input hint of False asks the window manager never to hand this window the keyboard.
        QVERIFY2(xprop(*panel, "WM_HINTS").contains("accepts input or input focus: False"),
                 qPrintable(xprop(*panel, "WM_HINTS")));

        // Neither showing it nor a click on it takes the keyboard from the window in front.
        QTest::qWait(300);
        QCOMPARE(activeWindow(), before);
        // The state is still starting here, so stops must stay 0 wherever the click lands; the
        // check is about focus.
        QVERIFY(click(panel->screenRect().topLeft() + QPoint(40, 22)));
        QTest::qWait(300);
        QCOMPARE(activeWindow(), before);
        QCOMPARE(stops, 0);
        hud.hide();
        // Hiding drops the panel, so panel() returns null afterwards.
        QVERIFY(!hud.panel());
    }

    // Ctrl+. belongs to the application in front (a code editor's quick fix, an emoji chooser):
    // another program may take it for the whole desktop while the indicator shows, and it
    // stops the recording only in the indicator's own window.
    void ctrlPeriodStaysWithTheApplicationInFront()
    {
        FrontWindow front(QRect(100, 300, 300, 200));
        QVERIFY(front.exposed);
        int frontPresses = 0;
        // Counts the Ctrl+. presses that reach the front application itself.
        QShortcut frontKey(QKeySequence(Qt::CTRL | Qt::Key_Period), &front.window);
        connect(&frontKey, &QShortcut::activated, this, [&] { ++frontPresses; });

        PipelineClient client;
        // The recording has been running for five seconds with one frame captured, so Stop is live
        // and a Ctrl+. reaching the HUD would count as a stop.
        client.apply(recording(false, 5, 1));
        HudWindow hud;
        int stops = 0;
        hud.show(&client, [&] { ++stops; });
        HudPanel *panel = hud.panel();
        QVERIFY(QTest::qWaitForWindowExposed(panel));

        // A successful grab shows the HUD holds no desktop-wide grab on the key. That client has
        // already disconnected, so the next press goes to the focused window.
        QVERIFY(anotherClientCanGrabCtrlPeriod());
        QProcess::execute("xdotool", {"key", "ctrl+period"});
        QTRY_COMPARE(frontPresses, 1);
        QTest::qWait(200);
        QCOMPARE(stops, 0);

        // Once the indicator's window has the keyboard, there Ctrl+. stops.
        panel->windowHandle()->setFlag(Qt::WindowDoesNotAcceptFocus, false);
        panel->activateWindow();
        QTRY_VERIFY(panel->isActiveWindow());
        QProcess::execute("xdotool", {"key", "ctrl+period"});
        QTRY_COMPARE(stops, 1);
        QCOMPARE(frontPresses, 1);
    }

    // Someone who changes workspace while recording finds the indicator and its Stop there too.
    void hudIsOnEveryWorkspace()
    {
        // The scope guard switches back to the first workspace and restores a single one, even
        // when a QVERIFY returns early.
        QCOMPARE(QProcess::execute("xdotool", {"set_num_desktops", "2"}), 0);
        const auto oneWorkspace = qScopeGuard([] {
            QProcess::execute("xdotool", {"set_desktop", "0"});
            QProcess::execute("xdotool", {"set_num_desktops", "1"});
        });
        // The window manager applies the new count asynchronously, hence the retry.
        QTRY_COMPARE(run("xdotool", {"get_num_desktops"}), QString("2"));
        FrontWindow front(QRect(100, 300, 300, 200));
        QVERIFY(front.exposed);

        PipelineClient client;
        client.apply(recording(false, 5, 1));
        HudWindow hud;
        int stops = 0;
        hud.show(&client, [&] { ++stops; });
        HudPanel *panel = hud.panel();
        QVERIFY(QTest::qWaitForWindowExposed(panel));
        // Openbox keeps "on every workspace" in the desktop number alone, not in the states.
        const QString states = xprop(*panel, "_NET_WM_STATE");
        QVERIFY2(states.contains("_NET_WM_STATE_ABOVE"), qPrintable(states));
        // The sticky state must appear exactly when the window manager advertises support for it.
        QCOMPARE(states.contains("_NET_WM_STATE_STICKY"),
                 windowManagerSupports("_NET_WM_STATE_STICKY"));
        // The all-ones CARDINAL is the EWMH value for a window shown on every desktop.
        QCOMPARE(xprop(*panel, "_NET_WM_DESKTOP"),
                 QString("_NET_WM_DESKTOP(CARDINAL) = 4294967295"));

        QCOMPARE(QProcess::execute("xdotool", {"set_desktop", "1"}), 0);
        QTRY_COMPARE(run("xdotool", {"get_desktop"}), QString("1"));
        // The front window lives on the first workspace, so it is unmapped once the second one
        // shows, while the panel must remain viewable there.
        QTRY_VERIFY(!viewable(front.window));
        QVERIFY(viewable(*panel));
        const QString panelId = QString::number(panel->winId());
        QVERIFY(activeWindow() != panelId);
        // Offsets the centre of the Stop button's geometry by the panel's screen top-left to reach
        // a global click point.
        QVERIFY(click(panel->screenRect().topLeft() + panel->stopButton()->geometry().center()));
        QTRY_COMPARE(stops, 1);
        QTest::qWait(300);
        // Clicking Stop must not leave the keyboard with the panel either.
        QVERIFY(activeWindow() != panelId);
    }

    // Keeping the application in the tray closes its windows; a recording's indicator stays.
    void closingTheWindowsLeavesTheIndicator()
    {
        QWidget window;
        window.setWindowTitle("Velko Main Window");
        window.resize(400, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        PipelineClient client;
        HudWindow hud;
        hud.show(&client, [] {});
        QVERIFY(QTest::qWaitForWindowExposed(hud.panel()));

        // Closing the application's windows must close the plain window but leave the HUD panel
        // open.
        DesktopWindows().closeAll();
        QVERIFY(!window.isVisible());
        QVERIFY(hud.panel());
        QVERIFY(hud.panel()->isVisible());
        // The short wait lets any unmap reach the X server before mapping is checked.
        QTest::qWait(100);
        QVERIFY(viewable(*hud.panel()));
    }

    void hudFollowsTheRecording()
    {
        PipelineClient client;
        client.apply(recording(true, std::nullopt, 0));
        HudWindow hud;
        int stops = 0;
        hud.show(&client, [&] { ++stops; });
        HudPanel *panel = hud.panel();
        QVERIFY(QTest::qWaitForWindowExposed(panel));

        // While the recorder starts: a grey dot, no clock, and Stop cannot be pressed.
        QCOMPARE(panel->timeText(), QString("Starting…"));
        QCOMPARE(panel->framesText(), QString("0 frames"));
        QCOMPARE(panel->dotColor(), T::color(T::Color::faint));
        QVERIFY(!panel->stopButton()->isEnabled());
        // Both a click and the key are tried while Stop is disabled; neither may count.
        QVERIFY(click(panel->screenRect().topLeft() + panel->stopButton()->geometry().center()));
        QProcess::execute("xdotool", {"key", "ctrl+period"});
        QTest::qWait(300);
        QCOMPARE(stops, 0);

        // 75.2 s ago gives 75 whole seconds, shown as 1:15, so the text is right immediately after
        // the state arrives.
        client.apply(recording(false, 75.2, 12));
        QCOMPARE(panel->timeText(), QString("1:15"));
        QCOMPARE(panel->framesText(), QString("12 frames"));
        QCOMPARE(panel->dotColor(), T::color(T::Color::rec));
        // Only about 0.8 s remains until the 76th second, so the panel's own ticking must reach
        // 1:16 within 1.5 s.
        QTRY_COMPARE_WITH_TIMEOUT(panel->timeText(), QString("1:16"), 1500);

        QVERIFY(panel->stopButton()->isEnabled());
        QVERIFY(click(panel->screenRect().topLeft() + panel->stopButton()->geometry().center()));
        QTRY_COMPARE(stops, 1);
    }

    void hudMovesWithItsPlaceWhenDragged()
    {
        PipelineClient client;
        HudWindow hud;
        hud.show(&client, [] {});
        HudPanel *panel = hud.panel();
        QVERIFY(QTest::qWaitForWindowExposed(panel));
        // Waits until the window manager has put the panel at its top-right place before dragging
        // it.
        QTRY_VERIFY(panel->screenRect().x() > 1000);
        const QPoint from = panel->screenRect().topLeft() + QPoint(40, 22);
        const QPoint to(600, 500);
        // Presses at offset (40, 22) inside the panel, moves through (400, 300) to (600, 500), and
        // releases. --sync makes each move land before the next step.
        QCOMPARE(QProcess::execute(
                     "xdotool",
                     {"mousemove", "--sync", QString::number(from.x()), QString::number(from.y()),
                      "mousedown", "1", "mousemove", "--sync", "400", "300", "mousemove", "--sync",
                      QString::number(to.x()), QString::number(to.y()), "mouseup", "1"}),
                 0);
        // The grab point stays under the pointer, so the top-left ends at (600, 500) − (40, 22) =
        // (560, 478).
        QTRY_COMPARE(panel->screenRect().topLeft(), to - QPoint(40, 22));
        QTRY_VERIFY(OwnWindows::shared().contains(to));
        // The registry follows the move: the new point is covered and the old one no longer is.
        QTRY_VERIFY(!OwnWindows::shared().contains(from));
    }

    void ownPlacesAreKnownWhileShown()
    {
        PipelineClient client;
        HudWindow hud;
        CountdownWindow countdown;
        hud.show(&client, [] {});
        countdown.run();
        const QRect hudPlace = hud.panel()->screenRect();
        const QRect countdownPlace = countdown.panel()->screenRect();
        // Both panels register their exact screen rectangles while they are shown.
        QVERIFY(OwnWindows::shared().rects().contains(hudPlace));
        QVERIFY(OwnWindows::shared().rects().contains(countdownPlace));
        QVERIFY(OwnWindows::shared().contains(hudPlace.center()));

        hud.hide();
        countdown.cancel();
        // Still covered until the display has surely taken them off the screen.
        QVERIFY(OwnWindows::shared().contains(hudPlace.center()));
        // After hide and cancel, the rectangles stay registered for a while, then the registry
        // empties.
        QTRY_VERIFY(OwnWindows::shared().rects().isEmpty());
    }

    void countdownCountsAndCloses()
    {
        CountdownWindow countdown;
        QElapsedTimer clock;
        clock.start();
        countdown.run();
        QPointer<CountdownPanel> panel = countdown.panel();
        QVERIFY(panel);
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        // The countdown is 220 px square and centred on the full screen geometry, not the
        // available area. On a 1920×1080 screen its top-left is (850, 430).
        QCOMPARE(panel->geometry(),
                 QRect(screen.x() + (screen.width() - 220) / 2,
                       screen.y() + (screen.height() - 220) / 2, 220, 220));
        QCOMPARE(panel->number(), 3);
        QTRY_COMPARE(panel->number(), 2);
        // About a second passes per number; 850 ms and later 2650 ms allow some slack in the
        // timing.
        QVERIFY2(clock.elapsed() >= 850, qPrintable(QString::number(clock.elapsed())));
        QTRY_COMPARE(panel->number(), 1);
        // A QPointer becomes null once the panel is deleted, which is how the panel's closing is
        // observed.
        QTRY_VERIFY_WITH_TIMEOUT(!panel, 3000);
        QVERIFY(!countdown.panel());
        QVERIFY(clock.elapsed() >= 2650);

        // A second run starts over with one panel; a cancel closes it at once.
        countdown.run();
        panel = countdown.panel();
        QTRY_COMPARE(panel->number(), 2);
        // A run() during a countdown deletes the old panel and starts over at 3 with a new one.
        countdown.run();
        QTRY_VERIFY(!panel);
        panel = countdown.panel();
        QCOMPARE(panel->number(), 3);
        // cancel() detaches and hides the panel at once, while its deletion follows later.
        countdown.cancel();
        QVERIFY(!countdown.panel());
        QVERIFY(panel->isHidden());
        QTRY_VERIFY(!panel);
    }

    void countdownLetsClicksThrough()
    {
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        // A front button 400 by 300 px, centred under the countdown, so a click at the countdown's
        // centre falls on the button.
        FrontWindow beneath(QRect(screen.center() - QPoint(200, 150), QSize(400, 300)));
        QVERIFY(beneath.exposed);
        QSignalSpy clicked(&beneath.window, &QPushButton::clicked);
        CountdownWindow countdown;
        countdown.run();
        QVERIFY(QTest::qWaitForWindowExposed(countdown.panel()));
        QVERIFY(click(countdown.panel()->screenRect().center()));
        QTRY_COMPARE(clicked.size(), 1);
        QVERIFY(countdown.panel());
    }

    void coloursFollowTheDesktopScheme()
    {
        PipelineClient client;
        client.apply(recording(false, 3));
        HudWindow hud;
        hud.show(&client, [] {});
        HudPanel *panel = hud.panel();
        // Keeps the light palette so it can be restored; pixel (6, 22) samples the panel's surface
        // colour.
        const QPalette light = QApplication::palette();
        QVERIFY(!T::isDark(light));
        QCOMPARE(panel->grab().toImage().pixelColor(6, 22), T::color(T::Color::surface, false));
        QCOMPARE(panel->dotColor(), T::color(T::Color::rec, false));

        QApplication::setPalette(darkPalette());
        QVERIFY(T::isDark(QApplication::palette()));
        QCOMPARE(panel->grab().toImage().pixelColor(6, 22), T::color(T::Color::surface, true));
        QCOMPARE(panel->dotColor(), T::color(T::Color::rec, true));
        // In the dark scheme, the Stop button's background at (4, 12) must be dark, with lightness
        // under 100.
        QCOMPARE(panel->stopButton()->grab().toImage().pixelColor(4, 12).lightness() < 100, true);
        // Switching back checks that the panel follows in both directions and leaves the
        // application light for the slots that follow.
        QApplication::setPalette(light);
        QCOMPARE(panel->grab().toImage().pixelColor(6, 22), T::color(T::Color::surface, false));
    }
};

QTEST_MAIN(TestFloatingPanels)
#include "tst_floatingpanels.moc"
