// Without a GPU the pages draw in software; the user's own settings in the environment stand.

#include "ui/WebDrawing.h"

#include <QTest>

class TestWebDrawing : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row gives QT_QUICK_BACKEND and QTWEBENGINE_CHROMIUM_FLAGS before the choice and what
    // they must hold after it; a null QByteArray means the variable is unset beforehand.
    void choice_data()
    {
        QTest::addColumn<QByteArray>("quickBefore");
        QTest::addColumn<QByteArray>("flagsBefore");
        QTest::addColumn<QByteArray>("quickAfter");
        QTest::addColumn<QByteArray>("flagsAfter");
        QTest::newRow("nothing set") << QByteArray() << QByteArray() << QByteArray("software")
                                     << QByteArray("--disable-gpu");
        QTest::newRow("other flags are kept")
            << QByteArray() << QByteArray("--lang=de") << QByteArray("software")
            << QByteArray("--lang=de --disable-gpu");
        // A flags value that already names a GPU option is left exactly as it was, so no
        // --disable-gpu is appended to it.
        QTest::newRow("the user's own GPU flag stands")
            << QByteArray() << QByteArray("--ignore-gpu-blocklist") << QByteArray("software")
            << QByteArray("--ignore-gpu-blocklist");
        QTest::newRow("the user's own Qt Quick backend stands")
            << QByteArray("rhi") << QByteArray("--lang=de") << QByteArray("rhi")
            << QByteArray("--lang=de");
    }

    void choice()
    {
        QFETCH(QByteArray, quickBefore);
        QFETCH(QByteArray, flagsBefore);
        QFETCH(QByteArray, quickAfter);
        QFETCH(QByteArray, flagsAfter);
        // Software OpenGL asked for: as on a computer without a GPU.
        qputenv("LIBGL_ALWAYS_SOFTWARE", "1");
        // Every row depends on this: only when no GPU is seen does the software fallback under
        // test get taken.
        QVERIFY(!WebDrawing::hasGpu());
        const auto set = [](const char *name, const QByteArray &value) {
            // Null and empty differ here: null removes the variable, while an empty but non-null
            // value would set it to an empty string.
            if (value.isNull())
                qunsetenv(name);
            else
                qputenv(name, value);
        };
        set("QT_QUICK_BACKEND", quickBefore);
        set("QTWEBENGINE_CHROMIUM_FLAGS", flagsBefore);

        WebDrawing::chooseForThisComputer();
        QCOMPARE(qgetenv("QT_QUICK_BACKEND"), quickAfter);
        // For the second row: "--lang=de" becomes "--lang=de --disable-gpu", appended after one
        // space, and the unset backend variable now reads "software".
        QCOMPARE(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"), flagsAfter);
    }
};

QTEST_GUILESS_MAIN(TestWebDrawing)
#include "tst_webdrawing.moc"
