/*
 * Exercises SpeechDecoderKeeper. take(options) hands out a loaded SpeechDecoder. A decoder
 * returned with giveBack is held until it is taken again or stays unused for the duration given to
 * the constructor. A take with the same options returns the held decoder and empties the keeper,
 * while different options load a new one. Every test decodes against the test grammar, which is
 * set once along with the default options.
 */
#include "capture/SpeechDecoderKeeper.h"
#include "core/SpeechModel.h"
#include "support/TestPaths.h"

#include <QFile>
#include <QTest>

#include <thread>

using namespace std::chrono_literals;

namespace {

// The samples of a 16 kHz mono 16-bit WAV fixture.
QByteArray samplesOf(const QString &name)
{
    QFile file(TestPaths::source(QStringLiteral("tests/audio/fixtures/")) + name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray wav = file.readAll();
    // Samples begin 8 bytes after the first "data" tag, past the 4-byte tag and its 4-byte chunk
    // length; a missing file or tag gives an empty array.
    const qsizetype data = wav.indexOf("data");
    return data < 0 ? QByteArray() : wav.mid(data + 8);
}

QString decoded(SpeechDecoder &decoder, const QString &fixture)
{
    const QByteArray samples = samplesOf(fixture);
    // Halving the byte count gives the number of 16-bit samples.
    decoder.process(reinterpret_cast<const int16_t *>(samples.constData()),
                    size_t(samples.size()) / 2);
    decoder.finish();
    return decoder.text();
}

} // namespace

class TstSpeechDecoderKeeper : public QObject
{
    Q_OBJECT

    QMap<QByteArray, QByteArray> m_options;

private slots:
    void initTestCase()
    {
        SpeechModel::setGrammarForTesting(
            TestPaths::source(QStringLiteral("tests/audio/fixtures/sentences.gram")));
        m_options = SpeechDecoder::defaultOptions();
    }

    // The next dictation gets the same decoder, started afresh: nothing of the last one's words
    // or times carries over.
    void keptDecoderDecodesAgainFromTheStart()
    {
        SpeechDecoderKeeper keeper(1min);
        std::unique_ptr<SpeechDecoder> first = keeper.take(m_options);
        QVERIFY(first);
        QCOMPARE(decoded(*first, "sentence-04.wav"),
                 QString("click the blue button at the top of the page"));
        const SpeechDecoder *loaded = first.get();
        keeper.giveBack(std::move(first));
        QVERIFY(keeper.holds());

        std::unique_ptr<SpeechDecoder> again = keeper.take(m_options);
        // Pointer equality proves the held object was reused rather than reloaded.
        QCOMPARE(again.get(), loaded);
        QVERIFY(!keeper.holds());
        QCOMPARE(decoded(*again, "sentence-02.wav"), QString("send the report to the team"));
        // A start under 1.5 s shows times counted from this dictation, not continuing after the
        // previous sentence.
        QVERIFY(again->words().first().start < 1.5);
    }

    void letGoOnceUnusedForTheWhile()
    {
        SpeechDecoderKeeper keeper(100ms);
        keeper.giveBack(keeper.take(m_options));
        QVERIFY(keeper.holds());
        // QTRY spins the event loop, so the 100 ms idle release must happen within 2 s.
        QTRY_VERIFY_WITH_TIMEOUT(!keeper.holds(), 2000);
    }

    // A decoder of another model is not handed out for this one.
    void otherModelLoadedAfresh()
    {
        SpeechDecoderKeeper keeper(1min);
        std::unique_ptr<SpeechDecoder> decoder = keeper.take(m_options);
        QVERIFY(decoder);
        const SpeechDecoder *loaded = decoder.get();
        keeper.giveBack(std::move(decoder));
        QMap<QByteArray, QByteArray> other = m_options;
        // A single differing option is enough for the held decoder to be passed over.
        other.insert("-remove_noise", "yes");
        std::unique_ptr<SpeechDecoder> fresh = keeper.take(other);
        QVERIFY(fresh);
        QVERIFY(fresh.get() != loaded);
        QVERIFY(!keeper.holds());
    }

    // The decoding thread lets a dictation go; the keeper takes the decoder on its own thread.
    void givenBackFromTheDecodingThread()
    {
        SpeechDecoderKeeper keeper(1min);
        std::unique_ptr<SpeechDecoder> decoder = keeper.take(m_options);
        QVERIFY(decoder);
        std::thread([&] { keeper.giveBack(std::move(decoder)); }).join();
        // Polled rather than checked at once, because the handover completes on the keeper's own
        // thread.
        QTRY_VERIFY_WITH_TIMEOUT(keeper.holds(), 2000);
    }
};

QTEST_GUILESS_MAIN(TstSpeechDecoderKeeper)
#include "tst_speechdecoderkeeper.moc"
