#include "capture/FrameRedactor.h"

#include <QHash>
#include <QPainter>

#include <algorithm>

namespace FrameRedactor {

namespace {

constexpr int margin = 3;
const QColor cover = QColor::fromRgbF(0.45f, 0.45f, 0.45f);

// Each source compiled with Unicode classes, as recognised text is not
// ASCII-only; a source that does not compile is left out.
QList<QRegularExpression> compiled(std::initializer_list<const char *> sources)
{
    QList<QRegularExpression> result;
    for (const char *source : sources) {
        QRegularExpression pattern(QString::fromUtf8(source),
                                   QRegularExpression::UseUnicodePropertiesOption);
        if (pattern.isValid()) {
            pattern.optimize();
            result.append(pattern);
        }
    }
    return result;
}

QList<QRegularExpression> buildPatterns()
{
    // Vendor formats from each vendor's published key documentation; then the
    // generic ones. The vendor patterns also take the letters recognition
    // confuses in their prefixes: I read as l, 1 or T, small x and o read as
    // capitals, a monospaced l read as one or two of l, 1, I, L and |, a small r
    // read as t.
    return compiled({
        // workspace-chat tokens: xoxa-, xoxb-, xoxp-, xoxo-, xoxs-, xoxr-
        R"([xX][oO0][xX][abposr]-[A-Za-z0-9-]{10,})",
        // payment secret and restricted keys, live or test
        R"((?:sk|[rt]k)_(?:live|test)_[A-Za-z0-9]{16,})",
        // cloud API keys
        R"(A[Il1]za[A-Za-z0-9_-]{30,})",
        // model-provider keys with a typed prefix
        R"(sk-(?:or|ant|proj|svcacct|admin)-[A-Za-z0-9_-]{12,})",
        // model-provider keys, plain form
        R"(sk-[A-Za-z0-9]{20,})",
        // code-hosting tokens: classic and fine-grained
        R"((?:gh[pousr]_[A-Za-z0-9]{30,}|github_pat_[A-Za-z0-9_]{30,}))",
        // code-hosting personal access tokens
        R"(g[lI1L|]{1,2}pat-[A-Za-z0-9_-]{16,})",
        // cloud access key identifiers, long-term or temporary
        R"(A[KS][Il1T]A[A-Z0-9]{12,})",
        R"([A-Za-z0-9_-]{20,}\.[A-Za-z0-9_-]{20,}\.[A-Za-z0-9_-]{20,})",
        R"((?i)[\w.-]*(?:password|passwd|secret|token|api[_-]?key|credential|bearer|private[_-]?key|access[_-]?key)[\w.-]*\s*[:=]\s*\S+)",
        R"((?i)\b(?:pass(?:word|wd|code|phrase)?|kennwort|passwort|pin)\s+(?:is|was|ist|lautet)\s+\S+)",
        R"(\b\d{13,19}\b)",
    });
}

// A vendor format as recognition may read it from small text: each separator of
// its prefix also as a space, as nothing, as the other dash or with a space
// beside it, a small g also as q and a small l also as i, and the run after the
// prefix (the group "rest") in pieces where recognition put spaces inside it.
// `rest` is the least number of characters the run has.
struct KnownFormat
{
    QRegularExpression pattern;
    int rest = 0;
};

QList<KnownFormat> buildKnownFormats()
{
#define SEP "(?: ?[-_] ?| )?"
#define PIECES(chars) "(?<rest>" chars "+(?: " chars "+)*)"
    const std::pair<const char *, int> sources[] = {
        {"[xX][oO0][xX][abposr]" SEP PIECES("[A-Za-z0-9-]"), 10},
        {"(?:sk|[rt]k)" SEP "(?:live|test)" SEP PIECES("[A-Za-z0-9]"), 16},
        {"A[Il1]za" PIECES("[A-Za-z0-9_-]"), 30},
        {"sk" SEP "(?:or|ant|proj|svcacct|admin)" SEP PIECES("[A-Za-z0-9_-]"), 12},
        {"sk" SEP PIECES("[A-Za-z0-9]"), 20},
        {"gh[pousr]" SEP PIECES("[A-Za-z0-9]"), 30},
        {"[gq]ithub" SEP "pat" SEP PIECES("[A-Za-z0-9_]"), 30},
        {"[gq][lI1L|i]{1,2}pat" SEP PIECES("[A-Za-z0-9_-]"), 16},
        {"A[KS][Il1T]A" PIECES("[A-Z0-9]"), 12},
    };
#undef PIECES
#undef SEP
    QList<KnownFormat> result;
    for (const auto &[source, rest] : sources) {
        const QList<QRegularExpression> pattern = compiled({source});
        if (!pattern.isEmpty())
            result.append({pattern.first(), rest});
    }
    return result;
}

const QList<KnownFormat> &knownFormats()
{
    static const QList<KnownFormat> list = buildKnownFormats();
    return list;
}

// A piece of a key's run as no word of ordinary text is: with a digit, or with
// a capital after a small letter. "xoxo Christopher" and "sk live
// internationalization" stay clear.
bool random(QStringView piece)
{
    for (qsizetype i = 0; i < piece.size(); ++i) {
        if (piece[i].isDigit() || (i > 0 && piece[i].isUpper() && piece[i - 1].isLower()))
            return true;
    }
    return false;
}

// The end of a key of a known format read at `match`: at the start of a word,
// its run made of random pieces, as many as follow one another, and long
// enough. -1 when there is none.
qsizetype knownKeyEnd(const QString &text, const QRegularExpressionMatch &match, int least)
{
    const qsizetype start = match.capturedStart();
    if (start > 0 && text[start - 1].isLetterOrNumber())
        return -1;
    qsizetype at = match.capturedStart(QStringLiteral("rest"));
    qsizetype end = -1;
    qsizetype length = 0;
    for (const QStringView piece : match.capturedView(QStringLiteral("rest")).split(u' ')) {
        if (!random(piece))
            break;
        length += piece.size();
        end = at + piece.size();
        at = end + 1;
    }
    return length >= least ? end : -1;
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

// The normalised text without the spaces between words that stand closer than
// `share` of a character's pitch (a real space leaves a whole pitch and more in
// monospaced text, some 3/4 of one in proportional text), and for each of its
// characters its offset in the line. With `randomOnly`, only gaps between two
// random words close.
std::pair<QString, QList<qsizetype>> withNarrowGapsClosed(const TextRecognizer::Line &line,
                                                          const QString &text, double share,
                                                          bool randomOnly = false)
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
            const auto randomWords = [&] {
                const qsizetype before = text.lastIndexOf(u' ', i - 1) + 1;
                const qsizetype after = text.indexOf(u' ', i + 1);
                const QStringView view(text);
                return random(view.sliced(before, i - before)) &&
                    random(view.sliced(i + 1, (after < 0 ? text.size() : after) - i - 1));
            };
            if (left >= 0 && right >= 0 && right < line.wordBoxes.size() &&
                line.wordBoxes[right].left() - line.wordBoxes[left].right() - 1 < gap &&
                (!randomOnly || randomWords()))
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
    // Two of each case: recognition reads the odd small letter of a hash as a
    // capital, and a random key of this length has many of both.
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
    const auto known = [&](qsizetype start, qsizetype length) {
        return std::any_of(ranges.cbegin(), ranges.cend(), [&](const auto &range) {
            return range.first <= start && start + length <= range.first + range.second;
        });
    };
    // The run of a match may reach over ordinary words after the key: each match
    // is looked at on its own, and the next one is looked for after the key it
    // found.
    for (const KnownFormat &format : knownFormats()) {
        for (qsizetype from = 0; from < text.size();) {
            const QRegularExpressionMatch match = format.pattern.match(text, from);
            if (!match.hasMatch())
                break;
            const qsizetype start = match.capturedStart();
            const qsizetype end = knownKeyEnd(text, match, format.rest);
            if (end >= 0 && !known(start, end - start))
                ranges.append({start, end - start});
            from = std::max(end, start + 1);
        }
    }
    return ranges;
}

QList<qsizetype> keyStarts(const QString &text)
{
    // A vendor's prefix, also read broken or with look-alike letters, at the
    // start of a word.
    static const QRegularExpression prefix(QStringLiteral(
        R"((?i)(?<![a-z0-9])(?:x[o0]x[abposr]|[srt]k[-_ ]?(?:live|test)|sk[-_ ]|gh[pousr][-_ ]|)"
        R"([gq]ithub[-_ ]?pat|[gq][il1|]{1,2}pat|(?-i:A[Il1]{1,2}za|A[KS][Il1T]A[A-Z0-9])))"));
    // A word that names a secret (also at the end of a name such as STRIPE_KEY),
    // then its value: up to three words with 16 characters or more between them,
    // the key starting at the first with a digit.
    static const QRegularExpression named(QStringLiteral(
        R"((?i)(?<![a-z])(?:key|token|secret|password)s?(?![a-z])[\s:="'`]*(?<value>\S+(?: \S+){0,2}))"));
    static const QRegularExpression digit(QStringLiteral("\\S*\\d"));
    QList<qsizetype> starts;
    for (auto it = prefix.globalMatch(text); it.hasNext();)
        starts.append(it.next().capturedStart());
    for (auto it = named.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const QStringView value = match.capturedView(QStringLiteral("value"));
        const QRegularExpressionMatch key =
            digit.match(text, match.capturedStart(QStringLiteral("value")));
        if (value.size() - value.count(u' ') >= 16 && key.hasMatch() &&
            key.capturedStart() < match.capturedEnd(QStringLiteral("value")))
            starts.append(key.capturedStart());
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    return starts;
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

namespace {

// Ranges [start, end) of a recognised line's normalised text to cover, each
// stretched to the ends of the token it lies in: a misread character must not
// leave the rest of a key readable. `withoutFormat` takes in keys of no known
// format too.
QList<std::pair<qsizetype, qsizetype>> coveredRanges(const TextRecognizer::Line &line,
                                                     const QString &text, bool withoutFormat)
{
    QList<std::pair<qsizetype, qsizetype>> ranges =
        withoutFormat ? secretRanges(text) : patternRanges(text);
    // Recognition breaks long tokens into words at dots and between some letters;
    // matched again with those narrow gaps closed, a token is found and covered
    // whole. What it finds starts a word as read: in "task-proj-planning later"
    // no key begins.
    const auto [joined, origin] = withNarrowGapsClosed(line, text, 0.75);
    QList<bool> space(text.size(), false);
    for (const qsizetype i : origin)
        space[i] = text[i] == ' ';
    if (joined.size() != text.size()) {
        for (const auto &[start, length] : patternRanges(joined)) {
            const qsizetype first = origin[start];
            if (first == 0 || !text[first - 1].isLetterOrNumber())
                ranges.append({first, origin[start + length - 1] - first + 1});
        }
    }
    // Keys of no known format only across the narrowest gaps between random
    // words: prose run together would look like a random key, and in some
    // proportional fonts a space is narrower than half the mean pitch.
    if (withoutFormat) {
        const auto [tight, tightOrigin] = withNarrowGapsClosed(line, text, 0.5, true);
        for (qsizetype at = 0; const QString &word : tight.split(' ')) {
            if (!word.isEmpty() && looksLikeKey(word))
                ranges.append(
                    {tightOrigin[at], tightOrigin[at + word.size() - 1] - tightOrigin[at] + 1});
            at += word.size() + 1;
        }
    }
    QList<std::pair<qsizetype, qsizetype>> covered;
    for (auto [start, length] : ranges) {
        qsizetype end = start + length;
        while (start > 0 && !space[start - 1])
            --start;
        while (end < text.size() && !space[end])
            ++end;
        covered.append({start, end});
    }
    return covered;
}

// The height of most of a line's symbols.
int letterHeight(const TextRecognizer::Line &line)
{
    QList<int> heights;
    for (const QRect &box : line.boxes)
        if (!box.isEmpty())
            heights.append(box.height());
    if (heights.isEmpty())
        return line.box.height();
    std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
    return heights[heights.size() / 2];
}

QList<QRect> boxesOf(const TextRecognizer::Line &line, bool withoutFormat)
{
    QList<QRect> boxes;
    for (const auto &[start, end] : coveredRanges(line, normalised(line.text), withoutFormat)) {
        QRect box;
        for (qsizetype i = start; i < end && i < line.boxes.size(); ++i) {
            box |= line.boxes[i];
            const int word = line.words.value(i, -1);
            if (word >= 0 && word < line.wordBoxes.size())
                box |= line.wordBoxes[word];
        }
        boxes.append(box.isEmpty() ? line.box : box);
    }
    return boxes;
}

// Whether a line of small letters seems to begin a key that nothing covers, or
// holds a key of no known format that may be one whose prefix was garbled
// ("ahs" for "ghs_") and left readable beside the key's cover.
bool worthACloserLook(const TextRecognizer::Line &line)
{
    if (letterHeight(line) > smallLetters)
        return false;
    const QString text = normalised(line.text);
    const QList<qsizetype> starts = keyStarts(text);
    const QList<std::pair<qsizetype, qsizetype>> covered = starts.isEmpty()
        ? QList<std::pair<qsizetype, qsizetype>>()
        : coveredRanges(line, text, true);
    for (const qsizetype at : starts) {
        if (std::none_of(covered.begin(), covered.end(),
                         [&](const auto &range) { return range.first <= at && at < range.second; }))
            return true;
    }
    qsizetype previous = 0;
    for (qsizetype at = 0; at < text.size();) {
        const qsizetype space = text.indexOf(u' ', at);
        const qsizetype end = space < 0 ? text.size() : space;
        if (looksLikeKey(text.sliced(at, end - at)) &&
            std::none_of(starts.begin(), starts.end(),
                         [&](qsizetype start) { return previous <= start && start < end; }))
            return true;
        previous = at;
        at = end + 1;
    }
    return false;
}

} // namespace

QList<QRect> secretBoxes(const QList<TextRecognizer::Line> &lines)
{
    QList<QRect> boxes;
    for (const TextRecognizer::Line &line : lines)
        boxes += boxesOf(line, true);
    return boxes;
}

QList<QRect> closerLookAreas(const QList<TextRecognizer::Line> &lines)
{
    QList<QRect> areas;
    for (const TextRecognizer::Line &line : lines) {
        const int letters = letterHeight(line);
        // With room around the letters for strokes the first reading left out: an
        // underscore lies below them.
        areas.append(worthACloserLook(line)
                         ? line.box.adjusted(-letters, -letters / 2, letters, letters / 2)
                         : QRect());
    }
    return areas;
}

QList<QRect> secretBoxes(const QImage &image, TextRecognizer &recognizer)
{
    const std::optional<QList<TextRecognizer::Line>> lines = recognizer.recognize(image);
    if (!lines)
        return {};
    const QList<QRect> areas = closerLookAreas(*lines);
    QList<QRect> wanted = areas;
    wanted.removeAll(QRect());
    const std::optional<QList<TextRecognizer::Line>> again =
        wanted.isEmpty() ? std::nullopt : recognizer.closerLook(wanted);
    if (!again)
        return secretBoxes(*lines);
    // Keys of no known format are told by the case of their letters, which small
    // text loses more often than its separators: where the closer look read a
    // line, it decides them.
    QList<QRect> boxes;
    for (qsizetype i = 0; i < lines->size(); ++i)
        boxes += boxesOf(lines->at(i), areas[i].isNull());
    return boxes + secretBoxes(*again);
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
