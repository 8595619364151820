// The page bridge as the pipeline's own page reaches it: the reference pipeline runs, the main
// window shows its page, and every call goes through window.webkit.messageHandlers.velkoCall.

#include "app/AppModel.h"
#include "app/MainWindowPresenter.h"
#include "core/HotKey.h"
#include "core/Settings.h"
#include "core/Supervisor.h"
#include "support/PageScript.h"
#include "support/Sandbox.h"
#include "support/SettingsHome.h"
#include "support/TestPaths.h"
#include "ui/MainWindow.h"
#include "ui/PipelineWebView.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// Whether `actual` holds everything `expected` names: objects key by key, arrays by length and
// element by element.
bool holds(const QJsonValue &actual, const QJsonValue &expected)
{
    // For objects, every expected key must be present with a value that holds in turn; extra keys
    // in the actual value are ignored. So {"retention_days": 365} holds for the full settings
    // answer.
    if (expected.isObject()) {
        const QJsonObject want = expected.toObject();
        const QJsonObject have = actual.toObject();
        for (auto it = want.begin(); it != want.end(); ++it)
            if (!have.contains(it.key()) || !holds(have.value(it.key()), it.value()))
                return false;
        // This is checked after the loop because toObject() on a non-object gives an empty object,
        // which would otherwise pass an empty expected object.
        return actual.isObject();
    }
    // Unlike objects, arrays must match in length; each element is then compared with the same
    // partial rule. So [{"id": "s-1"}] holds for [{"id": "s-1", "bytes": 17}] but not for a list
    // of two recordings.
    if (expected.isArray()) {
        const QJsonArray want = expected.toArray();
        const QJsonArray have = actual.toArray();
        if (!actual.isArray() || want.size() != have.size())
            return false;
        for (qsizetype i = 0; i < want.size(); ++i)
            if (!holds(have.at(i), want.at(i)))
                return false;
        return true;
    }
    // Anything else is compared as a whole QJsonValue, so the text "30" does not match the number
    // 30.
    return actual == expected;
}

} // namespace

class TestPageBridge : public QObject
{
    Q_OBJECT

    SettingsHome m_home;
    // The shared fixtures are held by unique_ptr so that initTestCase can build them in order and
    // cleanupTestCase can destroy them in a chosen order.
    std::unique_ptr<Sandbox> m_sandbox;
    std::unique_ptr<MemoryStore> m_keys;
    std::unique_ptr<AppModel> m_model;
    // Another program's hold on Ctrl+Alt+F10.
    std::unique_ptr<HotKey> m_held;
    // The presenter is built with true as its second argument, the tray flag in tst_mainwindow.
    std::unique_ptr<MainWindowPresenter> m_window;
    // Each call gets the next number as its key in window.__results, so an answer left by an
    // earlier call is never read for a later one.
    int m_calls = 0;

    QWebEnginePage *page() { return m_window->window().webView()->page(); }

    // The body is posted to the velkoCall handler, whose promise stores either {ok: true, value}
    // or {ok: false, error} under this call's key; the slot is then polled from C++.
    QJsonObject call(const QString &body)
    {
        const QString name = QString::number(++m_calls);
        runPageScript(
            page(),
            QStringLiteral("window.__results = window.__results || {};"
                           "window.webkit.messageHandlers.velkoCall.postMessage(%2).then("
                           "v => window.__results['%1'] = {ok: true, value: v},"
                           "e => window.__results['%1'] = {ok: false, error: e.message});")
                .arg(name, body));
        QVariant result;
        // The "|| null" makes the script return null until the answer arrives, so a null QVariant
        // means "not yet".
        const QString read = QStringLiteral("(window.__results || {})['%1'] || null").arg(name);
        // After 20 s without an answer only a warning is printed, and an empty object comes back;
        // actions() turns that into a "no answer" failure.
        if (!QTest::qWaitFor([&] { return !(result = runPageScript(page(), read)).isNull(); },
                             20000))
            qWarning("no answer to %s", qPrintable(body));
        return QJsonObject::fromVariantMap(result.toMap());
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Settings are cleared, with onboarded set to true, before the model exists, so the window
        // does not start on onboarding.
        QSettings().clear();
        QSettings().setValue(Settings::onboarded, true);
        m_sandbox = std::make_unique<Sandbox>(TestPaths::source(QStringLiteral("resources/app")));
        m_keys = std::make_unique<MemoryStore>();

        // One recorded session, as the pipeline leaves it.
        const QString sessions = m_sandbox->dataDir() + QStringLiteral("/capture/sessions");
        // The session log is written into the sandbox's data directory before the pipeline starts.
        // It is one line of 17 bytes: the 16 characters of {"kind":"frame"} plus the newline.
        // recordings.get reports exactly that size.
        QVERIFY(QDir().mkpath(sessions));
        QFile log(sessions + QStringLiteral("/s-1.jsonl"));
        QVERIFY(log.open(QIODevice::WriteOnly));
        log.write("{\"kind\":\"frame\"}\n");
        log.close();

        AppModel::Options options;
        options.systemBus = QDBusConnection::sessionBus();
        m_model = std::make_unique<AppModel>(options);
        // This hot key holds Ctrl+Alt+F10 for the whole run, so the row that picks it as
        // record_key is refused as taken by another program.
        m_held = std::make_unique<HotKey>(Qt::Key_F10, Qt::ControlModifier | Qt::AltModifier,
                                          ShortcutPurpose {"other", "Another program's"}, [] {});
        QVERIFY(m_held->registered());
        // The window is opened before the supervisor starts. The web view gets 30 s to appear and
        // then 20 s to finish loading a URL.
        m_window = std::make_unique<MainWindowPresenter>(*m_model, true);
        m_window->open();
        m_model->supervisor().start();
        QTRY_VERIFY_WITH_TIMEOUT(m_window->window().webView(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!m_window->window().webView()->isLoading() &&
                                     !m_window->window().webView()->url().isEmpty(),
                                 20000);
    }

    void cleanupTestCase()
    {
        // The presenter goes first, since it was built on *m_model; the supervisor is stopped
        // before the model is destroyed, and the sandbox is destroyed last.
        m_window.reset();
        m_model->supervisor().stop();
        m_model.reset();
        m_keys.reset();
        m_sandbox.reset();
    }

    // Rows run in order against one shared pipeline and one set of settings, so later rows see the
    // effects of earlier ones: a clamped value read back, a default restored, a record key kept
    // after a refusal, a recording already deleted.
    void actions_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("answer"); // what the answer holds, as JSON
        // A non-empty error means the row expects ok: false with exactly that message, and its
        // answer column is left unused.
        QTest::addColumn<QString>("error");

        QTest::newRow("settings.get")
            << "{\"action\": \"settings.get\"}"
            << "{\"backend\": \"native\", \"provider_mode\": \"velko\", \"retention_days\": 30, "
               "\"system_picker\": false, \"login_item\": \"off\", \"host_error\": \"\"}"
            << "";
        // 1000 is accepted with ok, and the next row reads it back as 365.
        QTest::newRow("settings.set clamps")
            << "{\"action\": \"settings.set\", \"key\": \"retention_days\", \"value\": 1000}"
            << "{\"ok\": true}"
            << "";
        QTest::newRow("settings.get after") << "{\"action\": \"settings.get\"}"
                                            << "{\"retention_days\": 365}"
                                            << "";
        // The text "7" is accepted with ok, yet the next row reads 30, not 7.
        QTest::newRow("settings.set text is no number")
            << "{\"action\": \"settings.set\", \"key\": \"retention_days\", \"value\": \"7\"}"
            << "{\"ok\": true}"
            << "";
        QTest::newRow("settings.get default") << "{\"action\": \"settings.get\"}"
                                              << "{\"retention_days\": 30}"
                                              << "";
        // The backend value is matched exactly: "Native" is refused although settings.get reports
        // "native".
        QTest::newRow("recorder by exact name")
            << "{\"action\": \"settings.set\", \"key\": \"backend\", \"value\": \"Native\"}"
            << ""
            << "unknown recorder";
        QTest::newRow("record key chosen")
            << "{\"action\": \"settings.set\", \"key\": \"record_key\", \"value\": "
               "\"Ctrl+Shift+F9\"}"
            << "{\"ok\": true}"
            << "";
        QTest::newRow("record key shown as bound")
            << "{\"action\": \"settings.get\"}"
            << "{\"record_key\": \"Ctrl+Shift+F9\", \"record_key_choosable\": true, "
               "\"record_key_problem\": \"\"}"
            << "";
        // This refusal relies on the hot key held in initTestCase; the next row shows that
        // Ctrl+Shift+F9 is kept.
        QTest::newRow("record key held by another program")
            << "{\"action\": \"settings.set\", \"key\": \"record_key\", \"value\": "
               "\"Ctrl+Alt+F10\"}"
            << ""
            << "Ctrl+Alt+F10 is taken by another program on this computer — choose other keys.";
        QTest::newRow("record key kept after a refusal") << "{\"action\": \"settings.get\"}"
                                                         << "{\"record_key\": \"Ctrl+Shift+F9\"}"
                                                         << "";
        QTest::newRow("record key without a modifier")
            << "{\"action\": \"settings.set\", \"key\": \"record_key\", \"value\": \"F9\"}"
            << ""
            << "Hold Ctrl, Alt or Super with the key: on its own it would stop typing it "
               "everywhere.";
        QTest::newRow("record key that is no key")
            << "{\"action\": \"settings.set\", \"key\": \"record_key\", \"value\": "
               "\"Ctrl+Alt+Nothing\"}"
            << ""
            << "Those keys cannot be used — try a letter, a digit or a function key.";
        QTest::newRow("unknown setting") << "{\"action\": \"settings.set\", \"key\": \"colour\"}"
                                         << ""
                                         << "unknown setting";
        // The expected answer is an array, so exactly five permissions are required in this order,
        // with only the fields named here checked.
        QTest::newRow("permissions.get")
            << "{\"action\": \"permissions.get\"}"
            << "[{\"id\": \"screen\", \"title\": \"Screen & System Audio Recording\", "
               "\"required\": true}, {\"id\": \"accessibility\", \"required\": true}, {\"id\": "
               "\"inputMonitoring\"}, {\"id\": \"microphone\", \"required\": false}, {\"id\": "
               "\"speech\"}]"
            << "";
        QTest::newRow("unknown permission")
            << "{\"action\": \"permissions.request\", \"id\": \"camera\"}"
            << ""
            << "unknown permission";
        // This depends on s-1.jsonl written in initTestCase; the 17 bytes are that file's size.
        QTest::newRow("recordings.get") << "{\"action\": \"recordings.get\"}"
                                        << "[{\"id\": \"s-1\", \"bytes\": 17, \"in_use\": false}]"
                                        << "";
        QTest::newRow("which recording") << "{\"action\": \"recordings.delete\", \"id\": \"\"}"
                                         << ""
                                         << "which recording?";
        // Once deleted, s-1 is gone for every later row in this run.
        QTest::newRow("recordings.delete") << "{\"action\": \"recordings.delete\", \"id\": \"s-1\"}"
                                           << "{\"removed\": 1}"
                                           << "";
        QTest::newRow("recordings.clearCache") << "{\"action\": \"recordings.clearCache\"}"
                                               << "{\"cleared\": false}"
                                               << "";
        QTest::newRow("voice.stop") << "{\"action\": \"voice.stop\"}"
                                    << "{\"text\": \"\"}"
                                    << "";
        // Again an array: the four provider options must come in this order.
        QTest::newRow("provider.get")
            << "{\"action\": \"provider.get\"}"
            << "{\"choice\": \"velko\", \"aws_region\": \"us-west-2\", \"token_saved\": false, "
               "\"options\": [{\"id\": \"velko\", \"key_var\": \"\"}, {\"id\": \"anthropic\", "
               "\"key_var\": \"ANTHROPIC_API_KEY\"}, {\"id\": \"openai\", \"key_saved\": false}, "
               "{\"id\": \"bedrock\", \"aws\": true}]}"
            << "";
        QTest::newRow("velko without a key")
            << "{\"action\": \"provider.check\", \"choice\": \"velko\"}"
            << "{\"ok\": false, \"detail\": \"Sign in under Account first.\"}"
            << "";
        // Provider choices are matched exactly, so a capitalised choice is unknown.
        QTest::newRow("unknown provider")
            << "{\"action\": \"provider.check\", \"choice\": \"Velko\"}"
            << ""
            << "unknown provider";
        QTest::newRow("not a sign-in page")
            << "{\"action\": \"auth.open\", \"url\": \"http://example.com/login\"}"
            << ""
            << "not a sign-in page";
        // A panel given as a number, not a name, is refused.
        QTest::newRow("which panel") << "{\"action\": \"panel.open\", \"params\": {\"panel\": 3}}"
                                     << ""
                                     << "which panel?";
        QTest::newRow("panel.close") << "{\"action\": \"panel.close\"}"
                                     << "{\"ok\": true}"
                                     << "";
        QTest::newRow("account.device")
            << "{\"action\": \"account.device\"}"
            << "{\"device_key_id\": \"\", \"signed_in\": false, \"mode\": \"velko\"}"
            << "";
        // Action names are case-sensitive, and the refusal repeats the name as it was sent.
        QTest::newRow("case matters") << "{\"action\": \"Settings.get\"}"
                                      << ""
                                      << "unknown action Settings.get";
    }

    void actions()
    {
        QFETCH(QString, body);
        QFETCH(QString, answer);
        QFETCH(QString, error);
        // The body text is placed into the page script as it stands, so it must be a valid
        // JavaScript expression.
        const QJsonObject result = call(body);
        QVERIFY2(!result.isEmpty(), "no answer");
        if (!error.isEmpty()) {
            QCOMPARE(result.value("ok").toBool(), false);
            QCOMPARE(result.value("error").toString(), error);
            return;
        }
        QVERIFY2(result.value("ok").toBool(), qPrintable(result.value("error").toString()));
        // Wrapping the answer in brackets lets any JSON value, objects and arrays alike, be parsed
        // the same way and taken back out with first().
        const QJsonValue expected =
            QJsonDocument::fromJson(QStringLiteral("[%1]").arg(answer).toUtf8()).array().first();
        // On a mismatch the actual value is printed as JSON, so the failure shows what came back.
        QVERIFY2(holds(result.value("value"), expected),
                 QJsonDocument(QJsonArray {result.value("value")}).toJson().constData());
    }

    void aPageAskedForDuringAReloadArrivesAfterIt()
    {
        QSignalSpy loaded(m_window->window().webView(), &QWebEngineView::loadFinished);
        QSignalSpy started(m_window->window().webView(), &QWebEngineView::loadStarted);
        m_window->window().webView()->reload();
        QVERIFY(started.wait(10000));
        // openWorkflow is called only after the view has been confirmed to be mid-reload.
        QVERIFY(m_window->window().webView()->isLoading());
        m_model->openWorkflow(QStringLiteral("w-1"));
        QVERIFY(loaded.wait(20000));
        // The request made during the reload must reach the new page: within 5 s of the load
        // finishing, it exposes {id: "w-1", page: "workflow"} as window.__velkoOpen.
        QTRY_COMPARE_WITH_TIMEOUT(
            runPageScript(page(), QStringLiteral("JSON.stringify(window.__velkoOpen || null)"))
                .toString(),
            QStringLiteral("{\"id\":\"w-1\",\"page\":\"workflow\"}"), 5000);
    }
};

QTEST_MAIN(TestPageBridge)
#include "tst_pagebridge.moc"
