/*
 * Runs Tesseract on greyscale frames and turns its symbols into `Line` records whose text carries
 * one box per UTF-16 unit. `recognize` converts the frame to grey and asks `cutRow` for a blank
 * gap. When there is one and the worker's engine has started, it hands the lower band to `work`
 * through `m_band` under `m_mutex`, reads the upper band itself, waits for `m_bandDone`, then
 * shifts the lower lines down by the cut and appends them. Otherwise the main engine reads the
 * whole frame. The destructor sets `m_stopping`, wakes and joins the worker, then ends the main
 * engine.
 */
#include "BeforeTextRecognizer.h"

#include <tesseract/baseapi.h>
#include <tesseract/ltrresultiterator.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The two dictionary variables are passed to Init itself, set to "0", so the word lists are never
// loaded. Sparse-text mode looks for scattered text rather than a page layout.
bool started(tesseract::TessBaseAPI &api)
{
    // The dictionaries only serve word correction, which must stay off: keys are not words.
    const std::vector<std::string> names {"load_system_dawg", "load_freq_dawg"};
    const std::vector<std::string> values {"0", "0"};
    if (api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0)
        return false;
    api.SetPageSegMode(tesseract::PSM_SPARSE_TEXT);
    api.SetVariable("debug_file", "/dev/null");
    return true;
}

// Tesseract's right and bottom edges lie one past the box, while QRect's corner constructor takes
// inclusive corners, hence the -1. For example, (10,20)-(30,40) becomes x 10..29, a width of 20. A
// failed query yields a null rect.
QRect box(const tesseract::PageIterator &it, tesseract::PageIteratorLevel level)
{
    int left = 0, top = 0, right = 0, bottom = 0;
    if (!it.BoundingBox(level, &left, &top, &right, &bottom))
        return {};
    return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
}

// Reads one byte per pixel, stepping rows by `bytesPerLine` because rows may be padded. Every
// return path calls `Clear()`, so the engine is ready for the next image.
std::optional<QList<BeforeTextRecognizer::Line>> read(tesseract::TessBaseAPI &api,
                                                      const QImage &grey)
{
    api.SetImage(grey.constBits(), grey.width(), grey.height(), 1, int(grey.bytesPerLine()));
    api.SetSourceResolution(96);
    if (api.Recognize(nullptr) != 0) {
        api.Clear();
        return std::nullopt;
    }
    QList<BeforeTextRecognizer::Line> lines;
    const std::unique_ptr<tesseract::ResultIterator> start(api.GetIterator());
    if (!start || start->Empty(tesseract::RIL_SYMBOL)) {
        api.Clear();
        return lines;
    }
    // Walked left to right without the bidirectional reordering, which costs more per symbol than
    // the whole walk otherwise and changes nothing for the left-to-right scripts read here.
    tesseract::LTRResultIterator it(*start);
    it.Begin();
    do {
        // A new `Line` starts on the first symbol and at each text-line start. At each later word
        // start, a space is appended with a null box, so `text` and `boxes` always keep the same
        // length.
        if (lines.isEmpty() || it.IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
            BeforeTextRecognizer::Line line;
            line.box = box(it, tesseract::RIL_TEXTLINE);
            lines.append(line);
        } else if (it.IsAtBeginningOf(tesseract::RIL_WORD)) {
            lines.last().text += ' ';
            lines.last().boxes.append(QRect());
        }
        const std::unique_ptr<char[]> symbol(it.GetUTF8Text(tesseract::RIL_SYMBOL));
        // Inside a do-while, `continue` goes to the `Next` condition, so a symbol without text is
        // skipped and the walk still advances.
        if (!symbol)
            continue;
        const QString text = QString::fromUtf8(symbol.get());
        const QRect symbolBox = box(it, tesseract::RIL_SYMBOL);
        lines.last().text += text;
        // A symbol may decode to more than one UTF-16 unit, for example a surrogate pair. Each
        // unit gets the same box.
        for (qsizetype i = 0; i < text.size(); ++i)
            lines.last().boxes.append(symbolBox);
    } while (it.Next(tesseract::RIL_SYMBOL));
    api.Clear();
    return lines;
}

} // namespace

// The worker is started before the main engine initialises, so both engines load at the same time.
// `ready()` reflects only the main engine.
BeforeTextRecognizer::BeforeTextRecognizer(bool sideBySide)
    : m_api(std::make_unique<tesseract::TessBaseAPI>())
{
    // The second engine starts on its own thread, beside the first.
    if (sideBySide)
        m_worker = std::thread([this] { work(); });
    m_ready = started(*m_api);
}

// `m_stopping` is set under the lock before the wake-up, so the worker's wait predicate cannot
// miss it.
BeforeTextRecognizer::~BeforeTextRecognizer()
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

// The engine is built outside the lock. It is published together with `m_helperStarted`, which
// `recognize` checks: until then, frames are read whole rather than waiting for the worker.
void BeforeTextRecognizer::work()
{
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    const bool ready = started(*api);
    std::unique_lock lock(m_mutex);
    m_helperApi = std::move(api);
    m_helperReady = ready;
    m_helperStarted = true;
    m_changed.notify_all();
    while (true) {
        m_changed.wait(lock, [this] { return m_stopping || m_band; });
        if (m_stopping)
            break;
        // The pointer is cleared before the lock is dropped, so a band is read once. Reading
        // outside the lock lets the calling thread read the upper band at the same time.
        const QImage *band = m_band;
        m_band = nullptr;
        lock.unlock();
        auto lines = read(*m_helperApi, *band);
        lock.lock();
        m_bandLines = std::move(lines);
        m_bandDone = true;
        m_changed.notify_all();
    }
    if (m_helperReady)
        m_helperApi->End();
}

// `balance` is the row where the inked rows seen so far first reach half of all inked rows; with
// 10 inked rows, it is the row of the fifth. Images shorter than 6 rows, or with no inked row,
// give nothing.
std::optional<int> BeforeTextRecognizer::cutRow(const QImage &grey)
{
    // A row whose pixels all lie within a few grey levels of each other crosses no glyph; a run
    // of a few of them is a gap between lines, not the gap inside a letter such as "i".
    constexpr int tolerance = 8;
    constexpr int shortestGap = 3;
    const int height = grey.height();
    const int width = grey.width();
    if (width == 0 || height < 2 * shortestGap)
        return std::nullopt;
    std::vector<bool> blank(static_cast<size_t>(height));
    int inked = 0;
    for (int y = 0; y < height; ++y) {
        const uchar *row = grey.constScanLine(y);
        const auto [low, high] = std::minmax_element(row, row + width);
        blank[size_t(y)] = *high - *low <= tolerance;
        inked += blank[size_t(y)] ? 0 : 1;
    }
    if (inked == 0)
        return std::nullopt;
    int balance = 0;
    for (int seen = 0; balance < height; ++balance) {
        seen += blank[size_t(balance)] ? 0 : 1;
        if (2 * seen >= inked)
            break;
    }
    std::optional<int> best;
    for (int y = 0; y < height;) {
        if (!blank[size_t(y)]) {
            ++y;
            continue;
        }
        const int first = y;
        while (y < height && blank[size_t(y)])
            ++y;
        // A run at an edge leaves nothing to read on one side.
        if (first == 0 || y == height || y - first < shortestGap)
            continue;
        // With blank rows 40..45, `first` is 40 and `y` is 46, so the middle is 43. The strict <
        // keeps the earlier of two runs that are equally near.
        const int middle = (first + y) / 2;
        if (!best || std::abs(middle - balance) < std::abs(*best - balance))
            best = middle;
    }
    return best;
}

std::optional<QList<BeforeTextRecognizer::Line>>
BeforeTextRecognizer::recognize(const QImage &image)
{
    if (!m_ready || image.isNull())
        return std::nullopt;
    // `read` passes one byte per pixel, so the frame must be converted to 8-bit grey first.
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    const std::optional<int> cut = cutRow(grey);
    std::unique_lock lock(m_mutex);
    if (!cut || !m_helperStarted || !m_helperReady) {
        lock.unlock();
        return read(*m_api, grey);
    }
    // Both bands share the pixels of `grey`, which outlives the worker's read.
    const QImage lower(grey.constScanLine(*cut), grey.width(), grey.height() - *cut,
                       grey.bytesPerLine(), QImage::Format_Grayscale8);
    m_band = &lower;
    m_bandDone = false;
    m_changed.notify_all();
    lock.unlock();
    const QImage upper(grey.constBits(), grey.width(), *cut, grey.bytesPerLine(),
                       QImage::Format_Grayscale8);
    std::optional<QList<Line>> lines = read(*m_api, upper);
    lock.lock();
    // The wait happens even when the upper read failed, so the worker is done with `lower` before
    // it goes out of scope.
    m_changed.wait(lock, [this] { return m_bandDone; });
    std::optional<QList<Line>> lowerLines = std::move(m_bandLines);
    lock.unlock();
    // If either band fails, the whole frame counts as failed.
    if (!lines || !lowerLines)
        return std::nullopt;
    for (Line &line : *lowerLines) {
        // Rows of the lower band count from the cut: with a cut at 300, a box at y 12 moves to y
        // 312.
        line.box.translate(0, *cut);
        for (QRect &symbol : line.boxes)
            if (!symbol.isNull())
                symbol.translate(0, *cut);
        lines->append(std::move(line));
    }
    return lines;
}
