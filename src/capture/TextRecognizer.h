#pragma once

#include "capture/LineCache.h"
#include "capture/TextBlocks.h"
#include "capture/TextLine.h"

#include <QImage>
#include <QList>
#include <QRect>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tesseract {
class TessBaseAPI;
}

// On-device text recognition (Tesseract, English, LSTM, no dictionaries, no inverted second
// pass). One object per recording, reused frame after frame from one thread, reading frames at
// the resolution they were captured.
//
// A frame is first turned into dark ink on white (InkImage) and cut into blocks of text
// (TextBlocks), mostly single lines, and those into pieces between wide gaps, mostly words.
// Each piece is looked up by its pixels in a cache and read only when it is new, on its own, so
// what a frame yields depends on nothing but its pixels: not on earlier frames nor on which
// engine read which piece. Screens repeat their words, so a new screen is mostly read already.
// New pieces are shared out to two engines side by side, the second on a long-lived worker
// thread; small text is enlarged twice first. Each engine reads on its own thread alone, never
// spread over the cores by OpenMP.
class TextRecognizer
{
public:
    using Line = TextLine;

    // Without `sideBySide`, one engine reads every line on the calling thread.
    explicit TextRecognizer(bool sideBySide = true);
    ~TextRecognizer();

    TextRecognizer(const TextRecognizer &) = delete;
    TextRecognizer &operator=(const TextRecognizer &) = delete;

    // Whether the engine started (its language data may be missing).
    bool ready() const { return m_ready; }
    // Lines top to bottom, then left to right, with boxes in the frame's pixels; nothing when
    // recognition failed.
    std::optional<QList<Line>> recognize(const QImage &frame);
    // How many pieces the last frame read rather than took from the cache.
    int piecesRead() const { return m_piecesRead; }
    // Areas of the last frame read again, enlarged `closerScale` times: small text whose first
    // reading may have lost a thin stroke. Lines in the frame's pixels, each area's depending on
    // its pixels alone; nothing when reading failed.
    std::optional<QList<Line>> closerLook(const QList<QRect> &areas);
    static constexpr int closerScale = 4;

private:
    struct Job
    {
        QImage pixels; // the piece, enlarged when its text is small
        int scale = 1;
        QRect piece; // the piece without its blank margin, in the pixels' coordinates
        // Each place the piece shows in the frame: the index of its block, the origin of its
        // pixels.
        QList<std::pair<qsizetype, QPoint>> places;
        quint64 key = 0;
        std::optional<QList<Line>> read; // in `pixels`' coordinates
    };

    const QImage &inkOf(const QImage &frame);
    static Job jobFor(const QImage &ink, const QRect &box, int scale);
    void readAll(QList<Job> &jobs);
    void readJobs(tesseract::TessBaseAPI &api);
    void work();

    std::unique_ptr<tesseract::TessBaseAPI> m_api;
    bool m_ready = false;
    LineCache m_cache;
    LineCache m_closerCache {1024};
    // The last frame, its ink image and its rows of blocks: a band of rows that did not change
    // keeps its ink, a row of text within such bands its blocks.
    QImage m_frame;
    QImage m_ink;
    std::vector<bool> m_redone; // per band of the ink image, for this frame
    QList<TextBlocks::Row> m_rows;
    int m_piecesRead = 0;

    // Pieces handed out to both engines: each takes the next unread one.
    QList<Job> *m_jobs = nullptr;
    std::atomic<qsizetype> m_nextJob = 0;

    // The worker's engine and its turn, guarded by m_mutex.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::unique_ptr<tesseract::TessBaseAPI> m_helperApi;
    bool m_helperReady = false;
    bool m_helperStarted = false;
    bool m_stopping = false;
    quint64 m_round = 0;
    quint64 m_roundDone = 0;
    std::thread m_worker;
};
