#include "capture/FrameRedactor.h"
#include "capture/TextRecognizer.h"
#include "support/RedactionCorpus.h"

#include <QTest>

#include <memory>

namespace {

// The sequences of both corpora, those of the screens named "screens/…".
QMap<QString, QList<RedactionCorpus::Frame>> allSequences()
{
    QMap<QString, QList<RedactionCorpus::Frame>> all = RedactionCorpus::sequences();
    const auto screens = RedactionCorpus::sequences(RedactionCorpus::screensDirectory());
    for (auto it = screens.begin(); it != screens.end(); ++it)
        all.insert(QStringLiteral("screens/") + it.key(), it.value());
    return all;
}

} // namespace

class TestRedactionCorpus : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TextRecognizer> m_recognizer;

private slots:
    void initTestCase()
    {
        m_recognizer = std::make_unique<TextRecognizer>();
        QVERIFY(m_recognizer->ready());
    }

    // Every planted secret is covered over its whole length, and no look-alike is touched,
    // frame after frame as a recording would see them: screenshots, and screens of chat, mail,
    // terminal and editor in small text fitted to a 1920x1080 screen.
    void secretsCoveredWholeDecoysLeft_data()
    {
        QTest::addColumn<QList<RedactionCorpus::Frame>>("frames");
        const auto sequences = allSequences();
        QVERIFY(sequences.contains(QStringLiteral("terminal-dark-15")));
        // A restricted key in a chat line of 12-pixel dark grey on white.
        QVERIFY(sequences.contains(QStringLiteral("screens/chat-light-noto-12-native")));
        for (auto it = sequences.begin(); it != sequences.end(); ++it)
            QTest::newRow(qPrintable(it.key())) << it.value();
    }
    void secretsCoveredWholeDecoysLeft()
    {
        QFETCH(QList<RedactionCorpus::Frame>, frames);
        QStringList wrong;
        for (const RedactionCorpus::Frame &frame : frames) {
            QVERIFY2(!frame.image.isNull(), qPrintable(frame.name));
            const QList<QRect> covers = FrameRedactor::secretBoxes(frame.image, *m_recognizer);
            for (const RedactionCorpus::Planted &part : frame.planted) {
                const double share = RedactionCorpus::coveredShare(part.box, covers, 3);
                if (part.secret ? share < 0.98 : share > 0.02)
                    wrong << QStringLiteral("%1: %2 %3 is %4 % covered")
                                 .arg(frame.name, part.secret ? "secret" : "decoy", part.text)
                                 .arg(qRound(share * 100));
            }
        }
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
    }

    // What a frame yields depends on its pixels alone: not on the frames read before it, nor on
    // which engine read which part of it, nor on what either read closer. Sequences read
    // backwards by one engine of its own, and each screen of small text.
    void sameFrameSameCovers_data()
    {
        QTest::addColumn<QList<RedactionCorpus::Frame>>("frames");
        const auto sequences = allSequences();
        for (auto it = sequences.begin(); it != sequences.end(); ++it)
            if (it.value().size() > 1 || it.key().startsWith(QStringLiteral("screens/")))
                QTest::newRow(qPrintable(it.key())) << it.value();
    }
    void sameFrameSameCovers()
    {
        QFETCH(QList<RedactionCorpus::Frame>, frames);
        TextRecognizer alone(false);
        QVERIFY(alone.ready());
        for (auto frame = frames.crbegin(); frame != frames.crend(); ++frame)
            QCOMPARE(FrameRedactor::secretBoxes(frame->image, alone),
                     FrameRedactor::secretBoxes(frame->image, *m_recognizer));
    }
};

QTEST_MAIN(TestRedactionCorpus)
#include "tst_redactioncorpus.moc"
