// The tool panel's views: what they say for each state, the split beside the page with its
// stored width and drag handle, and the closing of the panel with its window.
#include "core/Settings.h"
#include "ui/BrandMarks.h"
#include "ui/ClosingBar.h"
#include "ui/SplitHandle.h"
#include "ui/ToolPanel.h"
#include "ui/ToolPanelSplit.h"
#include "ui/ToolPanelTexts.h"
#include "ui/ToolPanelView.h"

#include <QCoro/QCoroTask>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>

// Exercises the sign-in tool panel through its helpers and widgets. ToolPanelTexts and BrandMarks
// are checked as plain functions, while ToolPanelView, ToolPanelSplit and SplitHandle are shown on
// screen and driven with clicks and mouse drags. Each case builds its own ToolPanel and starts
// open() through a coroutine it does not keep, so the panel is open when the checks run. Settings
// live in a temporary home set up once in initTestCase, so a stored panel width carries from one
// data row to the next unless a case sets or removes it.
class TestToolPanelView : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;

    // Opens `panel` for `url` without waiting for its answer.
    static void open(ToolPanel &panel, const QString &url, const QString &vendor,
                     const QStringList &covers = {})
    {
        // Parameters are taken by value so the URL, name and list are copied into the coroutine
        // frame; the caller's const references point at temporaries that are gone once open()
        // returns. The task runs eagerly to its first suspension and is then dropped.
        [](ToolPanel &to, QUrl address, QString name, QStringList services) -> QCoro::Task<> {
            co_await to.open(address, name, {}, services);
        }(panel, QUrl(url), vendor, covers);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Points the config and data folders into the temporary directory, so the QSettings writes
        // in theSplit and draggingTheHandle never reach the real user settings; QTemporaryDir
        // removes it with the test object.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.filePath("config")));
        qputenv("VELKO_DATA_DIR", QFile::encodeName(m_home.filePath("data")));
        // QSettings() without arguments needs the organization and application names, which also
        // pick the folder and file it uses.
        QCoreApplication::setOrganizationName(QStringLiteral("Velko AI"));
        QCoreApplication::setApplicationName(QStringLiteral("Velko AI"));
        // A fixed English locale keeps the compared texts, such as the joined list of services,
        // the same on every machine.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    void cleanupTestCase() { ToolPanel::shared().release(); }

    // Google's own sign-in loads nothing, so each case stays on the card it opened with.
    void texts_data()
    {
        QTest::addColumn<QString>("vendor");
        QTest::addColumn<QStringList>("covers");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("footer");
        // One covered service gives a title with the vendor's name; several give a "Connect …"
        // title with a comma list ending in "and", as the second row expects.
        QTest::newRow("one service") << "Acme" << QStringList {"Mail"} << "Sign in to Acme"
                                     << "Velko gets a sign-in token from Google — never your "
                                        "password.";
        QTest::newRow("three services")
            << "Google" << QStringList {"Gmail", "Calendar", "Drive"}
            << "Connect Gmail, Calendar, and Drive"
            << "One Google sign-in covers Gmail, Calendar, and Drive — a token, never your "
               "password.";
    }
    void texts()
    {
        QFETCH(QString, vendor);
        QFETCH(QStringList, covers);
        QFETCH(QString, title);
        QFETCH(QString, footer);
        ToolPanel panel;
        open(panel, QStringLiteral("https://accounts.google.com/o/oauth2/auth"), vendor, covers);
        QCOMPARE(ToolPanelTexts::title(panel), title);
        QCOMPARE(ToolPanelTexts::footer(panel), footer);
        // Both rows expect the same Google note, whatever the vendor.
        QVERIFY(ToolPanelTexts::googleText(panel).startsWith("Google doesn't allow"));
        panel.close(false);
    }

    void theAddressShowsTheHostFirst()
    {
        ToolPanel panel;
        open(panel, QStringLiteral("https://accounts.google.com/o/oauth2/auth?client_id=a<b"), {});
        // Host in bold, then the rest of the address in the second colour (#ff0000 for Qt::red);
        // the `<` from the query comes back as &lt; so it stays text inside the rich text.
        QCOMPARE(ToolPanelTexts::address(panel, Qt::gray, Qt::red),
                 QStringLiteral("<b>accounts.google.com</b><span style=\"color:#ff0000\">"
                                "/o/oauth2/auth?client_id=a&lt;b</span>"));
        panel.close(false);
    }

    void unknownProvidersHaveNoMark()
    {
        // Known providers yield a square pixmap of the asked size, 18×18 here; an unknown name
        // yields a null pixmap.
        QVERIFY(!BrandMarks::provider(QStringLiteral("google"), 18).isNull());
        QCOMPARE(BrandMarks::provider(QStringLiteral("microsoft"), 18).size(), QSize(18, 18));
        QVERIFY(BrandMarks::provider(QStringLiteral("acme"), 18).isNull());
        QVERIFY(!BrandMarks::symbol(QStringLiteral("lock"), 12, Qt::green).isNull());
    }

    // Each stage shows its own body and footer; the buttons call the panel.
    void theViewFollowsThePanel()
    {
        ToolPanel panel;
        ToolPanelView view(panel);
        view.resize(540, 700);
        view.show();
        auto *body = view.findChild<QStackedWidget *>();
        open(panel, QStringLiteral("https://accounts.google.com/o/oauth2/auth"),
             QStringLiteral("Acme"));
        // A Google address picks the googleStage page even though the vendor given is a different
        // one.
        QCOMPARE(body->currentWidget()->objectName(), QStringLiteral("googleStage"));
        QVERIFY(view.findChild<QLabel *>("footerText")->text().contains("Google"));
        // isVisible() means something here only because the view was shown above.
        QVERIFY(!view.findChild<QPushButton *>("footerBrowser")->isVisible());
        // The stage's own cancel button closes the panel, so this case needs no close() at the
        // end.
        view.findChild<QWidget *>("googleStage")->findChild<QPushButton *>("cancel")->click();
        QVERIFY(!panel.isOpen());
    }

    void theSplit_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<int>("windowWidth");
        QTest::addColumn<int>("panelWidth");
        QTest::newRow("nothing stored") << QVariant() << 1280 << 540;
        QTest::newRow("too narrow") << QVariant(100) << 1280 << 380;
        QTest::newRow("too wide for the window") << QVariant(900) << 1280 << 1280 - 567;
        QTest::newRow("not a number") << QVariant("wide") << 1280 << 540;
    }
    void theSplit()
    {
        QFETCH(QVariant, stored);
        QFETCH(int, windowWidth);
        QFETCH(int, panelWidth);
        // Rows share one settings file, so the key is set or removed each time; otherwise a width
        // stored by an earlier row would leak in.
        if (stored.isValid())
            QSettings().setValue(Settings::signInPanelWidth, stored);
        else
            QSettings().remove(Settings::signInPanelWidth);
        ToolPanel panel;
        ToolPanelSplit split(new QWidget, panel);
        // Without an open panel the split asks for 900×600; opening raises the width to 947.
        QCOMPARE(split.minimumSize(), QSize(900, 600));
        split.resize(windowWidth, 800);
        split.show();
        // The view exists from the start but stays hidden until the panel opens.
        QVERIFY(!split.findChild<ToolPanelView *>()->isVisible());
        open(panel, QStringLiteral("https://accounts.google.com/"), {});
        QCOMPARE(split.minimumSize(), QSize(947, 600));
        // QTRY_ allows the width to arrive only once events are processed. Traced rows: no value
        // and a non-number fall back to 540, 100 is raised to 380, and 900 is cut to 1280 − 567 =
        // 713 for a 1280-wide window.
        QTRY_COMPARE(split.findChild<ToolPanelView *>()->width(), panelWidth);
        QCOMPARE(split.panelWidth(), panelWidth);
        panel.close(false);
    }

    void draggingTheHandle_data()
    {
        QTest::addColumn<int>("moved"); // to the right
        QTest::addColumn<int>("panelWidth");
        QTest::newRow("to the left widens") << -100 << 640;
        QTest::newRow("to the right narrows") << 100 << 440;
        QTest::newRow("stops at the narrowest") << 400 << 380;
        QTest::newRow("stops where the page needs its room") << -600 << 1280 - 567;
    }
    void draggingTheHandle()
    {
        QFETCH(int, moved);
        QFETCH(int, panelWidth);
        // Starts from the default width of 540, so the expected widths are 540 minus the move:
        // −100 gives 640 and 100 gives 440, while 400 and −600 hit the limits of 380 and 713.
        QSettings().remove(Settings::signInPanelWidth);
        ToolPanel panel;
        ToolPanelSplit split(new QWidget, panel);
        split.resize(1280, 800);
        split.show();
        open(panel, QStringLiteral("https://accounts.google.com/"), {});
        // Mouse events need a mapped window before they reach the handle.
        QVERIFY(QTest::qWaitForWindowExposed(&split));
        auto *handle = split.findChild<SplitHandle *>();
        // A point inside the handle, 3 px from its left edge.
        const QPoint middle(3, 100);
        QTest::mousePress(handle, Qt::LeftButton, {}, middle);
        // A move halfway, then the full move, before release; the final position sets the width.
        QTest::mouseMove(handle, middle + QPoint(moved / 2, 0));
        QTest::mouseMove(handle, middle + QPoint(moved, 0));
        QTest::mouseRelease(handle, Qt::LeftButton, {}, middle + QPoint(moved, 0));
        QTRY_COMPARE(split.findChild<ToolPanelView *>()->width(), panelWidth);
        // The dragged width ends up stored under the same key theSplit reads.
        QCOMPARE(QSettings().value(Settings::signInPanelWidth).toInt(), panelWidth);
        panel.close(false);
    }

    void closingTheWindowClosesThePanel()
    {
        ToolPanel panel;
        QMainWindow window;
        window.setCentralWidget(new ToolPanelSplit(new QWidget, panel));
        window.show();
        bool answered = false;
        // The flag is set only once the awaited open() returns.
        [](ToolPanel &to, bool &came) -> QCoro::Task<> {
            co_await to.open(QUrl("https://accounts.google.com/"), {}, {}, {});
            came = true;
        }(panel, answered);
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The window grows to the split's minimum of 947 only with the panel open, so reaching it
        // means the panel is up.
        QTRY_VERIFY(window.width() >= 947);
        window.close();
        // Checked without QTRY: by the time close() returns, the panel is closed and the await has
        // resumed.
        QVERIFY(answered);
        QVERIFY(!panel.isOpen());
    }

    void theClosingBarFillsOnce()
    {
        ClosingBar bar;
        bar.show();
        // Waits up to a second beyond the fill time for progress to reach 1.0.
        QTRY_COMPARE_WITH_TIMEOUT(bar.progress(), 1.0, ClosingBar::fillMs + 1000);
        bar.hide();
        // Showing the bar again keeps it full instead of starting a new fill.
        bar.show();
        QCOMPARE(bar.progress(), 1.0);
    }
};

QTEST_MAIN(TestToolPanelView)
#include "tst_toolpanelview.moc"
