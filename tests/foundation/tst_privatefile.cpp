#include "core/PrivateFile.h"
#include "support/SmallDisk.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <sys/stat.h>

class TestPrivateFile : public QObject
{
    Q_OBJECT

private slots:
    // A file replaced on a disk with room, with none, and with room for part of it: the new
    // file whole and owner-only, or the old one untouched and a message naming the disk's
    // reason; never a file cut short, never a leftover beside it.
    void replacesWholeOrNotAtAll_data()
    {
        QTest::addColumn<qint64>("spare"); // bytes left free; -1: the disk is not filled
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<bool>("stored");

        QTest::newRow("room for it") << qint64(-1) << 3 * SmallDisk::page << true;
        QTest::newRow("no room at all") << qint64(0) << qint64(100) << false;
        QTest::newRow("room for part of it") << SmallDisk::page << 3 * SmallDisk::page << false;
    }

    void replacesWholeOrNotAtAll()
    {
        QFETCH(qint64, spare);
        QFETCH(qint64, bytes);
        QFETCH(bool, stored);
        SmallDisk disk(32 * SmallDisk::page);
        if (disk.error())
            QSKIP(qPrintable(*disk.error()));
        QVERIFY(QDir().mkdir(disk.filePath("files")));
        const QString path = disk.filePath("files/frame.jpg");
        QCOMPARE(PrivateFile::write(path, "older"), std::nullopt);
        if (spare >= 0)
            QVERIFY(disk.fill(spare));

        const QByteArray data(bytes, 'n');
        const std::optional<QString> failure = PrivateFile::write(path, data);
        QCOMPARE(failure.has_value(), !stored);
        if (failure)
            QCOMPARE(*failure, "could not write " + path + ": No space left on device");
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), stored ? data : QByteArray("older"));
        struct stat info
        {
        };
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0600u);
        QCOMPARE(QDir(disk.filePath("files"))
                     .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList {"frame.jpg"});
    }
};

QTEST_GUILESS_MAIN(TestPrivateFile)
#include "tst_privatefile.moc"
