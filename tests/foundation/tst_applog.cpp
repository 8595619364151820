/*
 * Checks the application log and SerialQueue by their effects. Each test writes with
 * AppLog::write, calls AppLog::flush, then reads the file back as non-empty lines. init points
 * XDG_STATE_HOME at a temporary folder and deletes the log, so every test starts with none. The
 * tests cover the timestamped line shape, owner-only modes on the file and its folder, recreation
 * after deletion, whole and ordered lines under concurrent writers, and a queue that runs tasks in
 * order and drains when it is destroyed.
 */
#include "core/AppLog.h"
#include "core/Paths.h"
#include "core/SerialQueue.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

#include <sys/stat.h>

class TestAppLog : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_state;
    QString logFile() const { return Paths::logsDir() + "/app.log"; }

    QStringList lines() const
    {
        QFile file(logFile());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        // SkipEmptyParts drops the empty piece after the final line feed, so a missing file and an
        // empty one both give an empty list.
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }

private slots:
    void init()
    {
        qputenv("XDG_STATE_HOME", (m_state.path() + "/state").toUtf8());
        QFile::remove(logFile());
    }

    void firstWriteCreatesTheLog()
    {
        AppLog::write("web: hello");
        AppLog::flush();
        const QStringList written = lines();
        QCOMPARE(written.size(), 1);
        static const QRegularExpression format(
            "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ web: hello$");
        QVERIFY2(format.match(written.first()).hasMatch(), qPrintable(written.first()));
        struct stat info
        {
        };
        QCOMPARE(::stat(QFile::encodeName(logFile()).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0600u);

        // As an older version left them: readable by others.
        const QByteArray folder = QFile::encodeName(QFileInfo(logFile()).path());
        QCOMPARE(::chmod(folder.constData(), 0755), 0);
        QCOMPARE(::chmod(QFile::encodeName(logFile()).constData(), 0644), 0);
        // A later write must bring the loosened file back to 0600 and its folder to 0700, not only
        // set those modes when it creates them.
        AppLog::write("web: again");
        AppLog::flush();
        QCOMPARE(::stat(QFile::encodeName(logFile()).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0600u);
        QCOMPARE(::stat(folder.constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0700u);
    }

    void appendsAndRecreates()
    {
        AppLog::write("one");
        AppLog::write("two\nlines");
        AppLog::flush();
        // Three lines: the line feed inside the second message makes it two lines in the file.
        QCOMPARE(lines().size(), 3);
        QVERIFY(QFile::remove(logFile()));
        AppLog::write("three");
        AppLog::flush();
        QCOMPARE(lines().size(), 1);
        QVERIFY(lines().first().endsWith(" three"));
    }

    void linesFromManyThreadsStayWhole()
    {
        constexpr int threads = 4;
        constexpr int perThread = 200;
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t)
            writers.emplace_back([t] {
                for (int i = 0; i < perThread; ++i)
                    AppLog::write(QStringLiteral("thread %1 line %2 %3")
                                      .arg(t)
                                      .arg(i)
                                      .arg(QString(100, 'x')));
            });
        for (auto &writer : writers)
            writer.join();
        AppLog::flush();
        const QStringList written = lines();
        QCOMPARE(written.size(), threads * perThread);
        QList<int> next(threads, 0);
        // Each line must end in exactly a hundred x characters after its own numbers, so a line
        // that another thread's text broke into or cut short fails to match.
        static const QRegularExpression shape("Z thread (\\d) line (\\d+) x{100}$");
        for (const QString &line : written) {
            const auto match = shape.match(line);
            QVERIFY2(match.hasMatch(), qPrintable(line));
            const int t = match.captured(1).toInt();
            // next[t] holds the index expected next from thread t, so each thread's lines must
            // keep the order it wrote them in, even though threads may interleave.
            QCOMPARE(match.captured(2).toInt(), next[t]++);
        }
    }

    void serialQueueKeepsOrderAndDrains()
    {
        QList<int> seen;
        {
            SerialQueue queue("velko.test.order");
            for (int i = 0; i < 100; ++i)
                queue.async([&seen, i] { seen.append(i); });
            bool onWorker = false;
            // sync returns only after its task has run, and the queue is serial, so the hundred
            // async tasks queued before it have run too and seen can be read without a lock.
            queue.sync([&] { onWorker = queue.isCurrent(); });
            QVERIFY(onWorker);
            QCOMPARE(seen.size(), 100);
            for (int i = 0; i < 100; ++i)
                queue.async([&seen, i] { seen.append(100 + i); });
        }
        // The second hundred tasks were only queued; leaving the block destroys the queue, and all
        // of them must have run by then, after the first hundred.
        QCOMPARE(seen.size(), 200);
        for (int i = 0; i < 200; ++i)
            QCOMPARE(seen[i], i);
    }
};

QTEST_GUILESS_MAIN(TestAppLog)
#include "tst_applog.moc"
