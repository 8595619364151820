#pragma once

#include "capture/SpeechStream.h"
#include "capture/Transcriber.h"

#include <QLocale>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class AudioSink;

// Transcribes a recording's audio files while they are recorded, so that little is left to do
// when the recording stops. One thread of low priority decodes every followed file in turn,
// within a share of one core; what it has not decoded by the stop is decoded then, from the
// files, at normal priority. The words are the same as those of the files decoded at the stop.
class LiveTranscriber
{
public:
    struct Options
    {
        int niceness = 10; // added to the process's own
        double cpuShare = 0.3; // of one core, on average
        double cpuBurst = 1.0; // CPU seconds the thread may run ahead of its share
        qsizetype handOffBytes = 2 * 1024 * 1024; // per file
    };

    // Decodes speech in `locale`; with a locale or a machine that has no speech model, nothing
    // is decoded live and every file is transcribed at the end as it would be without this.
    explicit LiveTranscriber(const QLocale &locale);
    LiveTranscriber(const QLocale &locale, Options options);
    ~LiveTranscriber();

    LiveTranscriber(const LiveTranscriber &) = delete;
    LiveTranscriber &operator=(const LiveTranscriber &) = delete;

    // Decodes what `sink` writes. Before start() and before the sink's first buffer.
    void follow(AudioSink &sink);
    // Starts the decoding thread when a sink is followed.
    void start();
    // Ends the decoding at its next piece of audio, live or at the end. Callable from any thread.
    void cancel();
    // Once the followed sinks are closed: stops the thread and decodes what it left, at the
    // caller's priority, so that each file's words are ready.
    void finish();
    // The words of `sink`'s file after finish(): those decoded live, or, when the live decoding
    // could not do it, the file transcribed now.
    Transcriber::Outcome transcribe(const AudioSink &sink, const QLocale &locale,
                                    const std::atomic<bool> *cancelled = nullptr);

    // CPU seconds the decoding thread used; the frames decoded so far, and how many of them were
    // read back from the files rather than taken from the sinks.
    double threadCpuSeconds() const { return m_threadCpu; }
    qint64 decodedFrames() const;
    qint64 framesReadBack() const;

private:
    struct Followed
    {
        const AudioSink *sink;
        std::unique_ptr<SpeechStream> stream;
        std::optional<Transcriber::Outcome> outcome;
    };

    void run();
    void wake();
    bool stopping() const { return m_stopping || m_cancelled; }

    const bool m_enabled;
    const Options m_options;
    std::vector<Followed> m_followed;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_pending = false;
    std::atomic<bool> m_stopping = false;
    std::atomic<bool> m_cancelled = false;
    std::atomic<double> m_threadCpu = 0;
    bool m_finished = false;
    std::thread m_thread;
};
