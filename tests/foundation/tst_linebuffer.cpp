/*
 * Table-driven test of LineBuffer. Each row feeds byte chunks through append and collects the
 * lines each call returns. It then adds a "|" marker and whatever flush returns, and compares the
 * whole list with the row's expected one.
 */
#include "core/LineBuffer.h"

#include <QTest>

class TestLineBuffer : public QObject
{
    Q_OBJECT

private slots:
    void lines_data()
    {
        QTest::addColumn<int>("cap");
        QTest::addColumn<QByteArrayList>("chunks");
        QTest::addColumn<QStringList>("lines"); // after every chunk, then "|" and the flush
        QTest::newRow("a line in two pieces is one line")
            << 64 << QByteArrayList {"listening on http://127.0.0.1:", "4242/\n"}
            << QStringList {"listening on http://127.0.0.1:4242/", "|"};
        QTest::newRow("several lines in one piece, empty ones dropped")
            << 64 << QByteArrayList {"a\n\nb\nc"} << QStringList {"a", "b", "|", "c"};
        QTest::newRow("the last words without a line feed")
            << 64 << QByteArrayList {"boom"} << QStringList {"|", "boom"};
        // With cap 6, "12345" is held. After "678" the held text is eight bytes, over the cap, and
        // comes out whole as one line. "9" waits for flush.
        QTest::newRow("a line that never ends is cut at the cap")
            << 6 << QByteArrayList {"12345", "678", "9"} << QStringList {"12345678", "|", "9"};
        // The "\xc3" ending one chunk joins the next chunk's "\xa9" to give é, while the lone
        // "\xff" becomes U+FFFD.
        QTest::newRow("a broken character is replaced, not dropped")
            << 64 << QByteArrayList {"caf\xc3", "\xa9\n\xff\n"}
            << QStringList {"café", "\uFFFD", "|"};
    }

    void lines()
    {
        QFETCH(int, cap);
        QFETCH(QByteArrayList, chunks);
        QFETCH(QStringList, lines);
        LineBuffer buffer(cap);
        QStringList seen;
        for (const QByteArray &chunk : chunks)
            seen += buffer.append(chunk);
        seen << "|" << buffer.flush();
        QCOMPARE(seen, lines);
        // A second flush returns nothing, so flush empties what the buffer held.
        QCOMPARE(buffer.flush(), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestLineBuffer)
#include "tst_linebuffer.moc"
