// The main window's own behaviour: its states, closing with and without a tray, dropped files,
// the import message, and how a launch shows it.

#include "app/AppModel.h"
#include "app/MainWindowPresenter.h"
#include "core/Settings.h"
#include "support/SettingsHome.h"
#include "ui/MainWindow.h"

#include <QApplication>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>

// Every slot builds its own window. m_home is constructed with the test object before any slot
// runs and stays alive until all of them are done.
class TestMainWindow : public QObject
{
    Q_OBJECT

    SettingsHome m_home;

    // Each state of the window is the current child of the window's QStackedWidget, and the slots
    // tell states apart by objectName. A window without such a child would leave findChild
    // returning null.
    static QWidget *current(MainWindow &window)
    {
        return window.findChild<QStackedWidget *>()->currentWidget();
    }

private Q_SLOTS:
    void theFailedStateSaysWhyAndOffersTheWayOut()
    {
        MainWindow window;
        // The reason text must show up unchanged in the label named "reason".
        window.showCrashed(QStringLiteral("the pipeline exited with status 1"));
        QCOMPARE(current(window)->objectName(), QStringLiteral("crashed"));
        QCOMPARE(window.findChild<QLabel *>(QStringLiteral("reason"))->text(),
                 QStringLiteral("the pipeline exited with status 1"));
        QSignalSpy retry(&window, &MainWindow::tryAgainClicked);
        QSignalSpy log(&window, &MainWindow::showLogClicked);
        window.findChild<QPushButton *>(QStringLiteral("tryAgain"))->click();
        window.findChild<QPushButton *>(QStringLiteral("showLog"))->click();
        // Exactly one signal per click shows that each button is wired to its own signal and not
        // to both.
        QCOMPARE(retry.size(), 1);
        QCOMPARE(log.size(), 1);
        // showStarting moves the window on from the crashed state.
        window.showStarting();
        QCOMPARE(current(window)->objectName(), QStringLiteral("starting"));
    }

    void closing_data()
    {
        // The row names say what closing does. The tray rows pass false, meaning the window hides;
        // the rows without a tray pass true, meaning it minimises.
        QTest::addColumn<bool>("minimises");
        QTest::newRow("with a tray it hides") << false;
        QTest::newRow("without a tray it minimises") << true;
    }

    void closing()
    {
        QFETCH(bool, minimises);
        MainWindow window;
        window.setCloseMinimises(minimises);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.close();
        // When minimising, the window stays visible at once, but the minimised state can arrive
        // later, hence QTRY. When hiding, the window is invisible right after close().
        if (minimises) {
            QVERIFY(window.isVisible());
            QTRY_VERIFY(window.isMinimized());
        } else {
            QVERIFY(!window.isVisible());
        }
    }

    void onlyLocalFilesAreDropped()
    {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QSignalSpy dropped(&window, &MainWindow::filesDropped);
        QMimeData data;
        // Two local files, one of them with a space in its path, with an https URL between them.
        data.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/a b.json")),
                      QUrl(QStringLiteral("https://example.com/x.json")),
                      QUrl::fromLocalFile(QStringLiteral("/tmp/c.json"))});
        // The drag enter must be accepted first, as in a real drag; otherwise the drop that
        // follows would not count.
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(&window, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&window, &drop);
        // A single filesDropped signal carries every local file in the original order, with the
        // web URL left out.
        QCOMPARE(dropped.size(), 1);
        QCOMPARE(dropped.first().first().value<QList<QUrl>>(),
                 QList<QUrl>({QUrl::fromLocalFile(QStringLiteral("/tmp/a b.json")),
                              QUrl::fromLocalFile(QStringLiteral("/tmp/c.json"))}));
    }

    void theImportMessageStaysUntilClicked()
    {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *bar = window.findChild<QLabel *>(QStringLiteral("importMessage"));
        // The bar is hidden until a message is set.
        QVERIFY(!bar->isVisible());
        window.setImportMessage(QStringLiteral("Imported “Invoices”."));
        QVERIFY(bar->isVisible());
        QSignalSpy dismissed(&window, &MainWindow::importMessageDismissed);
        // Clicking only emits importMessageDismissed: the bar stays up until its owner clears the
        // message with std::nullopt.
        QTest::mouseClick(bar, Qt::LeftButton);
        QCOMPARE(dismissed.size(), 1);
        window.setImportMessage(std::nullopt);
        QVERIFY(!bar->isVisible());
    }

    void aLaunch_data()
    {
        // Expected outcomes: opened by the user, the window shows and is not minimised; at login
        // with a tray, it stays hidden; at login without a tray, it shows but minimised.
        QTest::addColumn<bool>("atLogin");
        QTest::addColumn<bool>("tray");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<bool>("minimised");
        QTest::newRow("opened by the user") << false << true << true << false;
        QTest::newRow("at login, with a tray") << true << true << false << false;
        QTest::newRow("at login, without a tray") << true << false << true << true;
    }

    void aLaunch()
    {
        QFETCH(bool, atLogin);
        QFETCH(bool, tray);
        QFETCH(bool, visible);
        QFETCH(bool, minimised);
        // onboarded is false, so every row expects the onboarding page, whether or not the window
        // is visible.
        QSettings().setValue(Settings::onboarded, false);
        AppModel::Options options;
        options.systemBus = QDBusConnection::sessionBus();
        AppModel model(options);
        model.setLaunchedAtLogin(atLogin);
        MainWindowPresenter presenter(model, tray);
        presenter.showAtLaunch();
        QCOMPARE(presenter.window().isVisible(), visible);
        if (visible)
            QTRY_COMPARE(presenter.window().isMinimized(), minimised);
        QCOMPARE(current(presenter.window())->objectName(), QStringLiteral("onboarding"));
        // A second start of the program, or the menu, brings it up.
        model.mainWindowOpener();
        // In every row, including the one where the launch left the window hidden,
        // mainWindowOpener leaves it visible and not minimised.
        QVERIFY(presenter.window().isVisible());
        QTRY_VERIFY(!presenter.window().isMinimized());
    }
};

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
