#include "capture/FrameRedactor.h"

#include <QHash>
#include <QPainter>

#include <algorithm>

namespace FrameRedactor {

namespace {

constexpr int margin = 3;
const QColor cover = QColor::fromRgbF(0.45f, 0.45f, 0.45f);

QList<QRegularExpression> buildPatterns()
{
    // Vendor formats from each vendor's published key documentation; then the generic ones.
    // The vendor patterns also accept what recognition makes of their prefixes: an underscore
    // read as a space or not at all, I read as l, 1 or T, small x and o read as capitals, a
    // monospaced l read as one or two of l, 1, I, L and |. The long run after the prefix still
    // has to be there, so look-alike words stay clear.
    static const char *const sources[] = {
        // workspace-chat tokens: xoxa-, xoxb-, xoxp-, xoxo-, xoxs-, xoxr-
        R"([xX][oO0][xX][abposr]-[A-Za-z0-9-]{10,})",
        // payment secret and restricted keys, live or test (a small r read as t)
        R"((?:sk|[rt]k)[_ ]?(?:live|test)[_ ]?[A-Za-z0-9]{16,})",
        // cloud API keys
        R"(A[Il1]za[A-Za-z0-9_-]{30,})",
        // model-provider keys with a typed prefix
        R"(sk-(?:or|ant|proj|svcacct|admin)-[A-Za-z0-9_-]{12,})",
        // model-provider keys, plain form
        R"(sk-[A-Za-z0-9]{20,})",
        // code-hosting tokens: classic and fine-grained
        R"((?:gh[pousr][_ ]?[A-Za-z0-9]{30,}|github[_ ]?pat[_ ]?[A-Za-z0-9_]{30,}))",
        // code-hosting personal access tokens
        R"(g[lI1L|]{1,2}pat-[A-Za-z0-9_-]{16,})",
        // cloud access key identifiers, long-term or temporary
        R"(A[KS][Il1T]A[A-Z0-9]{12,})",
        R"([A-Za-z0-9_-]{20,}\.[A-Za-z0-9_-]{20,}\.[A-Za-z0-9_-]{20,})",
        R"((?i)[\w.-]*(?:password|passwd|secret|token|api[_-]?key|credential|bearer|private[_-]?key|access[_-]?key)[\w.-]*\s*[:=]\s*\S+)",
        R"((?i)\b(?:pass(?:word|wd|code|phrase)?|kennwort|passwort|pin)\s+(?:is|was|ist|lautet)\s+\S+)",
        R"(\b\d{13,19}\b)",
    };
    QList<QRegularExpression> result;
    for (const char *source : sources) {
        // Unicode classes, as recognised text is not ASCII-only.
        QRegularExpression pattern(QString::fromUtf8(source),
                                   QRegularExpression::UseUnicodePropertiesOption);
        if (pattern.isValid()) {
            pattern.optimize();
            result.append(pattern);
        }
    }
    return result;
}

const QHash<QChar, QChar> &confusable()
{
    static const QHash<QChar, QChar> table = [] {
        QHash<QChar, QChar> map;
        for (char16_t dash : {u'\u2014', u'\u2013', u'\u2010', u'\u2011', u'\u2212'})
            map.insert(QChar(dash), QChar('-'));
        const std::pair<char16_t, char> letters[] = {
            {u'\u0410', 'A'}, {u'\u0412', 'B'}, {u'\u0415', 'E'}, {u'\u041A', 'K'},
            {u'\u041C', 'M'}, {u'\u041D', 'H'}, {u'\u041E', 'O'}, {u'\u0420', 'P'},
            {u'\u0421', 'C'}, {u'\u0422', 'T'}, {u'\u0425', 'X'}, {u'\u0405', 'S'},
            {u'\u0430', 'a'}, {u'\u0435', 'e'}, {u'\u043E', 'o'}, {u'\u0440', 'p'},
            {u'\u0441', 'c'}, {u'\u0443', 'y'}, {u'\u0445', 'x'}, {u'\u0456', 'i'},
            {u'\u0458', 'j'}, {u'\u0455', 's'}, {u'\u00D8', '0'}, {u'\u0417', '3'},
        };
        for (const auto &[from, to] : letters)
            map.insert(QChar(from), QChar(to));
        return map;
    }();
    return table;
}

// The normalised text without the spaces between words that stand closer than `share` of a
// character's pitch (a real space leaves a whole pitch and more in monospaced text, some 3/4 of
// one in proportional text), and for each of its characters its offset in the line.
std::pair<QString, QList<qsizetype>> withNarrowGapsClosed(const TextRecognizer::Line &line,
                                                          const QString &text, double share)
{
    QString joined;
    QList<qsizetype> origin;
    // The pitch of the line's characters, measured inside its words.
    int inked = 0;
    int letters = 0;
    for (const QRect &word : line.wordBoxes)
        inked += word.width();
    for (const int word : line.words)
        letters += word >= 0 ? 1 : 0;
    const bool measured = line.words.size() == text.size() && letters > 0;
    const double narrow = measured ? share * inked / letters : 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (measured && text[i] == ' ' && i > 0 && i + 1 < text.size()) {
            const int left = line.words[i - 1];
            const int right = line.words[i + 1];
            // A dot or a hyphen leaves most of its cell blank in monospaced text.
            const auto blank = [](QChar c) {
                return c == '.' || c == '-';
            };
            const double gap = blank(text[i - 1]) || blank(text[i + 1]) ? 2 * narrow : narrow;
            if (left >= 0 && right >= 0 && right < line.wordBoxes.size() &&
                line.wordBoxes[right].left() - line.wordBoxes[left].right() - 1 < gap)
                continue;
        }
        joined += text[i];
        origin.append(i);
    }
    return {joined, origin};
}

} // namespace

const QList<QRegularExpression> &patterns()
{
    static const QList<QRegularExpression> list = buildPatterns();
    return list;
}

QString normalised(const QString &text)
{
    const QHash<QChar, QChar> &table = confusable();
    QString result = text;
    for (QChar &c : result)
        c = table.value(c, c);
    return result;
}

bool looksLikeKey(const QString &word)
{
    if (word.size() < 32 || word.contains('.') || word.contains('/'))
        return false;
    // Two of each case: recognition reads the odd small letter of a hash as a capital, and a
    // random key of this length has many of both.
    bool digit = false;
    int upper = 0, lower = 0;
    for (const QChar c : word) {
        digit = digit || c.isNumber();
        upper += c.isLetter() && c.isUpper() ? 1 : 0;
        lower += c.isLetter() && c.isLower() ? 1 : 0;
    }
    if (!digit || upper < 2 || lower < 2)
        return false;
    static const QRegularExpression separators(QStringLiteral("[-_]"));
    for (const QString &piece : word.split(separators, Qt::SkipEmptyParts))
        if (piece.size() >= 16)
            return true;
    return false;
}

QList<std::pair<qsizetype, qsizetype>> patternRanges(const QString &text)
{
    QList<std::pair<qsizetype, qsizetype>> ranges;
    for (const QRegularExpression &pattern : patterns()) {
        for (auto it = pattern.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            ranges.append({match.capturedStart(), match.capturedLength()});
        }
    }
    return ranges;
}

QList<std::pair<qsizetype, qsizetype>> secretRanges(const QString &text)
{
    QList<std::pair<qsizetype, qsizetype>> ranges = patternRanges(text);
    qsizetype start = 0;
    for (const QString &word : text.split(' ')) {
        if (!word.isEmpty() && looksLikeKey(word))
            ranges.append({start, word.size()});
        start += word.size() + 1;
    }
    return ranges;
}

QList<QRect> secretBoxes(const QList<TextRecognizer::Line> &lines)
{
    QList<QRect> boxes;
    for (const TextRecognizer::Line &line : lines) {
        const QString text = normalised(line.text);
        QList<std::pair<qsizetype, qsizetype>> ranges = secretRanges(text);
        // Recognition breaks long tokens into words at dots and between some letters; matched
        // again with those narrow gaps closed, a token is found and covered whole.
        const auto [joined, origin] = withNarrowGapsClosed(line, text, 0.75);
        if (joined.size() != text.size()) {
            for (const auto &[start, length] : patternRanges(joined))
                ranges.append({origin[start], origin[start + length - 1] - origin[start] + 1});
        }
        // Keys of no known format only across the narrowest gaps: prose in a proportional font
        // run together would look like a random key.
        const auto [tight, tightOrigin] = withNarrowGapsClosed(line, text, 0.5);
        if (tight.size() != text.size()) {
            qsizetype start = 0;
            for (const QString &word : tight.split(' ')) {
                if (!word.isEmpty() && looksLikeKey(word))
                    ranges.append({tightOrigin[start],
                                   tightOrigin[start + word.size() - 1] - tightOrigin[start] + 1});
                start += word.size() + 1;
            }
        }
        // A range is covered to the ends of the token it lies in: a misread character must
        // not leave the rest of a key readable.
        QList<bool> space(text.size(), false);
        for (const qsizetype i : origin)
            space[i] = text[i] == ' ';
        for (auto [start, length] : ranges) {
            qsizetype end = start + length;
            while (start > 0 && !space[start - 1])
                --start;
            while (end < text.size() && !space[end])
                ++end;
            QRect box;
            for (qsizetype i = start; i < end && i < line.boxes.size(); ++i) {
                box |= line.boxes[i];
                const int word = line.words.value(i, -1);
                if (word >= 0 && word < line.wordBoxes.size())
                    box |= line.wordBoxes[word];
            }
            boxes.append(box.isEmpty() ? line.box : box);
        }
    }
    return boxes;
}

QList<QRect> secretBoxes(const QImage &image, TextRecognizer &recognizer)
{
    const std::optional<QList<TextRecognizer::Line>> lines = recognizer.recognize(image);
    return lines ? secretBoxes(*lines) : QList<QRect>();
}

QImage covered(const QImage &image, const QList<QRect> &boxes)
{
    if (boxes.isEmpty())
        return image;
    QImage result = image.copy();
    QPainter painter(&result);
    if (!painter.isActive())
        return image;
    for (const QRect &box : boxes)
        painter.fillRect(box.adjusted(-margin, -margin, margin, margin), cover);
    return result;
}

QImage redacted(const QImage &image, TextRecognizer &recognizer)
{
    return covered(image, secretBoxes(image, recognizer));
}

} // namespace FrameRedactor
