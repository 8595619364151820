#include "CalcProcess.h"
#include "TestApp.h"
#include "capture/AutomationReader.h"
#include "support/SampledStates.h"

#include <QElapsedTimer>

#include <signal.h>

// LibreOffice Calc under the test desktop: the workbook, sheet and selection it shows reach the
// state lines through its accessibility tree, and each change of cell, range or sheet is a new
// state that keeps the next frame.
class TestCalcState : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CalcProcess> m_calc;
    std::unique_ptr<DesktopState> m_desktop;
    std::unique_ptr<SampledStates> m_states;

    bool stateShows(const QString &sheet, const QString &selection)
    {
        return m_states->any([&](const QJsonObject &line) {
            return line.value("app").toString() == "LibreOffice Calc" &&
                line.value("workbook").toString() == CalcProcess::workbook &&
                line.value("sheet").toString() == sheet &&
                line.value("selection").toString() == selection;
        });
    }

    QString seen()
    {
        QStringList states;
        for (const QJsonObject &line : m_states->lines())
            states << QString("%1 | %2 | %3 | %4 | %5")
                          .arg(line.value("app").toString(), line.value("page_title").toString(),
                               line.value("workbook").toString(), line.value("sheet").toString(),
                               line.value("selection").toString());
        return "states seen: " + states.join(", ");
    }

    // Whether every line that names a selection names this one; a line whose reading failed
    // names none.
    bool selectionsNamedOnly(const QString &cell) const
    {
        return !m_states->any([&](const QJsonObject &line) {
            return line.contains("selection") && line.value("selection").toString() != cell;
        });
    }

private slots:
    void initTestCase()
    {
        // The toolkit's accessibility bridge speaks only when accessibility is on at its start.
        QVERIFY(AccessibilityTree::shared().enable());
        m_desktop = DesktopState::create();
        QVERIFY(m_desktop);
        m_calc = std::make_unique<CalcProcess>();
        QVERIFY2(m_calc->started(), "soffice is not installed (scripts/setup)");
        // Calc starts in a few seconds, a loaded machine takes many more.
        QTRY_VERIFY_WITH_TIMEOUT(
            [this] {
                const auto app = m_desktop->frontApp();
                return app && AutomationReader::isSheet(*app) && app->windowTitle &&
                    app->windowTitle->startsWith(CalcProcess::workbook);
            }(),
            90000);

        m_states = std::make_unique<SampledStates>();
    }

    void cleanupTestCase()
    {
        m_states.reset();
        m_calc.reset();
    }

    // Row after row in one window, as a person works: a cell reference typed into the Name Box
    // selects it, Ctrl+Page Down and Up change the sheet. Calc keeps a cursor for each sheet.
    void changes_data()
    {
        QTest::addColumn<QString>("nameBox");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("sheet");
        QTest::addColumn<QString>("selection");
        QTest::newRow("opened") << ""
                                << ""
                                << "Budget"
                                << "A1";
        // Only the sheet differs from the state before.
        QTest::newRow("next sheet, same cell") << ""
                                               << "ctrl+Next"
                                               << "Notes"
                                               << "A1";
        QTest::newRow("another cell") << "C3"
                                      << ""
                                      << "Notes"
                                      << "C3";
        QTest::newRow("a range") << "B2:D7"
                                 << ""
                                 << "Notes"
                                 << "B2:D7";
        QTest::newRow("previous sheet") << ""
                                        << "ctrl+Prior"
                                        << "Budget"
                                        << "A1";
    }

    void changes()
    {
        QFETCH(QString, nameBox);
        QFETCH(QString, key);
        QFETCH(QString, sheet);
        QFETCH(QString, selection);
        // The first row looks at the lines since the start; each other one at its own.
        if (!nameBox.isEmpty() || !key.isEmpty())
            m_states->clear();
        if (!nameBox.isEmpty()) {
            // Ctrl+Shift+F5 puts the keyboard in the Name Box with its text selected, a moment
            // later.
            QVERIFY(xdotool(
                {"key", "ctrl+shift+F5", "sleep", "0.5", "type", "--delay", "50", nameBox}));
            QVERIFY(xdotool({"key", "Return"}));
        }
        if (!key.isEmpty())
            QVERIFY(xdotool({"key", key}));

        // The first reading finds the sheet's places in the window, which a loaded machine takes
        // long for.
        QTRY_VERIFY2_WITH_TIMEOUT(stateShows(sheet, selection), qPrintable(seen()), 45000);
        QVERIFY(m_states->forced() > 0);
    }

    // Until Return, what is typed into the Name Box is not a selection. The first Escape keeps
    // the text, the second gives it up. A sample whose reading failed (a loaded machine) knows
    // no selection, and says none.
    void typingIntoTheNameBox()
    {
        m_states->clear();
        QVERIFY(xdotool({"key", "ctrl+shift+F5", "sleep", "0.5", "type", "--delay", "50", "D9"}));
        // Long enough for a few samples.
        QTest::qWait(1500);
        QVERIFY(xdotool({"key", "Escape", "sleep", "0.3", "key", "Escape"}));
        QVERIFY2(selectionsNamedOnly("A1"), qPrintable(seen()));
    }

    // A reading that fails while the keyboard is in the Name Box forgets nothing: once Calc
    // answers again, what was typed there meanwhile is still not the selection.
    void nameBoxAfterAFailedReading()
    {
        const auto app = m_desktop->frontApp();
        QVERIFY(app && app->pid > 0);
        QVERIFY(xdotool({"key", "ctrl+shift+F5", "sleep", "0.5"}));
        m_states->clear();
        QVERIFY(::kill(pid_t(app->pid), SIGSTOP) == 0);
        m_states->sampleNow("click");
        QVERIFY(::kill(pid_t(app->pid), SIGCONT) == 0);
        QVERIFY(!m_states->lines().isEmpty());
        QVERIFY(!m_states->lines().last().contains("selection"));
        QVERIFY(xdotool({"type", "--delay", "50", "D9"}));
        QTRY_VERIFY2_WITH_TIMEOUT(
            (m_states->sampleNow("click"), m_states->lines().last().contains("sheet")),
            qPrintable(seen()), 15000);
        QVERIFY(xdotool({"key", "Escape", "sleep", "0.3", "key", "Escape"}));
        QVERIFY2(selectionsNamedOnly("A1"), qPrintable(seen()));
    }

    // A Calc that stops answering costs a sample one short wait, not libatspi's 25 s a call; its
    // workbook still comes from the window title. Once it answers again, so does its state.
    void whileCalcHangs()
    {
        const auto app = m_desktop->frontApp();
        QVERIFY(app && app->pid > 0);
        QVERIFY(::kill(pid_t(app->pid), SIGSTOP) == 0);
        QElapsedTimer waited;
        waited.start();
        m_states->clear();
        m_states->sampleNow("click");
        const qint64 elapsed = waited.elapsed();
        const QList<QJsonObject> states = m_states->take();
        QVERIFY(::kill(pid_t(app->pid), SIGCONT) == 0);
        QVERIFY2(elapsed < 3000, qPrintable(QString("the sample took %1 ms").arg(elapsed)));
        QVERIFY(!states.isEmpty());
        QCOMPARE(states.last().value("workbook").toString(), QString(CalcProcess::workbook));
        QVERIFY(!states.last().contains("sheet"));
        QVERIFY(!states.last().contains("selection"));

        QTRY_VERIFY2_WITH_TIMEOUT(stateShows("Budget", "A1"), qPrintable(seen()), 15000);
    }
};

QTEST_MAIN(TestCalcState)
#include "tst_calcstate.moc"
