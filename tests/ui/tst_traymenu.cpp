/*
 * Tests the tray menu in two ways. First, TrayMenu rendering a Contents snapshot into visible
 * items. Second, TrayPresenter wiring that menu to an AppModel talking to a FakePipeline, and to
 * the record key the desktop binds. shown() flattens the menu into the strings a user would read,
 * and item() finds actions by objectName, so the tests check both the text and what triggering an
 * item sends to the pipeline. Settings values written here are removed or overwritten by the slots
 * that read them.
 */
#include "app/AppModel.h"
#include "app/RecordKey.h"
#include "app/TrayPresenter.h"
#include "core/HotKey.h"
#include "support/FakePipeline.h"
#include "support/SettingsHome.h"
#include "support/TrayPhases.h"
#include "ui/TrayMenu.h"

#include <QAction>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMenu>
#include <QSettings>
#include <QTest>

using Contents = TrayMenu::Contents;
using Schedule = PipelineClient::Schedule;
using TrayPhases::now;
using TrayPhases::running;
using TrayPhases::schedules;

namespace {

// In Qt menu text, the part after a tab is shown as the item's shortcut column.
const QString record = "Record a task\tCtrl+Alt+Super+R";
const QString stop = "Stop and build the workflow\tCtrl+Alt+Super+R";

// The menu as the user reads it: a disabled item in brackets, a separator as "---".
QStringList shown(const QMenu &menu)
{
    // Hidden actions are skipped; disabled ones are wrapped in brackets.
    QStringList items;
    for (const QAction *action : menu.actions()) {
        if (!action->isVisible())
            continue;
        if (action->isSeparator())
            items << "---";
        else
            items << (action->isEnabled() ? action->text() : "[" + action->text() + "]");
    }
    return items;
}

// Returns the index-th action with that objectName, or null when there are fewer such actions.
QAction *item(const QMenu &menu, const QString &name, int index = 0)
{
    QList<QAction *> found;
    for (QAction *action : menu.actions()) {
        if (action->objectName() == name)
            found << action;
    }
    return found.value(index);
}

const QStringList tail {"---", "Open Velko AI", "Settings…", "---", "Quit Velko AI"};

} // namespace

class TestTrayMenu : public QObject
{
    Q_OBJECT

    SettingsHome m_home;

private slots:
    // Schedule times are formatted with the default locale, so it is fixed to US English.
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    void items_data()
    {
        QTest::addColumn<Contents>("contents");
        QTest::addColumn<QStringList>("items");

        TrayPhases::addRows(record, stop, tail);

        Contents one = running("installed");
        one.schedules = {{"w", "Backup & sync", true, std::nullopt}};
        // A single & in menu text marks a mnemonic, so the name's ampersand appears doubled.
        QTest::newRow("one schedule") << one
                                      << QStringList {"[Workflow installed]",
                                                      "---",
                                                      record,
                                                      "---",
                                                      "[Scheduled]",
                                                      "Backup && sync — no next run",
                                                      "Pause All Schedules"} +
                tail;

        Contents named = running("idle");
        named.accountName = "Ann Lee";
        named.accountEmail = "";
        named.updateChannel = true;
        // The account name is shown because the e-mail is empty, and updateChannel adds the Check
        // for Updates item.
        QTest::newRow("account name, update channel")
            << named << QStringList {"[Idle]",        "---",
                                     record,          "---",
                                     "Open Velko AI", "Settings…",
                                     "---",           "[Signed in as Ann Lee]",
                                     "Sign out",      "Check for Updates…",
                                     "---",           "Quit Velko AI"};
        Contents email = running("idle");
        email.accountName = "Ann Lee";
        email.accountEmail = "ann@example.com";
        QTest::newRow("e-mail first, no update channel")
            << email
            << QStringList {
                   "[Idle]",        "---",       record,         "---",
                   "Open Velko AI", "Settings…", "---",          "[Signed in as ann@example.com]",
                   "Sign out",      "---",       "Quit Velko AI"};
    }

    void items()
    {
        QFETCH(Contents, contents);
        QFETCH(QStringList, items);
        TrayMenu menu;
        // Rendering idle first makes each row check a re-render over existing items, not a fresh
        // menu.
        menu.render(running("idle", false, 0), now);
        menu.render(contents, now);
        QCOMPARE(shown(*menu.menu()), items);
        // showsRecording is true only for the recording phase.
        QCOMPARE(menu.showsRecording(), contents.status.phase == "recording");
    }

    // The menu follows the model and the pipeline, and its items act on them.
    void presenter()
    {
        FakePipeline pipeline;
        pipeline.setAnswer("/api/schedules/pause-all", {200, "{}"});
        // Being onboarded keeps the status line from asking the user to finish setup.
        QSettings().setValue("onboarded", true);
        AppModel::Options options;
        options.systemBus = QDBusConnection::sessionBus();
        AppModel model(options);
        model.client().connectToPipeline(pipeline.port(), "tok");
        TrayPresenter presenter(model);
        QMenu &menu = *presenter.menu().menu();
        // Before any state arrives, the status reads Starting… and the schedule and update items
        // are hidden.
        QCOMPARE(item(menu, "status")->text(), "Starting…");
        QVERIFY(!item(menu, "schedule")->isVisible());
        QVERIFY(!item(menu, "updates")->isVisible());

        QJsonArray list;
        for (const Schedule &schedule : schedules(12))
            list.append(QJsonObject {
                {"workflow", schedule.workflow}, {"name", schedule.name}, {"on", true}});
        model.client().apply({{"kind", "state"},
                              {"phase", "processing"},
                              {"stage", "skills"},
                              {"schedules", list},
                              {"schedules_paused", false}});
        // Of twelve schedules, the eighth entry (index 7) is still shown.
        QVERIFY(item(menu, "schedule", 7)->isVisible());
        QCOMPARE(item(menu, "schedule", 7)->text(), "Flow 8 — no next run");

        // Pausing acts on all twelve, not only the eight shown.
        item(menu, "pauseAll")->trigger();
        QTRY_COMPARE(pipeline.requests("/api/schedules/pause-all").size(), 1);
        QCOMPARE(
            QJsonDocument::fromJson(pipeline.requests("/api/schedules/pause-all")[0].body).object(),
            (QJsonObject {{"paused", true}}));

        // While the recorder starts, Stop waits; then it asks the pipeline through the model.
        pipeline.setAnswer("/api/record/stop", {200, "{}"});
        model.client().apply({{"kind", "state"}, {"phase", "recording"}, {"starting", true}});
        QVERIFY(presenter.menu().showsRecording());
        // No key is bound until the launch binds one.
        QCOMPARE(item(menu, "record")->text(), "Stop and build the workflow");
        QVERIFY(!item(menu, "record")->isEnabled());
        model.client().apply({{"kind", "state"}, {"phase", "recording"}, {"starting", false}});
        QVERIFY(item(menu, "record")->isEnabled());
        // Triggering the enabled item sends exactly one stop request to the pipeline.
        item(menu, "record")->trigger();
        QTRY_COMPARE(pipeline.requests("/api/record/stop").size(), 1);

        bool checked = false;
        // Installing an update check makes the Check for Updates item visible, and triggering it
        // calls the check.
        presenter.setUpdateCheck([&] { checked = true; });
        QVERIFY(item(menu, "updates")->isVisible());
        item(menu, "updates")->trigger();
        QVERIFY(checked);

        int opened = 0;
        // The Open item goes through the model's opener, exactly once per trigger.
        model.mainWindowOpener = [&] {
            ++opened;
        };
        item(menu, "open")->trigger();
        QCOMPARE(opened, 1);
    }

    // The menu names the keys the desktop really bound: the user's choice, or none when another
    // program holds them.
    void presenterShowsTheBoundRecordKey_data()
    {
        QTest::addColumn<QString>("chosen"); // in Qt's portable notation; empty: the default
        QTest::addColumn<bool>("heldElsewhere");
        QTest::addColumn<QString>("label");
        QTest::newRow("default") << "" << false << record;
        QTest::newRow("chosen in the settings")
            << "Ctrl+Shift+F9" << false << "Record a task\tCtrl+Shift+F9";
        QTest::newRow("held by another program") << "" << true << "Record a task";
    }

    void presenterShowsTheBoundRecordKey()
    {
        QFETCH(QString, chosen);
        QFETCH(bool, heldElsewhere);
        QFETCH(QString, label);
        QSettings().setValue("recordKey", chosen);
        std::optional<HotKey> other;
        // Holds Ctrl+Alt+Meta+R, the default key, before the model binds, so the model's bind
        // finds it taken.
        if (heldElsewhere)
            other.emplace(Qt::Key_R, Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier,
                          ShortcutPurpose {"other", "Another program's"}, [] {});
        AppModel::Options options;
        options.systemBus = QDBusConnection::sessionBus();
        AppModel model(options);
        TrayPresenter presenter(model);
        // Binding after the presenter exists means the label shown reflects the bind's outcome.
        model.recordKey().bind();
        QMenu &menu = *presenter.menu().menu();
        QCOMPARE(item(menu, "record")->text(), label);
        QCOMPARE(item(menu, "shortcutHint")->isVisible(), heldElsewhere);
        // Clears the choice so later rows and slots start from the default key.
        QSettings().remove("recordKey");
    }
};

QTEST_MAIN(TestTrayMenu)
#include "tst_traymenu.moc"
