#include "capture/FrameRedactor.h"
#include "capture/Jpeg.h"
#include "capture/NativeRecorder.h"
#include "capture/TextBlocks.h"
#include "capture/TextRecognizer.h"
#include "support/FakeScreenSource.h"

#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QImageReader>
#include <QMutex>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstring>

namespace {

using Ranges = QList<std::pair<qsizetype, qsizetype>>;

// One text line per entry, drawn black on white; remembers where each named part landed.
struct TextFrame
{
    QImage image {1600, 900, QImage::Format_RGB32};
    QHash<QString, QRect> parts;

    explicit TextFrame(const QStringList &lines)
    {
        image.fill(Qt::white);
        QPainter painter(&image);
        QFont font(QStringLiteral("DejaVu Sans Mono"));
        font.setPixelSize(26);
        painter.setFont(font);
        painter.setPen(Qt::black);
        const QFontMetrics metrics(font);
        int y = 120;
        for (const QString &line : lines) {
            painter.drawText(80, y, line);
            int x = 80;
            for (const QString &word : line.split(' ')) {
                // Between baseline and cap height: where every glyph of the word has ink.
                parts.insert(word,
                             QRect(x, y - metrics.capHeight(), metrics.horizontalAdvance(word),
                                   metrics.capHeight()));
                x += metrics.horizontalAdvance(word + ' ');
            }
            y += 90;
        }
    }
};

// A recognised line: every character 10 pixels wide in a symbol box `height` high, `gaps[i]`
// pixels between word i and the next.
TextLine lineOf(const QStringList &words, const QList<int> &gaps, int height = 16)
{
    TextLine line;
    int x = 0;
    for (qsizetype w = 0; w < words.size(); ++w) {
        if (w > 0) {
            line.text += ' ';
            line.boxes.append(QRect());
            line.words.append(-1);
            x += gaps[w - 1];
        }
        line.wordBoxes.append(QRect(x, 0, int(words[w].size()) * 10, height + 4));
        for (const QChar c : words[w]) {
            line.text += c;
            line.boxes.append(QRect(x, 2, 10, height));
            line.words.append(int(w));
            x += 10;
        }
    }
    line.box = QRect(0, 0, x, height + 4);
    return line;
}

// Share of a rectangle's pixels that carry the cover's grey.
double greyShare(const QImage &image, const QRect &rect)
{
    int grey = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            grey += qAbs(qRed(pixel) - 115) < 12 && qAbs(qGreen(pixel) - 115) < 12 &&
                qAbs(qBlue(pixel) - 115) < 12;
        }
    return double(grey) / (rect.width() * rect.height());
}

} // namespace

class TestFrameRedactor : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    // Records the frame through the recorder as the screen would show it; returns the stored
    // file's path and the event lines.
    QString record(const QImage &shown, QList<QJsonObject> *lines = nullptr)
    {
        auto screen = std::make_shared<FakeScreenSource::Screen>();
        screen->monitors = {{"ONLY", QRect(QPoint(), shown.size()), 1, true}};
        screen->shown = shown;
        QMutex mutex;
        QList<QJsonObject> sent;
        const QString name = QString::number(m_dir.path().size() + m_recordings++);
        NativeRecorder recorder(
            {m_dir.filePath(name + "/frames"), m_dir.filePath(name + "/audio"), 1, false, false,
             true},
            [&](const QJsonObject &line) {
                QMutexLocker locker(&mutex);
                sent.append(line);
            },
            [screen] { return std::make_unique<FakeScreenSource>(screen); });
        recorder.start();
        const auto framePath = [&] {
            QMutexLocker locker(&mutex);
            for (const QJsonObject &line : sent)
                if (line.value("type") == QLatin1String("frame"))
                    return line.value("path").toString();
            return QString();
        };
        if (!QTest::qWaitFor([&] { return !framePath().isEmpty(); }, 10000))
            qWarning("no frame was stored");
        recorder.stop();
        if (lines)
            *lines = sent;
        return framePath();
    }
    int m_recordings = 0;

    static QImage inkImage(const QList<QRect> &ink)
    {
        QImage image(300, 100, QImage::Format_Grayscale8);
        image.fill(255);
        QPainter painter(&image);
        for (const QRect &rect : ink)
            painter.fillRect(rect, Qt::black);
        return image;
    }

private slots:
    // Blocks part at blank rows and at blank columns wider than a few line heights; dots and
    // rules join the line beside them.
    void textBlocks_data()
    {
        QTest::addColumn<QList<QRect>>("ink");
        QTest::addColumn<QList<QRect>>("blocks");
        QTest::newRow("blank") << QList<QRect>() << QList<QRect>();
        QTest::newRow("one line of words")
            << QList<QRect> {{10, 10, 40, 12}, {58, 12, 30, 10}} << QList<QRect> {{10, 10, 78, 12}};
        QTest::newRow("lines one blank row apart")
            << QList<QRect> {{10, 10, 80, 12}, {10, 23, 60, 12}}
            << QList<QRect> {{10, 10, 80, 12}, {10, 23, 60, 12}};
        QTest::newRow("label and value in columns")
            << QList<QRect> {{10, 10, 60, 12}, {150, 10, 90, 12}, {10, 40, 50, 12}}
            << QList<QRect> {{10, 10, 60, 12}, {150, 10, 90, 12}, {10, 40, 50, 12}};
        QTest::newRow("columns with lines at other heights")
            << QList<QRect> {{10, 10, 60, 12}, {10, 30, 60, 12}, {150, 20, 90, 12}}
            << QList<QRect> {{10, 10, 60, 12}, {10, 30, 60, 12}, {150, 20, 90, 12}};
        QTest::newRow("dot above and rule below")
            << QList<QRect> {{20, 10, 2, 2}, {10, 14, 60, 10}, {10, 26, 60, 1}}
            << QList<QRect> {{10, 10, 60, 17}};
        QTest::newRow("lone speck") << QList<QRect> {{100, 50, 2, 2}} << QList<QRect>();
    }
    void textBlocks()
    {
        QFETCH(QList<QRect>, ink);
        QFETCH(QList<QRect>, blocks);
        QCOMPARE(TextBlocks::of(inkImage(ink)), blocks);
    }

    // Rows of text whose ink is as in the last frame keep their blocks; the result is always
    // that of a frame laid out afresh.
    void textBlocksOfTheLastFrameTakenOver_data()
    {
        QTest::addColumn<QList<QRect>>("before");
        QTest::addColumn<QList<QRect>>("after");
        const QList<QRect> twoRows {{10, 10, 80, 12}, {10, 40, 60, 12}};
        QTest::newRow("nothing changed") << twoRows << twoRows;
        QTest::newRow("a row changed in place")
            << twoRows << QList<QRect> {{10, 10, 80, 12}, {10, 40, 60, 12}, {150, 40, 90, 12}};
        QTest::newRow("a row grew into the next")
            << QList<QRect> {{10, 10, 80, 12}, {10, 23, 60, 12}}
            << QList<QRect> {{10, 10, 80, 14}, {10, 23, 60, 12}};
        QTest::newRow("a row inserted above")
            << twoRows << QList<QRect> {{10, 2, 50, 5}, {10, 10, 80, 12}, {10, 40, 60, 12}};
        QTest::newRow("scrolled") << twoRows << QList<QRect> {{10, 25, 80, 12}, {10, 55, 60, 12}};
        QTest::newRow("all gone") << twoRows << QList<QRect>();
    }
    void textBlocksOfTheLastFrameTakenOver()
    {
        QFETCH(QList<QRect>, before);
        QFETCH(QList<QRect>, after);
        const QImage was = inkImage(before);
        const QImage now = inkImage(after);
        QList<TextBlocks::Row> rows;
        TextBlocks::of(was, rows, [](int, int) { return false; });
        const auto unchanged = [&](int top, int bottom) {
            for (int y = top; y <= bottom; ++y)
                if (std::memcmp(was.constScanLine(y), now.constScanLine(y), size_t(was.width())) !=
                    0)
                    return false;
            return true;
        };
        QCOMPARE(TextBlocks::of(now, rows, unchanged), TextBlocks::of(now));
        QCOMPARE(TextBlocks::of(now, rows, [](int, int) { return true; }), TextBlocks::of(now));
    }

    // A block parts into pieces at blank columns half its height wide or more; a sign too
    // narrow to be read alone goes with the piece after it (or before, at the end), and the
    // outer pieces reach to the block's edges.
    void textPieces_data()
    {
        QTest::addColumn<QList<QRect>>("ink");
        QTest::addColumn<QList<QRect>>("pieces");
        QTest::newRow("two words") << QList<QRect> {{10, 10, 40, 12}, {58, 12, 30, 10}}
                                   << QList<QRect> {{10, 10, 40, 12}, {58, 10, 30, 12}};
        QTest::newRow("gaps narrower than half the height")
            << QList<QRect> {{10, 10, 40, 12}, {55, 14, 2, 2}, {62, 10, 30, 12}}
            << QList<QRect> {{10, 10, 82, 12}};
        QTest::newRow("a sign between name and value")
            << QList<QRect> {{10, 10, 40, 12}, {56, 14, 6, 4}, {68, 10, 40, 12}}
            << QList<QRect> {{10, 10, 40, 12}, {56, 10, 52, 12}};
        QTest::newRow("a sign at the end")
            << QList<QRect> {{10, 10, 40, 12}, {56, 14, 6, 4}} << QList<QRect> {{10, 10, 52, 12}};
        QTest::newRow("faint ink bridges a gap")
            << QList<QRect> {{10, 10, 40, 12}, {50, 20, 8, 1}, {58, 10, 30, 12}}
            << QList<QRect> {{10, 10, 78, 12}};
    }
    void textPieces()
    {
        QFETCH(QList<QRect>, ink);
        QFETCH(QList<QRect>, pieces);
        QImage image = inkImage(ink);
        // The bridge is drawn faint: lighter than the ink blocks are made of, yet not blank.
        if (QString(QTest::currentDataTag()).startsWith("faint"))
            for (int x = 50; x < 58; ++x)
                image.scanLine(20)[x] = 200;
        const QList<QRect> blocks = TextBlocks::of(image);
        QCOMPARE(blocks.size(), 1);
        QCOMPARE(TextBlocks::pieces(image, blocks.first()), pieces);
    }

    // Pieces read side by side make whole lines again: left to right, a space between, word
    // indices carried over; a piece on another row stays a line of its own; empty ones go.
    void piecesJoinedIntoLines()
    {
        const auto part = [](const QString &text, int x, int y) {
            TextLine line {text, {}, {}, {QRect(x, y, 10 * int(text.size()), 12)}, {}};
            for (qsizetype i = 0; i < text.size(); ++i) {
                line.boxes.append(QRect(x + 10 * int(i), y, 10, 12));
                line.words.append(0);
            }
            line.box = line.wordBoxes.first();
            return line;
        };
        const QList<TextLine> lines = TextLine::joined(
            {part("cd", 50, 11), part("ab", 10, 10), part("", 80, 10), part("ef", 10, 40)});
        QCOMPARE(lines.size(), 2);
        const TextLine &first = lines.first();
        QCOMPARE(first.text, QString("ab cd"));
        QCOMPARE(first.words, (QList<int> {0, 0, -1, 1, 1}));
        QCOMPARE(first.boxes.size(), 5);
        QVERIFY(first.boxes[2].isNull());
        QCOMPARE(first.boxes[3], QRect(50, 11, 10, 12));
        QCOMPARE(first.wordBoxes, (QList<QRect> {{10, 10, 20, 12}, {50, 11, 20, 12}}));
        QCOMPARE(first.box, QRect(10, 10, 60, 13));
        QCOMPARE(lines.last().text, QString("ef"));
    }

    // A word is read once, wherever and however often it shows; what a frame yields does not
    // depend on what was read before.
    void wordsReadOnce()
    {
        const auto frame = [](const QList<std::pair<QString, QPoint>> &words) {
            QImage image(800, 300, QImage::Format_RGB32);
            image.fill(Qt::white);
            QPainter painter(&image);
            QFont font(QStringLiteral("DejaVu Sans Mono"));
            font.setPixelSize(20);
            painter.setFont(font);
            painter.setPen(Qt::black);
            for (const auto &[word, at] : words)
                painter.drawText(at, word);
            return image;
        };
        // A word apart from the next by more than a space, less than a column's gap; every word
        // as high as the others, as the height of its line is part of a piece.
        const QImage first = frame({{"token", {40, 40}},
                                    {"label", {132, 40}},
                                    {"token", {40, 120}},
                                    {"label", {132, 120}},
                                    {"label", {440, 200}}});
        const QImage second = frame({{"label", {40, 40}},
                                     {"token", {120, 40}},
                                     {"token", {40, 200}},
                                     {"credit", {132, 200}}});
        TextRecognizer warm(false);
        QVERIFY(warm.ready());
        const auto texts = [](const std::optional<QList<TextLine>> &lines) {
            QStringList result;
            for (const TextLine &line : lines.value_or(QList<TextLine>()))
                result << line.text;
            return result;
        };
        QCOMPARE(texts(warm.recognize(first)),
                 (QStringList {"token label", "token label", "label"}));
        QCOMPARE(warm.piecesRead(), 2);
        const QStringList again = texts(warm.recognize(second));
        QCOMPARE(again, (QStringList {"label token", "token credit"}));
        QCOMPARE(warm.piecesRead(), 1);
        TextRecognizer fresh(false);
        QCOMPARE(texts(fresh.recognize(second)), again);
    }

    // Each engine reads alone on its own thread: spread over the cores by OpenMP it is several
    // times slower beside a recording, and its pool of threads stays for the recording's length.
    // Threads start with the name of the thread that made them; the image scaler's pool renames
    // its own.
    void enginesReadOnTheirOwnThreadsAlone()
    {
        const auto readName = [](const QString &path) {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        const QByteArray ours = readName("/proc/self/comm");
        const auto madeHere = [&] {
            const QDir tasks("/proc/self/task");
            const QStringList ids = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
            return std::count_if(ids.begin(), ids.end(), [&](const QString &id) {
                return readName(tasks.filePath(id + "/comm")) == ours;
            });
        };
        const auto before = madeHere();
        TextRecognizer recognizer;
        QVERIFY(recognizer.ready());
        const TextFrame frame({"Meeting notes for Tuesday", "Agenda: budget, hiring, launch",
                               "Your password: Sup3rS3cret!"});
        QVERIFY(recognizer.recognize(frame.image));
        QVERIFY(recognizer.piecesRead() > 1);
        // The second engine's thread, and no other.
        QCOMPARE(madeHere(), before + 1);
    }

    // A line is found again by its pixels wherever it is, and only by them.
    void lineCacheKeys()
    {
        QImage grey(200, 100, QImage::Format_Grayscale8);
        grey.fill(255);
        QPainter painter(&grey);
        painter.fillRect(10, 10, 30, 8, Qt::black);
        painter.fillRect(10, 60, 30, 8, Qt::black);
        painter.fillRect(10, 80, 31, 8, Qt::black);
        painter.end();
        const quint64 key = LineCache::key(grey, {5, 5, 50, 20});
        QCOMPARE(LineCache::key(grey, {5, 55, 50, 20}), key);
        QVERIFY(LineCache::key(grey, {5, 75, 50, 20}) != key);
        QVERIFY(LineCache::key(grey, {5, 5, 51, 20}) != key);

        LineCache cache(1);
        cache.insert(1, {{QStringLiteral("one"), {}, {}, {}, {}}});
        cache.endFrame();
        cache.insert(2, {{QStringLiteral("two"), {}, {}, {}, {}}});
        QCOMPARE(cache.find(1).value_or(QList<TextLine>()).value(0).text, QString("one"));
        cache.endFrame();
        QCOMPARE(cache.size(), 2);
        QVERIFY(cache.find(2));
        cache.endFrame();
        // Over capacity, what the last frame did not see goes.
        QVERIFY(!cache.find(1));
        QVERIFY(cache.find(2));
    }

    void normalisedKeepsOffsets()
    {
        const QString raw = QString::fromUtf8("ghр_АВС—ЅØЗ x");
        const QString text = FrameRedactor::normalised(raw);
        QCOMPARE(text, QString("ghp_ABC-S03 x"));
        QCOMPARE(text.size(), raw.size());
    }

    void looksLikeKey_data()
    {
        QTest::addColumn<QString>("word");
        QTest::addColumn<bool>("key");
        const QString key40 = "Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4zAb7dEf0h";
        QTest::newRow("40 mixed with digits") << key40 << true;
        QTest::newRow("with a slash") << key40.left(20) + "/" + key40.mid(21) << false;
        QTest::newRow("with a dot") << key40.left(20) + "." + key40.mid(21) << false;
        QTest::newRow("4 pieces of 10") << "Ab3dEf6hIj-Ab3dEf6hIj-Ab3dEf6hIj-Ab3dEf6hIj" << false;
        QTest::newRow("one piece of 16") << "Ab3dEf6hIj-Ab3dEf6hIj-Ab3dEf6hIjKlMnOp" << true;
        QTest::newRow("31 characters") << key40.left(31) << false;
        QTest::newRow("no digit") << QString("AbcdEfghIjklMnopQrstUvwxYzabCdef") << false;
        QTest::newRow("no upper case") << key40.toLower() << false;
        // A hash with one small letter read as a capital.
        QTest::newRow("one capital")
            << QString("e3b0c44298fc1c149afbf4c8996Fb92427ae41e4") << false;
    }
    void looksLikeKey()
    {
        QFETCH(QString, word);
        QFETCH(bool, key);
        QCOMPARE(FrameRedactor::looksLikeKey(word), key);
    }

    void secretRanges_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("secrets");
        QTest::newRow("password assignment")
            << "Your password: hunter2 now" << QStringList {"password: hunter2"};
        QTest::newRow("api_key with equals")
            << "export OPENAI_API_KEY=abc123" << QStringList {"OPENAI_API_KEY=abc123"};
        QTest::newRow("pin in words") << "Die PIN lautet 4711." << QStringList {"PIN lautet 4711."};
        QTest::newRow("passcode was") << "my Passcode was 99 ok" << QStringList {"Passcode was 99"};
        QTest::newRow("16 digits")
            << "card 4111111111111111 ok" << QStringList {"4111111111111111"};
        QTest::newRow("12 digits") << "order 411111111111 ok" << QStringList {};
        QTest::newRow("typed provider key")
            << "key sk-proj-abcDEF123456_x" << QStringList {"sk-proj-abcDEF123456_x"};
        QTest::newRow("code token")
            << "ghp_" + QString(36, 'a') << QStringList {"ghp_" + QString(36, 'a')};
        QTest::newRow("access key id")
            << "AKIAIOSFODNN7EXAMPLE" << QStringList {"AKIAIOSFODNN7EXAMPLE"};
        QTest::newRow("dotted token")
            << QString(20, 'a') + "." + QString(20, 'b') + "." + QString(20, 'c')
            << QStringList {QString(20, 'a') + "." + QString(20, 'b') + "." + QString(20, 'c')};
        QTest::newRow("plain text") << "Meeting notes for Tuesday" << QStringList {};
        // What recognition makes of the prefixes; the long run must still follow.
        QTest::newRow("access key id with I read as 1")
            << "id AK1AIOSFODNN7EXAMPLE" << QStringList {"AK1AIOSFODNN7EXAMPLE"};
        QTest::newRow("code token, underscore read as a space")
            << "ghp Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy"
            << QStringList {"ghp Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy"};
        QTest::newRow("payment key, underscores dropped")
            << "skliveAb3dEf6hIj9kLm2nOp5qRs8t" << QStringList {"skliveAb3dEf6hIj9kLm2nOp5qRs8t"};
        QTest::newRow("restricted key, underscore after the mode read as a space")
            << "rotated key: rk_live 51HxAb12cdEF34ghIJ56klmN"
            << QStringList {"rk_live 51HxAb12cdEF34ghIJ56klmN"};
        // Recognition also puts spaces inside the run after a prefix; the key ends where the
        // words stop looking random.
        QTest::newRow("code-hosting token split inside")
            << "GITLAB = \"glpat-DgfDej 7UUIXVhCrwII8J\""
            << QStringList {"glpat-DgfDej 7UUIXVhCrwII8J"};
        QTest::newRow("cloud key split twice")
            << "MAPS=AIzaZzDZzBqsACXoR4x2nMf J6Nj 9s3nvgRRWW8e"
            << QStringList {"AIzaZzDZzBqsACXoR4x2nMf J6Nj 9s3nvgRRWW8e"};
        QTest::newRow("token before ordinary words")
            << "mirror glpat-Ab3dEf6hIj9kLm2nOp5q until Friday"
            << QStringList {"glpat-Ab3dEf6hIj9kLm2nOp5q"};
        // Ordinary text with the letters of a prefix.
        QTest::newRow("ask live") << "I'll ask live support tomorrow" << QStringList {};
        QTest::newRow("risk test") << "the risk test passed, go live tomorrow" << QStringList {};
        QTest::newRow("prefix then a long word")
            << "sk live internationalization" << QStringList {};
        QTest::newRow("xoxo") << "xoxo Christopher 2024" << QStringList {};
        QTest::newRow("prefix inside a word") << "task-proj-planning later" << QStringList {};
        QTest::newRow("github pat") << "ghost riders, a github pat on the back" << QStringList {};
        QTest::newRow("cloud key with I read as l")
            << "Alza" + QString(35, 'b') << QStringList {"Alza" + QString(35, 'b')};
        QTest::newRow("short access key id") << "the key AKIA1234 rotated" << QStringList {};
        QTest::newRow("library name") << "pip install sk-learn" << QStringList {};
        QTest::newRow("prefix alone") << "tokens start with ghp_ or gho_" << QStringList {};
    }
    void secretRanges()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, secrets);
        QStringList found;
        for (const auto &[start, length] : FrameRedactor::secretRanges(text))
            found << text.mid(start, length);
        QCOMPARE(found, secrets);
    }

    // Every documented format whose prefix has separators, with one of them read as a space, as
    // nothing or as the other dash: found, and the range is the key as it stands, across the
    // space too.
    void knownFormatsWithASeparatorMisread_data()
    {
        QTest::addColumn<QString>("key");
        const QString run = "Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4zAb7dEf0h";
        const QString hex = "a10920578db82dfcbc7c53f695fa50cf46db6f817e9e27965527bd0cbf5823e6";
        const std::pair<QString, QList<int>> formats[] = {
            {"xoxb-263226683625-7263607494114-" + run.left(24), {4}},
            {"xoxp-84809983797-" + run.left(20), {4}},
            {"sk_live_" + run.left(24), {2, 7}},
            {"rk_test_" + run.left(24), {2, 7}},
            {"sk-or-v1-" + hex, {2, 5}},
            {"sk-ant-api03-" + run, {2, 6}},
            {"sk-proj-" + run, {2, 7}},
            {"sk-svcacct-" + run, {2, 10}},
            {"sk-admin-" + run, {2, 8}},
            {"sk-" + run.left(48), {2}},
            {"ghp_" + run.left(36), {3}},
            {"gho_" + run.left(36), {3}},
            {"ghu_" + run.left(36), {3}},
            {"ghs_" + run.left(36), {3}},
            {"ghr_" + run.left(36), {3}},
            {"github_pat_" + run.left(22) + "_" + run + run.left(19), {6, 10}},
            {"glpat-" + run.left(20), {5}},
        };
        for (const auto &[key, separators] : formats) {
            for (const int at : separators) {
                const std::pair<const char *, QString> misreadings[] = {
                    {"a space", " "},
                    {"nothing", ""},
                    {"the other dash", key[at] == '_' ? "-" : "_"},
                };
                for (const auto &[how, as] : misreadings)
                    QTest::addRow("%s, separator %d read as %s", qPrintable(key.left(at + 1)), at,
                                  how)
                        << key.left(at) + as + key.mid(at + 1);
            }
        }
    }
    void knownFormatsWithASeparatorMisread()
    {
        QFETCH(QString, key);
        const QString text = "rotated key: " + key + " today";
        QStringList found;
        for (const auto &[start, length] : FrameRedactor::secretRanges(text))
            found << text.mid(start, length);
        QVERIFY2(found.contains(key), qPrintable(found.join(" | ")));
    }

    // Where a line seems to begin a key: a vendor's prefix, even broken, at the start of a word,
    // or the value after a word that names a secret, from its first word with a digit.
    void keyStarts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("starts"); // the words there
        QTest::newRow("underscore read as a space")
            << "rotated key: rk_live 51HxAb12cdEF34ghIJ56klmN"
            << QStringList {"rk_live", "51HxAb12cdEF34ghIJ56klmN"};
        QTest::newRow("underscore read as a dot")
            << "rotated key: rk_live. 51HxAb12cdEF34ghIJ56klmN"
            << QStringList {"rk_live.", "51HxAb12cdEF34ghIJ56klmN"};
        QTest::newRow("look-alike prefix")
            << "docs repo qithub pat asaulfSUZtHDOskI614DKP" << QStringList {"qithub"};
        QTest::newRow("named in a variable")
            << "STRIPE_KEY=rk live MHSOsUfMmtKb9" << QStringList {"rk", "MHSOsUfMmtKb9"};
        QTest::newRow("token in words")
            << "the token is Ab3dEf6hIj9kLm2nOp" << QStringList {"Ab3dEf6hIj9kLm2nOp"};
        QTest::newRow("short value") << "password: hunter2" << QStringList {};
        QTest::newRow("no digit") << "the key ingredient here is flour" << QStringList {};
        QTest::newRow("inside a word") << "I'll ask live support, risk test" << QStringList {};
        QTest::newRow("plain text") << "Meeting notes for Tuesday" << QStringList {};
    }
    void keyStarts()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, starts);
        QStringList words;
        for (const qsizetype at : FrameRedactor::keyStarts(text))
            words << text.mid(at).section(' ', 0, 0);
        QCOMPARE(words, starts);
    }

    // A line of small letters is read again closer where it seems to begin a key that nothing
    // covers, or holds a key of no known format beside a word that may be its garbled prefix;
    // the area has room for an underscore below the letters.
    void closerLookAreas_data()
    {
        QTest::addColumn<QStringList>("words");
        QTest::addColumn<int>("letters");
        QTest::addColumn<bool>("closer");
        const QStringList dotted {"rotated", "key:", "rk_live.", "51HxAb12cdEF34ghIJ56klmN"};
        QTest::newRow("underscore read as a dot") << dotted << 10 << true;
        QTest::newRow("large letters") << dotted << 24 << false;
        QTest::newRow("read whole")
            << QStringList {"rotated", "key:", "rk_live_51HxAb12cdEF34ghIJ56klmN"} << 10 << false;
        QTest::newRow("garbled prefix")
            << QStringList {"pulls", "with", "ahs", "daMvhEmo7vinkfE2WkOmfpO9kOJCATOINOSO"} << 10
            << true;
        QTest::newRow("key of no known format, named")
            << QStringList {"token", "Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4zAb7dEf0h"} << 10 << false;
        QTest::newRow("plain text")
            << QStringList {"Meeting", "notes", "for", "Tuesday"} << 10 << false;
    }
    void closerLookAreas()
    {
        QFETCH(QStringList, words);
        QFETCH(int, letters);
        QFETCH(bool, closer);
        const TextLine line = lineOf(words, QList<int>(words.size(), 10), letters);
        const QList<QRect> areas = FrameRedactor::closerLookAreas({line});
        QCOMPARE(areas.size(), 1);
        QCOMPARE(areas.first(),
                 closer ? line.box.adjusted(-letters, -letters / 2, letters, letters / 2)
                        : QRect());
    }

    void boxesFromSymbolsOfTheRawLine()
    {
        // A Cyrillic "р" and an en dash in a typed key; each unit sits in its own 10-pixel box.
        const QString raw = QString::fromUtf8("id sk–рroj-abcdefghijklmn end");
        TextRecognizer::Line line {raw, {}, {}, {}, QRect(0, 0, 999, 20)};
        for (qsizetype i = 0; i < raw.size(); ++i)
            line.boxes.append(raw[i] == ' ' ? QRect() : QRect(int(i) * 10, 0, 10, 20));
        QCOMPARE(FrameRedactor::secretBoxes({line}), (QList<QRect> {QRect(30, 0, 220, 20)}));
        // Without symbol boxes the whole line is covered.
        line.boxes.clear();
        QCOMPARE(FrameRedactor::secretBoxes({line}), (QList<QRect> {line.box}));
    }

    // Recognition splits long tokens into words at dots and between letters; a range covers
    // every word it touches, and words standing closer than a space are read as one.
    void brokenTokensCoveredWhole_data()
    {
        QTest::addColumn<QStringList>("words");
        QTest::addColumn<QList<int>>("gaps"); // pixels before each word after the first
        QTest::addColumn<QList<int>>("covered"); // left and right of the box; empty for none
        const QString a = "eyJhbGciOiJIUzI1NiIsInR5c.", b = "eyJzdWIiOiIxMjM0NTY3ODkwIiw.";
        const QString c = "SflKxwRJSMeKKF2QT4fwpMeJf36";
        // Characters are 10 pixels wide, a space leaves a gap of 10.
        QTest::newRow("dotted token after bearer")
            << QStringList {"bearer:", a, b, c} << QList<int> {10, 2, 2}
            << QList<int> {0, 10 * 7 + 10 + 10 * int(a.size() + b.size() + c.size()) + 4 - 1};
        QTest::newRow("token split inside")
            << QStringList {"ghp_Ab3dEf6hIj9kLm2", "nOp5qRs8tUv1wXy4zAb"} << QList<int> {3}
            << QList<int> {0, 190 + 3 + 190 - 1};
        // A key of no known format is joined only across gaps under half a pitch, narrower than a
        // space even in proportional text.
        QTest::newRow("key without a format split inside")
            << QStringList {"token", "Ab3dEf6hIj", "9kLm2nOp5qRs8tUv1wXy4zAb7dEf0h"}
            << QList<int> {10, 4} << QList<int> {60, 463};
        QTest::newRow("prose gap inside a key without a format")
            << QStringList {"token", "Ab3dEf6hIj", "9kLm2nOp5qRs8tUv1wXy4zAb7dEf0h"}
            << QList<int> {10, 6} << QList<int> {};
        QTest::newRow("real spaces stay")
            << QStringList {"ghp_Ab3dEf6hIj9kLm2", "nopqrstuvwxyzabcdef"} << QList<int> {10}
            << QList<int> {};
        // A run that still looks random after a real space is the rest of the key.
        QTest::newRow("random run after a real space")
            << QStringList {"ghp_Ab3dEf6hIj9kLm2", "nOp5qRs8tUv1wXy4zAb"} << QList<int> {10}
            << QList<int> {0, 190 + 10 + 190 - 1};
    }
    void brokenTokensCoveredWhole()
    {
        QFETCH(QStringList, words);
        QFETCH(QList<int>, gaps);
        QFETCH(QList<int>, covered);
        const TextLine line = lineOf(words, gaps);
        const QList<QRect> boxes = FrameRedactor::secretBoxes({line});
        if (covered.isEmpty()) {
            QVERIFY2(boxes.isEmpty(), qPrintable(line.text));
            return;
        }
        QRect all;
        for (const QRect &box : boxes)
            all |= box;
        QCOMPARE(all, QRect(QPoint(covered[0], 0), QPoint(covered[1], 19)));
    }

    void storedFramesAreCovered_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("covered");
        QTest::addColumn<QStringList>("clear");
        QTest::newRow("password assignment")
            << QStringList {"Your password: Sup3rS3cret!"}
            << QStringList {"password:", "Sup3rS3cret!"} << QStringList {"Your"};
        QTest::newRow("card numbers")
            << QStringList {"Card 4111111111111111 expires", "Order 411111111111 shipped"}
            << QStringList {"4111111111111111"} << QStringList {"Card", "expires", "411111111111"};
        QTest::newRow("long mixed key")
            << QStringList {"token Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4zAb7dEf0h done"}
            << QStringList {"Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4zAb7dEf0h"}
            << QStringList {"token", "done"};
        QTest::newRow("look-alike letters")
            << QStringList {QString::fromUtf8("use gh\u0440_Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy now")}
            << QStringList {QString::fromUtf8("gh\u0440_Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy")}
            << QStringList {"use", "now"};
    }
    void storedFramesAreCovered()
    {
        QFETCH(QStringList, lines);
        QFETCH(QStringList, covered);
        QFETCH(QStringList, clear);
        const TextFrame frame(lines);
        const QString path = record(frame.image);
        QVERIFY(!path.isEmpty());
        const QImage stored = QImageReader(path).read();
        QCOMPARE(stored.size(), frame.image.size());
        for (const QString &part : covered)
            QVERIFY2(greyShare(stored, frame.parts.value(part)) > 0.9, qPrintable(part));
        for (const QString &part : clear)
            QVERIFY2(greyShare(stored, frame.parts.value(part)) < 0.1, qPrintable(part));
    }

    void frameWithoutSecretIsStoredAsRendered()
    {
        const TextFrame frame({"Meeting notes for Tuesday", "Agenda: budget, hiring, launch"});
        QFile stored(record(frame.image));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QCOMPARE(stored.readAll(), Jpeg::encode(frame.image, NativeRecorder::jpegQuality));
    }

    void withoutTheEngineFramesAreStoredWithAWarning()
    {
        const QByteArray saved = qgetenv("TESSDATA_PREFIX");
        qputenv("TESSDATA_PREFIX", m_dir.filePath("no-language-data").toUtf8());
        const auto restore = qScopeGuard([&] {
            if (saved.isNull())
                qunsetenv("TESSDATA_PREFIX");
            else
                qputenv("TESSDATA_PREFIX", saved);
        });
        const TextFrame frame({"Your password: Sup3rS3cret!"});
        QList<QJsonObject> lines;
        const QString path = record(frame.image, &lines);
        QVERIFY(QFile::exists(path));
        QCOMPARE(lines.value(0).value("type").toString(), QString("started"));
        QCOMPARE(lines.value(1).value("type").toString(), QString("warning"));
        QCOMPARE(
            lines.value(1).value("warning").toString(),
            QString::fromUtf8("secret redaction is unavailable — frames are stored unredacted"));
        QCOMPARE(std::count_if(lines.begin(), lines.end(),
                               [](const QJsonObject &line) {
                                   return line.value("type") == QLatin1String("warning");
                               }),
                 1);
    }
};

QTEST_MAIN(TestFrameRedactor)
#include "tst_frameredactor.moc"
