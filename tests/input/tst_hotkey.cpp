#include "TestApp.h"
#include "core/HotKey.h"

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>

namespace {

// Another X client's grab of Ctrl+Alt+Super+R with `lock` added, held while it lives.
struct RootGrab
{
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    bool held = false;

    explicit RootGrab(uint16_t lock)
    {
        xcb_key_symbols_t *symbols = xcb_key_symbols_alloc(c);
        xcb_keycode_t *codes = xcb_key_symbols_get_keycode(symbols, 'r');
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        if (codes && *codes != XCB_NO_SYMBOL) {
            xcb_generic_error_t *error = xcb_request_check(
                c,
                xcb_grab_key_checked(c, 1, root,
                                     XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4 | lock,
                                     codes[0], XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
            held = !error;
            std::free(error);
        }
        std::free(codes);
        xcb_key_symbols_free(symbols);
    }
    ~RootGrab() { xcb_disconnect(c); }
};

const ShortcutPurpose record {QStringLiteral("toggle-recording"), QStringLiteral("Record")};

} // namespace

// The global shortcut Control+Alt+Super+R on the X display, pressed with xdotool.
class TestHotKey : public QObject
{
    Q_OBJECT

private:
    static bool press(const QString &combination = "ctrl+alt+super+r")
    {
        return xdotool({"key", combination});
    }

private slots:
    void pressRunsTheAction_data()
    {
        QTest::addColumn<QString>("lock");
        QTest::newRow("plain") << QString();
        QTest::newRow("caps lock on") << "Caps_Lock";
        QTest::newRow("num lock on") << "Num_Lock";
    }

    void pressRunsTheAction()
    {
        QFETCH(QString, lock);
        int runs = 0;
        HotKey hotKey(Qt::Key_R, Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier, record,
                      [&] { ++runs; });
        QVERIFY(hotKey.registered());
        if (!lock.isEmpty())
            QVERIFY(xdotool({"key", lock}));
        QVERIFY(press());
        QTRY_COMPARE(runs, 1);
        // Another combination of the same key does nothing.
        QVERIFY(press("ctrl+alt+r"));
        QTest::qWait(300);
        QCOMPARE(runs, 1);
        if (!lock.isEmpty())
            QVERIFY(xdotool({"key", lock}));
    }

    void destructionReleases()
    {
        int runs = 0;
        {
            HotKey hotKey(Qt::Key_R, Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier,
                          record, [&] { ++runs; });
            QVERIFY(press());
            QTRY_COMPARE(runs, 1);
        }
        QVERIFY(press());
        QTest::qWait(500);
        QCOMPARE(runs, 1);
        // Released for good: another registration gets the key.
        int again = 0;
        HotKey next(Qt::Key_R, Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier, record,
                    [&] { ++again; });
        QVERIFY(press());
        QTRY_COMPARE(again, 1);
    }

    void heldByAnotherClientDoesNothing()
    {
        int first = 0;
        int second = 0;
        HotKey holder(Qt::Key_R, Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier, record,
                      [&] { ++first; });
        HotKey late(Qt::Key_R, Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier, record,
                    [&] { ++second; });
        QVERIFY(press());
        QTRY_COMPARE(first, 1);
        QTest::qWait(300);
        QCOMPARE(second, 0);
        // What the menu and the settings show: the holder's keys, and none for the late one.
        QCOMPARE(holder.boundKeys(), QString("Ctrl+Alt+Super+R"));
        QCOMPARE(late.boundKeys(), QString());
        QVERIFY(!late.registered());
    }

    void keysAreDescribedAsThisDesktopWritesThem_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("pressed"); // for xdotool
        QTest::addColumn<QString>("described");
        QTest::newRow("function key")
            << int(Qt::Key_F9) << int(Qt::ControlModifier | Qt::ShiftModifier) << "ctrl+shift+F9"
            << "Ctrl+Shift+F9";
        QTest::newRow("digit") << int(Qt::Key_5) << int(Qt::AltModifier | Qt::MetaModifier)
                               << "alt+super+5"
                               << "Alt+Super+5";
        QTest::newRow("punctuation")
            << int(Qt::Key_Comma) << int(Qt::ControlModifier | Qt::AltModifier) << "ctrl+alt+comma"
            << "Ctrl+Alt+,";
    }

    void keysAreDescribedAsThisDesktopWritesThem()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, pressed);
        QFETCH(QString, described);
        int runs = 0;
        HotKey hotKey(Qt::Key(key), Qt::KeyboardModifiers(modifiers), record, [&] { ++runs; });
        QCOMPARE(hotKey.boundKeys(), described);
        QVERIFY(press(pressed));
        QTRY_COMPARE(runs, 1);
    }

    // Held by another client with Caps Lock on only, the keys would work only sometimes: none
    // are bound, and the other client keeps its grab.
    void partlyHeldBindsNothing()
    {
        RootGrab other(XCB_MOD_MASK_LOCK);
        QVERIFY(other.held);
        {
            HotKey hotKey(Qt::Key_R, Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier,
                          record, [] {});
            QCOMPARE(hotKey.boundKeys(), QString());
        }
        QVERIFY(!RootGrab(XCB_MOD_MASK_LOCK).held);
        // The variants it had taken were let go.
        QVERIFY(RootGrab(0).held);
    }
};

QTEST_GUILESS_MAIN(TestHotKey)
#include "tst_hotkey.moc"
