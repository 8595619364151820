#include "capture/FrameRedactor.h"
#include "capture/TextRecognizer.h"
#include "support/RedactionCorpus.h"

#include <QTest>

#include <memory>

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
    // frame after frame as a recording would see them.
    void secretsCoveredWholeDecoysLeft_data()
    {
        QTest::addColumn<QList<RedactionCorpus::Frame>>("frames");
        const auto sequences = RedactionCorpus::sequences();
        QVERIFY(!sequences.isEmpty());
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
    // which engine read which part of it. Sequences read backwards by one engine of its own.
    void sameFrameSameCovers_data()
    {
        QTest::addColumn<QList<RedactionCorpus::Frame>>("frames");
        const auto sequences = RedactionCorpus::sequences();
        for (auto it = sequences.begin(); it != sequences.end(); ++it)
            if (it.value().size() > 1)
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
