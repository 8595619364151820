/*
 * Checks the shared Dictation with real audio played through the sound server. Test audio is
 * played into a playback device, and the test expects the decoded sentence to come back both from
 * `stop()` and through the delivery callback as growing text. It also checks that a restart drops
 * earlier text and that the refusal messages match a missing server, a missing model and an
 * unusable model. Finally it checks that `eventScript` embeds any text as JSON. `initTestCase`
 * limits recognition to the test sentences' grammar for every test that does not change it.
 */
#include "capture/Dictation.h"
#include "core/Refused.h"
#include "core/SpeechModel.h"
#include "support/TestPaths.h"

#include <QCoro/QCoroTask>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

namespace {

// The words of sentence-04.wav.
const QString sentence = QStringLiteral("click the blue button at the top of the page");

void play(const QString &file)
{
    QProcess player;
    // Plays the fixture through paplay into the named device and waits at most 15 s; the player
    // must exit with 0.
    player.start("paplay",
                 {"--device=velko_mic_feed",
                  TestPaths::source(QStringLiteral("tests/audio/fixtures/")) + file});
    QVERIFY(player.waitForFinished(15000));
    QCOMPARE(player.exitCode(), 0);
}

// Runs a start that may throw and gives the refusal's text, empty when it did not refuse.
QCoro::Task<QString> refusalOf(QCoro::Task<void> start)
{
    try {
        // The start task runs only when awaited here, so a refusal it throws is caught below.
        co_await std::move(start);
    } catch (const PageBridge::Refused &refusal) {
        co_return refusal.why;
    }
    // Empty means the start succeeded, which matches no row of `refusals`.
    co_return QString();
}

} // namespace

class TstDictation : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A grammar of only the test sentences makes the decoded text predictable.
        SpeechModel::setGrammarForTesting(
            TestPaths::source(QStringLiteral("tests/audio/fixtures/sentences.gram")));
    }

    void dictatesThePlayedSentence()
    {
        QStringList delivered;
        // The callback captures a local list, so it is cleared below before the list goes out of
        // scope.
        Dictation::shared().setDelivery([&](const QString &text) { delivered.append(text); });
        QCoro::waitFor(Dictation::shared().start());
        play("sentence-04.wav");
        // Gives the decoder time to take in the end of the played audio before stopping.
        QTest::qWait(300);
        const QString text = QCoro::waitFor(Dictation::shared().stop());
        Dictation::shared().setDelivery(nullptr);

        QCOMPARE(text, sentence);
        // The page hears the text grow while the user speaks, each time all of it. The decoder
        // may revise its guess on the way, so only the growth towards the sentence is certain.
        QVERIFY2(delivered.size() >= 2, qPrintable(delivered.join(" | ")));
        QCOMPARE(delivered.last(), sentence);
        // The last entry already equals the sentence, so it is left out; at least one earlier
        // entry must be a non-empty proper prefix of it.
        const bool grew = std::any_of(delivered.begin(), delivered.end() - 1, [](const QString &t) {
            return !t.isEmpty() && t != sentence && sentence.startsWith(t);
        });
        QVERIFY2(grew, qPrintable(delivered.join(" | ")));

        // Without a running dictation, stop() gives the last text again.
        QCOMPARE(QCoro::waitFor(Dictation::shared().stop()), sentence);
    }

    void restartDropsTheEarlierText()
    {
        QCoro::waitFor(Dictation::shared().start());
        play("sentence-02.wav");
        // A second start while running discards what was heard; nothing is played afterwards, so
        // stop gives empty text.
        QCoro::waitFor(Dictation::shared().start());
        QCOMPARE(QCoro::waitFor(Dictation::shared().stop()), QString());
    }

    void refusals_data()
    {
        QTest::addColumn<QByteArray>("pulseServer");
        QTest::addColumn<QString>("modelDir");
        QTest::addColumn<QString>("why");

        // PULSE_SERVER points to a socket that does not exist, so no input can be opened.
        QTest::newRow("no audio server")
            << QByteArray("unix:/nonexistent/pulse.sock") << QString()
            << "Velko AI hears no microphone — connect one, or choose it as the input in the "
               "desktop's sound settings.";
        QTest::newRow("no model") << QByteArray() << "/nonexistent"
                                  << "Velko AI's speech model is not installed on this computer "
                                     "— install the package pocketsphinx-en-us, or type it "
                                     "instead.";
        // "broken" stands for the temporary model folder built in `refusals`.
        QTest::newRow("unusable model")
            << QByteArray() << "broken"
            << "This computer can't turn speech into text by itself — type it instead.";
    }

    void refusals()
    {
        QFETCH(QByteArray, pulseServer);
        QFETCH(QString, modelDir);
        QFETCH(QString, why);

        // The installed model with a language model that is no such thing.
        QTemporaryDir broken;
        // The real acoustic model and dictionary are linked in, while the language model file is
        // plain text, so only that file is unusable.
        const QString installed = SpeechModel::directory();
        QVERIFY(QFile::link(installed + "/en-us", broken.filePath("en-us")));
        QVERIFY(
            QFile::link(installed + "/cmudict-en-us.dict", broken.filePath("cmudict-en-us.dict")));
        QFile languageModel(broken.filePath("en-us.lm.bin"));
        QVERIFY(languageModel.open(QIODevice::WriteOnly));
        languageModel.write("not a language model\n");
        languageModel.close();

        const QByteArray server = qgetenv("PULSE_SERVER");
        if (!pulseServer.isEmpty())
            qputenv("PULSE_SERVER", pulseServer);
        if (!modelDir.isEmpty())
            SpeechModel::setDirectoryForTesting(modelDir == "broken" ? broken.path() : modelDir);
        const QString grammar = SpeechModel::grammar();
        // Grammar, environment and model folder are all restored before QCOMPARE, which returns
        // early on failure and would otherwise leave them changed for later tests.
        SpeechModel::setGrammarForTesting({});
        const QString refusal = QCoro::waitFor(refusalOf(Dictation::shared().start()));
        SpeechModel::setGrammarForTesting(grammar);
        qputenv("PULSE_SERVER", server);
        SpeechModel::setDirectoryForTesting(installed);
        QCOMPARE(refusal, why);
    }

    void eventScript_data()
    {
        QTest::addColumn<QString>("text");

        QTest::newRow("plain") << "open the browser";
        QTest::newRow("empty") << "";
        QTest::newRow("quotes") << R"(say "hi" and 'bye')";
        QTest::newRow("line breaks and backslash") << "one\ntwo\r\nthree \\ four";
        QTest::newRow("script end and unicode") << "</script> — ünïcødé";
    }

    // The text reaches the page intact because it travels as JSON.
    void eventScript()
    {
        QFETCH(QString, text);
        const QString script = Dictation::eventScript(text);
        const QString head = "window.dispatchEvent(new CustomEvent('velko-voice', {detail: ";
        const QString tail = "}))";
        QVERIFY(script.startsWith(head));
        QVERIFY(script.endsWith(tail));
        // What lies between the fixed head and tail is the JSON object.
        const QString json = script.mid(head.size(), script.size() - head.size() - tail.size());
        // A raw line break would end the script's text early, so breaks in the text must arrive
        // escaped; see the "line breaks" row.
        QVERIFY(!json.contains('\n'));
        const QJsonObject detail = QJsonDocument::fromJson(json.toUtf8()).object();
        // Exactly one key, `text`, and its value must come back unchanged.
        QCOMPARE(detail.keys(), QStringList {"text"});
        QCOMPARE(detail.value("text").toString(), text);
    }
};

QTEST_GUILESS_MAIN(TstDictation)
#include "tst_dictation.moc"
