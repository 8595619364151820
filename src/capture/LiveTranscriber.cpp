#include "capture/LiveTranscriber.h"

#include "capture/AudioSink.h"
#include "capture/CpuBudget.h"
#include "core/SpeechModel.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

double threadCpu()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double steadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

LiveTranscriber::LiveTranscriber(const QLocale &locale)
    : LiveTranscriber(locale, Options {})
{ }

LiveTranscriber::LiveTranscriber(const QLocale &locale, Options options)
    : m_enabled(SpeechModel::supports(locale) && SpeechModel::installed())
    , m_options(options)
{ }

LiveTranscriber::~LiveTranscriber()
{
    cancel();
    if (m_thread.joinable())
        m_thread.join();
}

void LiveTranscriber::follow(AudioSink &sink)
{
    if (!m_enabled)
        return;
    auto stream = std::make_unique<SpeechStream>(
        sink.path(), [this] { wake(); }, m_options.handOffBytes);
    SpeechStream *target = stream.get();
    sink.setListener([target](const AudioBuffer &buffer, qint64 first, qint64 frames) {
        target->written(buffer, first, frames);
    });
    m_followed.push_back({&sink, std::move(stream), std::nullopt});
}

void LiveTranscriber::start()
{
    if (!m_followed.empty() && !m_thread.joinable())
        m_thread = std::thread([this] { run(); });
}

void LiveTranscriber::cancel()
{
    {
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
    }
    m_wake.notify_all();
}

void LiveTranscriber::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    // What is left of each file is decoded on a thread of its own: the stop waits for the
    // longest, not for the sum.
    std::vector<std::thread> helpers;
    for (size_t i = 1; i < m_followed.size(); ++i) {
        helpers.emplace_back(
            [this, i] { m_followed[i].outcome = m_followed[i].stream->finish(&m_cancelled); });
    }
    if (!m_followed.empty())
        m_followed[0].outcome = m_followed[0].stream->finish(&m_cancelled);
    for (std::thread &helper : helpers)
        helper.join();
}

Transcriber::Outcome LiveTranscriber::transcribe(const AudioSink &sink, const QLocale &locale,
                                                 const std::atomic<bool> *cancelled)
{
    for (const Followed &followed : m_followed) {
        if (followed.sink == &sink && followed.outcome)
            return *followed.outcome;
    }
    return Transcriber::transcribe(sink.path(), locale, cancelled);
}

qint64 LiveTranscriber::decodedFrames() const
{
    qint64 frames = 0;
    for (const Followed &followed : m_followed)
        frames += followed.stream->decodedFrames();
    return frames;
}

qint64 LiveTranscriber::framesReadBack() const
{
    qint64 frames = 0;
    for (const Followed &followed : m_followed)
        frames += followed.stream->framesReadBack();
    return frames;
}

void LiveTranscriber::wake()
{
    {
        std::lock_guard lock(m_mutex);
        m_pending = true;
    }
    m_wake.notify_all();
}

void LiveTranscriber::run()
{
    pthread_setname_np(pthread_self(), "velko.audio.spe");
    // The recording's own work comes first. The thread's id lowers this thread alone.
    const auto self = id_t(gettid());
    errno = 0;
    const int own = getpriority(PRIO_PROCESS, self);
    if (errno == 0)
        setpriority(PRIO_PROCESS, self, std::min(own + m_options.niceness, 19));
    CpuBudget budget(m_options.cpuShare, m_options.cpuBurst);
    budget.pauseAfter(threadCpu(), steadySeconds());
    while (!stopping()) {
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_pending || stopping(); });
            m_pending = false;
        }
        // Round after round, one piece of each file at a time, until none has audio waiting.
        for (bool worked = true; worked && !stopping();) {
            worked = false;
            for (Followed &followed : m_followed) {
                if (stopping())
                    break;
                worked = followed.stream->step() || worked;
                m_threadCpu = threadCpu();
                if (const double pause = budget.pauseAfter(m_threadCpu, steadySeconds());
                    pause > 0) {
                    std::unique_lock lock(m_mutex);
                    m_wake.wait_for(lock, std::chrono::duration<double>(pause),
                                    [this] { return stopping(); });
                }
            }
        }
    }
    m_threadCpu = threadCpu();
}
