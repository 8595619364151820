#include "capture/TextRecognizer.h"

#include "capture/InkImage.h"
#include "capture/TextBlocks.h"

#include <QHash>

#include <tesseract/baseapi.h>
#include <tesseract/ltrresultiterator.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>

namespace {

// Blocks lower than this (a line with an x-height under about 10 pixels) are read enlarged
// twice: smaller, the engine misreads thin strokes and underscores.
constexpr int smallLineHeight = 22;
// Blank pixels kept around a block when it is read on its own.
constexpr int blockPadding = 4;

// Tesseract spreads its parallel loops over every core through OpenMP, which makes reading
// several times slower, not faster, beside the rest of a recording. A thread that allows no
// active parallel level runs those loops itself. The setting belongs to the calling thread, so
// each engine's thread makes it before the engine works. The runtime is Tesseract's own, looked
// up where Tesseract loaded it: a Tesseract built without OpenMP has nothing to limit.
void readOnThisThreadOnly()
{
    using SetMaxActiveLevels = void (*)(int);
    static const auto setMaxActiveLevels =
        reinterpret_cast<SetMaxActiveLevels>(::dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
    if (setMaxActiveLevels)
        setMaxActiveLevels(0);
}

bool started(tesseract::TessBaseAPI &api)
{
    readOnThisThreadOnly();
    // Without dictionaries random tokens are not pulled towards words; the ink image is always
    // dark on light, so the inverted second pass would only double the work.
    const std::vector<std::string> names {"load_system_dawg", "load_freq_dawg", "load_punc_dawg",
                                          "load_number_dawg"};
    const std::vector<std::string> values(names.size(), "0");
    if (api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0)
        return false;
    // Some of these are the library's globals, and two engines start side by side.
    static std::mutex globals;
    const std::lock_guard lock(globals);
    api.SetVariable("invert_threshold", "0");
    api.SetVariable("tessedit_do_invert", "0");
    api.SetVariable("debug_file", "/dev/null");
    return true;
}

QRect padded(const QRect &box)
{
    return box.adjusted(-blockPadding, -blockPadding, blockPadding, blockPadding);
}

QRect box(const tesseract::PageIterator &it, tesseract::PageIteratorLevel level)
{
    int left = 0, top = 0, right = 0, bottom = 0;
    if (!it.BoundingBox(level, &left, &top, &right, &bottom))
        return {};
    return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
}

// The lines of one block, read as a single block of text; boxes in the image's pixels.
std::optional<QList<TextLine>> readBlock(tesseract::TessBaseAPI &api, const QImage &grey)
{
    api.SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
    api.SetImage(grey.constBits(), grey.width(), grey.height(), 1, int(grey.bytesPerLine()));
    api.SetSourceResolution(96);
    if (api.Recognize(nullptr) != 0) {
        api.Clear();
        return std::nullopt;
    }
    QList<TextLine> lines;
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
        if (lines.isEmpty() || it.IsAtBeginningOf(tesseract::RIL_TEXTLINE))
            lines.append(TextLine());
        TextLine &line = lines.last();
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
    return lines;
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
    readOnThisThreadOnly();
    for (qsizetype i = m_nextJob++; i < m_jobs->size(); i = m_nextJob++) {
        Job &job = (*m_jobs)[i];
        job.read = readBlock(api, job.pixels);
    }
}

TextRecognizer::Job TextRecognizer::jobFor(const QImage &ink, const QRect &box, int scale)
{
    const QRect area = padded(box);
    Job job;
    job.piece = box.translated(-area.topLeft());
    // Blank around the piece: ink of its neighbours would be read into it.
    job.pixels = QImage(area.size(), QImage::Format_Grayscale8);
    job.pixels.fill(255);
    for (int y = box.top(); y <= box.bottom(); ++y)
        std::copy_n(ink.constScanLine(y) + box.left(), box.width(),
                    job.pixels.scanLine(y - area.top()) + box.left() - area.left());
    if (scale > 1) {
        job.scale = scale;
        job.pixels =
            job.pixels.scaled(area.size() * scale, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    return job;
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

const QImage &TextRecognizer::inkOf(const QImage &frame)
{
    const QImage source = frame.depth() == 32 ? frame : frame.convertToFormat(QImage::Format_RGB32);
    const size_t bands = size_t(source.height() + InkImage::tile - 1) / InkImage::tile;
    if (m_ink.size() != source.size() || m_frame.size() != source.size()) {
        m_ink = InkImage::of(source);
        // A copy of its own: a grab shares its pixels with the screen source.
        m_frame = source.copy();
        m_redone.assign(bands, true);
        return m_ink;
    }
    m_redone.assign(bands, false);
    const auto rowBytes = size_t(source.width()) * 4;
    for (int top = 0; top < source.height(); top += InkImage::tile) {
        const int rows = std::min(InkImage::tile, source.height() - top);
        bool same = true;
        for (int y = top; same && y < top + rows; ++y)
            same = std::memcmp(source.constScanLine(y), m_frame.constScanLine(y), rowBytes) == 0;
        if (same)
            continue;
        m_redone[size_t(top / InkImage::tile)] = true;
        InkImage::redo(m_ink, source, top, rows);
        for (int y = top; y < top + rows; ++y)
            std::memcpy(m_frame.scanLine(y), source.constScanLine(y), rowBytes);
    }
    return m_ink;
}

std::optional<QList<TextRecognizer::Line>> TextRecognizer::recognize(const QImage &frame)
{
    if (!m_ready || frame.isNull())
        return std::nullopt;
    const QImage &ink = inkOf(frame);
    if (ink.isNull())
        return std::nullopt;

    const auto unchanged = [this](int top, int bottom) {
        return std::none_of(m_redone.begin() + top / InkImage::tile,
                            m_redone.begin() + bottom / InkImage::tile + 1,
                            [](bool redone) { return redone; });
    };
    const QList<QRect> blocks = TextBlocks::of(ink, m_rows, unchanged);
    QList<Line> lines;
    // The parts of lines each new block holds, in the frame's pixels; a block seen before, as a
    // whole, needs no look at its pieces.
    std::vector<QList<Line>> parts(size_t(blocks.size()));
    std::vector<std::optional<quint64>> newBlocks(size_t(blocks.size()));
    QList<Job> jobs;
    QHash<quint64, qsizetype> jobOf;
    for (qsizetype b = 0; b < blocks.size(); ++b) {
        const quint64 blockKey = LineCache::key(ink, blocks[b]);
        if (const std::optional<QList<Line>> known = m_cache.find(blockKey)) {
            for (const Line &line : *known)
                lines.append(line.placed(1, padded(blocks[b]).topLeft()));
            continue;
        }
        newBlocks[size_t(b)] = blockKey;
        for (const QRect &box : TextBlocks::pieces(ink, blocks[b])) {
            const QRect area = padded(box);
            const quint64 key = LineCache::key(ink, box);
            if (const std::optional<QList<Line>> known = m_cache.find(key)) {
                for (const Line &line : *known)
                    parts[size_t(b)].append(line.placed(1, area.topLeft()));
                continue;
            }
            // Read once however often it shows.
            if (const auto seen = jobOf.constFind(key); seen != jobOf.cend()) {
                jobs[*seen].places.append({b, area.topLeft()});
                continue;
            }
            jobOf.insert(key, jobs.size());
            Job job = jobFor(ink, box, box.height() < smallLineHeight ? 2 : 1);
            job.places.append({b, area.topLeft()});
            job.key = key;
            jobs.append(std::move(job));
        }
    }
    readAll(jobs);
    m_piecesRead = int(jobs.size());
    bool failed = false;
    for (const Job &job : std::as_const(jobs)) {
        if (!job.read) {
            failed = true;
            continue;
        }
        // Tesseract stretches a word's box over its neighbours now and then; a cover must not.
        QList<Line> inArea;
        for (const Line &line : *job.read)
            inArea.append(line.placed(job.scale, QPoint()).clipped(job.piece));
        m_cache.insert(job.key, inArea);
        for (const auto &[block, origin] : job.places) {
            for (const Line &line : std::as_const(inArea))
                parts[size_t(block)].append(line.placed(1, origin));
        }
    }
    for (qsizetype b = 0; b < blocks.size(); ++b) {
        if (!newBlocks[size_t(b)])
            continue;
        const QList<Line> joined = TextLine::joined(std::move(parts[size_t(b)]));
        lines += joined;
        if (failed)
            continue;
        QList<Line> inBlock;
        const QPoint origin = padded(blocks[b]).topLeft();
        for (const Line &line : joined)
            inBlock.append(line.placed(1, -origin));
        m_cache.insert(*newBlocks[size_t(b)], inBlock);
    }
    m_cache.endFrame();
    if (failed)
        return std::nullopt;
    std::sort(lines.begin(), lines.end(), [](const Line &a, const Line &b) {
        return std::pair(a.box.top(), a.box.left()) < std::pair(b.box.top(), b.box.left());
    });
    return lines;
}

std::optional<QList<TextRecognizer::Line>> TextRecognizer::closerLook(const QList<QRect> &areas)
{
    if (!m_ready || m_ink.isNull())
        return std::nullopt;
    QList<Line> lines;
    QList<Job> jobs;
    QHash<quint64, qsizetype> jobOf;
    for (const QRect &wanted : areas) {
        const QRect box = wanted & m_ink.rect();
        if (box.isEmpty())
            continue;
        const QPoint origin = padded(box).topLeft();
        const quint64 key = LineCache::key(m_ink, box);
        if (const std::optional<QList<Line>> known = m_closerCache.find(key)) {
            for (const Line &line : *known)
                lines.append(line.placed(1, origin));
            continue;
        }
        if (const auto seen = jobOf.constFind(key); seen != jobOf.cend()) {
            jobs[*seen].places.append({0, origin});
            continue;
        }
        jobOf.insert(key, jobs.size());
        Job job = jobFor(m_ink, box, closerScale);
        job.places.append({0, origin});
        job.key = key;
        jobs.append(std::move(job));
    }
    readAll(jobs);
    bool failed = false;
    for (const Job &job : std::as_const(jobs)) {
        if (!job.read) {
            failed = true;
            continue;
        }
        QList<Line> inArea;
        for (const Line &line : *job.read)
            inArea.append(line.placed(job.scale, QPoint()).clipped(job.piece));
        m_closerCache.insert(job.key, inArea);
        for (const auto &place : job.places) {
            for (const Line &line : std::as_const(inArea))
                lines.append(line.placed(1, place.second));
        }
    }
    m_closerCache.endFrame();
    if (failed)
        return std::nullopt;
    return lines;
}
