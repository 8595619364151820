#include "capture/TextRecognizer.h"

#include "capture/InkImage.h"

#include <tesseract/baseapi.h>
#include <tesseract/ltrresultiterator.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Text whose lines are lower than this (an x-height under about 10 pixels) is read enlarged
// twice: smaller, the engine misreads thin strokes and underscores.
constexpr int smallLineHeight = 22;
// Rows around a change that are laid out again with it, so that a changed line is seen whole.
constexpr int bandMargin = 48;
// Pixels kept around a line's box when it is read on its own.
constexpr int linePadding = 4;

bool started(tesseract::TessBaseAPI &api)
{
    // Without dictionaries random tokens are not pulled towards words; the ink image is always
    // dark on light, so the inverted second pass would only double the work.
    const std::vector<std::string> names {"load_system_dawg", "load_freq_dawg", "load_punc_dawg",
                                          "load_number_dawg"};
    const std::vector<std::string> values(names.size(), "0");
    if (api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0)
        return false;
    api.SetVariable("invert_threshold", "0");
    api.SetVariable("tessedit_do_invert", "0");
    api.SetVariable("debug_file", "/dev/null");
    return true;
}

QRect box(const tesseract::PageIterator &it, tesseract::PageIteratorLevel level)
{
    int left = 0, top = 0, right = 0, bottom = 0;
    if (!it.BoundingBox(level, &left, &top, &right, &bottom))
        return {};
    return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
}

// One line read on its own; boxes in the image's pixels.
std::optional<TextLine> readLine(tesseract::TessBaseAPI &api, const QImage &grey)
{
    api.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
    api.SetImage(grey.constBits(), grey.width(), grey.height(), 1, int(grey.bytesPerLine()));
    api.SetSourceResolution(96);
    if (api.Recognize(nullptr) != 0) {
        api.Clear();
        return std::nullopt;
    }
    TextLine line;
    const std::unique_ptr<tesseract::ResultIterator> start(api.GetIterator());
    if (!start || start->Empty(tesseract::RIL_SYMBOL)) {
        api.Clear();
        return line;
    }
    // Walked left to right without the bidirectional reordering, which costs more per symbol than
    // the whole walk otherwise and changes nothing for the left-to-right scripts read here.
    tesseract::LTRResultIterator it(*start);
    it.Begin();
    do {
        if (it.IsAtBeginningOf(tesseract::RIL_WORD)) {
            if (!line.text.isEmpty()) {
                line.text += ' ';
                line.boxes.append(QRect());
                line.words.append(-1);
            }
            line.wordBoxes.append(box(it, tesseract::RIL_WORD));
            line.box |= line.wordBoxes.last();
        }
        const std::unique_ptr<char[]> symbol(it.GetUTF8Text(tesseract::RIL_SYMBOL));
        if (!symbol)
            continue;
        const QString text = QString::fromUtf8(symbol.get());
        const QRect symbolBox = box(it, tesseract::RIL_SYMBOL);
        line.text += text;
        for (qsizetype i = 0; i < text.size(); ++i) {
            line.boxes.append(symbolBox);
            line.words.append(int(line.wordBoxes.size() - 1));
        }
    } while (it.Next(tesseract::RIL_SYMBOL));
    api.Clear();
    return line;
}

// Layout splits a row at wide gaps ("name", "=", "value" in an editor); read as one line, an
// assignment keeps its key next to its value. Boxes side by side on one row, closer than a few
// line heights, are joined.
QList<QRect> joinedRows(QList<QRect> boxes)
{
    std::sort(boxes.begin(), boxes.end(),
              [](const QRect &a, const QRect &b) { return a.left() < b.left(); });
    QList<QRect> rows;
    for (const QRect &box : std::as_const(boxes)) {
        const auto same = std::find_if(rows.begin(), rows.end(), [&](const QRect &row) {
            const int overlap =
                std::min(row.bottom(), box.bottom()) - std::max(row.top(), box.top()) + 1;
            const int lower = std::min(row.height(), box.height());
            return overlap * 10 >= lower * 7 && box.left() - row.right() < 3 * lower;
        });
        if (same != rows.end())
            *same |= box;
        else
            rows.append(box);
    }
    return rows;
}

} // namespace

TextRecognizer::TextRecognizer(bool sideBySide)
    : m_api(std::make_unique<tesseract::TessBaseAPI>())
{
    // The second engine starts on its own thread, beside the first.
    if (sideBySide)
        m_worker = std::thread([this] { work(); });
    m_ready = started(*m_api);
}

TextRecognizer::~TextRecognizer()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_worker.joinable())
        m_worker.join();
    if (m_ready)
        m_api->End();
}

void TextRecognizer::work()
{
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    const bool ready = started(*api);
    std::unique_lock lock(m_mutex);
    m_helperApi = std::move(api);
    m_helperReady = ready;
    m_helperStarted = true;
    m_changed.notify_all();
    quint64 seen = 0;
    while (true) {
        m_changed.wait(lock, [&] { return m_stopping || m_round != seen; });
        if (m_stopping)
            break;
        seen = m_round;
        lock.unlock();
        if (m_helperReady)
            readJobs(*m_helperApi);
        lock.lock();
        m_roundDone = seen;
        m_changed.notify_all();
    }
    if (m_helperReady)
        m_helperApi->End();
}

void TextRecognizer::readJobs(tesseract::TessBaseAPI &api)
{
    for (qsizetype i = m_nextJob++; i < m_jobs->size(); i = m_nextJob++) {
        Job &job = (*m_jobs)[i];
        job.read = readLine(api, job.pixels);
    }
}

void TextRecognizer::readAll(QList<Job> &jobs)
{
    if (jobs.isEmpty())
        return;
    m_jobs = &jobs;
    m_nextJob = 0;
    std::unique_lock lock(m_mutex);
    const bool sideBySide = m_helperStarted && m_helperReady && jobs.size() > 1;
    if (sideBySide) {
        ++m_round;
        m_changed.notify_all();
    }
    lock.unlock();
    readJobs(*m_api);
    lock.lock();
    if (sideBySide)
        m_changed.wait(lock, [this] { return m_roundDone == m_round; });
    m_jobs = nullptr;
}

QList<QRect> TextRecognizer::layout(const QImage &ink, int top, int bottom)
{
    QList<QRect> lines;
    m_api->SetPageSegMode(tesseract::PSM_SPARSE_TEXT);
    m_api->SetImage(ink.constScanLine(top), ink.width(), bottom - top, 1, int(ink.bytesPerLine()));
    m_api->SetSourceResolution(96);
    const std::unique_ptr<tesseract::PageIterator> it(m_api->AnalyseLayout());
    if (it && !it->Empty(tesseract::RIL_TEXTLINE)) {
        do {
            const QRect line = box(*it, tesseract::RIL_TEXTLINE);
            if (!line.isEmpty())
                lines.append(line.translated(0, top));
        } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    m_api->Clear();
    return joinedRows(lines);
}

QList<std::pair<int, int>> TextRecognizer::changedBands(const QImage &before, const QImage &after,
                                                        int margin)
{
    QList<std::pair<int, int>> bands;
    const int height = after.height();
    const auto bytes = size_t(after.width()) * size_t(after.depth() / 8);
    for (int y = 0; y < height; ++y) {
        if (std::equal(after.constScanLine(y), after.constScanLine(y) + bytes,
                       before.constScanLine(y)))
            continue;
        const int first = std::max(0, y - margin);
        const int last = std::min(height, y + 1 + margin);
        if (!bands.isEmpty() && bands.last().second >= first)
            bands.last().second = last;
        else
            bands.append({first, last});
    }
    return bands;
}

std::optional<QList<TextRecognizer::Line>> TextRecognizer::recognize(const QImage &frame)
{
    if (!m_ready || frame.isNull())
        return std::nullopt;
    const QImage ink = InkImage::of(frame);
    if (ink.isNull())
        return std::nullopt;

    // Lines in rows that did not change are those of the previous frame; the others are laid
    // out again in the changed rows and their margins.
    QList<Line> lines;
    QList<QRect> found;
    if (m_previousInk.size() == ink.size()) {
        const QList<std::pair<int, int>> changed = changedBands(m_previousInk, ink, 0);
        const auto touchesChange = [&](const QRect &box) {
            return std::any_of(changed.begin(), changed.end(), [&](const auto &rows) {
                return box.top() < rows.second && box.bottom() >= rows.first;
            });
        };
        for (const Line &line : std::as_const(m_previousLines))
            if (!touchesChange(line.box))
                lines.append(line);
        for (const auto &[top, bottom] : changedBands(m_previousInk, ink, bandMargin))
            for (const QRect &box : layout(ink, top, bottom))
                if (touchesChange(box))
                    found.append(box);
    } else {
        found = layout(ink, 0, ink.height());
    }

    QList<Job> jobs;
    for (const QRect &box : std::as_const(found)) {
        const QRect area = box.adjusted(-linePadding, -linePadding, linePadding, linePadding);
        const quint64 key = LineCache::key(ink, box);
        if (const std::optional<Line> known = m_cache.find(key)) {
            lines.append(known->placed(1, area.topLeft()));
            continue;
        }
        Job job;
        job.origin = area.topLeft();
        job.key = key;
        // Blank around the box: ink of the neighbouring rows would be read into this line.
        job.pixels = QImage(area.size(), QImage::Format_Grayscale8);
        job.pixels.fill(255);
        for (int y = box.top(); y <= box.bottom(); ++y)
            std::copy_n(ink.constScanLine(y) + box.left(), box.width(),
                        job.pixels.scanLine(y - area.top()) + box.left() - area.left());
        if (box.height() < smallLineHeight) {
            job.scale = 2;
            job.pixels =
                job.pixels.scaled(area.size() * 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        }
        jobs.append(std::move(job));
    }
    readAll(jobs);
    m_linesRead = int(jobs.size());
    bool failed = false;
    for (const Job &job : std::as_const(jobs)) {
        if (!job.read) {
            failed = true;
            continue;
        }
        const Line inArea = job.read->placed(job.scale, QPoint());
        m_cache.insert(job.key, inArea);
        lines.append(inArea.placed(1, job.origin));
    }
    m_cache.endFrame();
    if (failed) {
        // Nothing of this frame is known for sure: the next one starts afresh.
        m_previousInk = QImage();
        m_previousLines.clear();
        return std::nullopt;
    }
    std::sort(lines.begin(), lines.end(), [](const Line &a, const Line &b) {
        return std::pair(a.box.top(), a.box.left()) < std::pair(b.box.top(), b.box.left());
    });
    m_previousInk = ink;
    m_previousLines = lines;
    return lines;
}
