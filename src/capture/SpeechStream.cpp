#include "capture/SpeechStream.h"

#include "core/SpeechModel.h"

#include <QFile>

#include <algorithm>
#include <cstring>

#include <sndfile.h>

namespace {

// The samples as the audio file gives them back when it is read as floats, to the bit: the words
// must not depend on whether the audio came live or from the file.
void toFloat(const AudioBuffer &buffer, qint64 from, qint64 frames, std::vector<float> &out)
{
    const size_t channels = size_t(buffer.format.channels);
    const size_t count = size_t(frames) * channels;
    const size_t first = size_t(from) * channels;
    out.resize(count);
    const char *data = buffer.data.constData();
    switch (buffer.format.sample) {
    case AudioFormat::Sample::Int16: {
        const float scale = 1.0f / float(0x8000);
        for (size_t i = 0; i < count; ++i) {
            int16_t value = 0;
            std::memcpy(&value, data + (first + i) * sizeof value, sizeof value);
            out[i] = float(value) * scale;
        }
        break;
    }
    case AudioFormat::Sample::Int32: {
        const float scale = 1.0f / float(0x80000000U);
        for (size_t i = 0; i < count; ++i) {
            int32_t value = 0;
            std::memcpy(&value, data + (first + i) * sizeof value, sizeof value);
            out[i] = float(value) * scale;
        }
        break;
    }
    case AudioFormat::Sample::Float32:
        std::memcpy(out.data(), data + first * sizeof(float), count * sizeof(float));
        break;
    }
}

} // namespace

SpeechStream::SpeechStream(QString path, std::function<void()> wake, qsizetype handOffBytes)
    : m_path(std::move(path))
    , m_wake(std::move(wake))
    , m_handOffBytes(handOffBytes)
{ }

SpeechStream::~SpeechStream()
{
    closeReader();
}

void SpeechStream::written(const AudioBuffer &buffer, qint64 first, qint64 frames)
{
    {
        std::lock_guard lock(m_mutex);
        m_written = first + frames;
        if (m_failed)
            return;
        // A full hand-off takes nothing more until the decoding has made room; the audio left
        // out is read back from the file when its turn comes. The oldest audio is kept, as it
        // is needed first.
        const qsizetype bytes = buffer.data.size();
        if (m_queuedBytes + bytes <= m_handOffBytes) {
            m_pieces.push_back({buffer, first, frames});
            m_queuedBytes += bytes;
        }
    }
    m_wake();
}

bool SpeechStream::step()
{
    std::optional<Piece> piece;
    qint64 upTo = 0;
    const qint64 decoded = m_decoded;
    {
        std::lock_guard lock(m_mutex);
        if (m_failed)
            return false;
        while (!m_pieces.empty() && m_pieces.front().first + m_pieces.front().frames <= decoded) {
            m_queuedBytes -= m_pieces.front().buffer.data.size();
            m_pieces.pop_front();
        }
        if (!m_pieces.empty() && m_pieces.front().first <= decoded) {
            piece = std::move(m_pieces.front());
            m_pieces.pop_front();
            m_queuedBytes -= piece->buffer.data.size();
        } else {
            upTo = m_pieces.empty() ? m_written : m_pieces.front().first;
        }
    }
    if (piece) {
        const qint64 from = decoded - piece->first;
        toFloat(piece->buffer, from, piece->frames - from, m_samples);
        if (!take(piece->frames - from, piece->buffer.format.sampleRate,
                  piece->buffer.format.channels)) {
            fail();
            return false;
        }
        return true;
    }
    return decoded < upTo && readBack(std::min(upTo, decoded + SpeechFeed::blockFrames));
}

std::optional<Transcriber::Outcome> SpeechStream::finish(const std::atomic<bool> *cancelled)
{
    // Only the closed file's header counts all of its frames.
    closeReader();
    for (;;) {
        if (cancelled && *cancelled) {
            closeReader();
            Transcriber::Outcome outcome;
            outcome.error = QStringLiteral("transcription cancelled");
            return outcome;
        }
        if (!step())
            break;
    }
    closeReader();
    bool complete = false;
    {
        std::lock_guard lock(m_mutex);
        complete = !m_failed && m_decoded > 0 && m_decoded == m_written;
    }
    // A file of silence alone is decoded all the same, for whatever the decoder makes of it.
    if (complete && !m_feed)
        complete = ensureFeed(m_sampleRate, m_channels);
    // A conversion that failed is reported by the decoding of the file, in its own words.
    if (!complete || m_feed->finish()) {
        m_feed.reset();
        return std::nullopt;
    }
    Transcriber::Outcome outcome;
    outcome.utterances = Transcriber::group(m_feed->words());
    m_feed.reset();
    return outcome;
}

bool SpeechStream::take(qint64 frames, int sampleRate, int channels)
{
    if (!m_feed) {
        // Until the first sound the decoder is not loaded: an audio output that plays nothing
        // gives exact zeros for as long as it is recorded, and a decoder holds much memory.
        if (std::all_of(m_samples.begin(),
                        m_samples.begin() + qsizetype(frames) * qsizetype(channels),
                        [](float sample) { return sample == 0.0f; })) {
            m_sampleRate = sampleRate;
            m_channels = channels;
            m_decoded += frames;
            return true;
        }
        if (!ensureFeed(sampleRate, channels))
            return false;
    } else if (m_feed->sampleRate() != sampleRate || m_feed->channels() != channels) {
        return false;
    }
    m_feed->append(m_samples.data(), qsizetype(frames));
    m_decoded += frames;
    return true;
}

bool SpeechStream::ensureFeed(int sampleRate, int channels)
{
    // A missing model file would end the whole process inside the decoder.
    if (!SpeechModel::installed())
        return false;
    m_feed = SpeechFeed::create(sampleRate, channels, SpeechDecoder::create(nullptr), nullptr);
    if (!m_feed)
        return false;
    // The silence passed over so far, so that the decoder hears the file from its start.
    const std::vector<float> zeros(size_t(SpeechFeed::blockFrames) * size_t(channels), 0.0f);
    for (qint64 fed = 0; fed < m_decoded;) {
        const qint64 frames = std::min<qint64>(SpeechFeed::blockFrames, m_decoded - fed);
        m_feed->append(zeros.data(), qsizetype(frames));
        fed += frames;
    }
    return true;
}

bool SpeechStream::readBack(qint64 upTo)
{
    // A reader knows the frames its file's header counted when it was opened; the sink keeps the
    // header up to date, so a new reader sees what was written since.
    if (!m_reader || m_readerFrames < upTo) {
        closeReader();
        SF_INFO info {};
        m_reader = sf_open(QFile::encodeName(m_path).constData(), SFM_READ, &info);
        if (!m_reader)
            return false;
        m_readerFrames = info.frames;
        m_readerRate = info.samplerate;
        m_readerChannels = info.channels;
    }
    const qint64 decoded = m_decoded;
    const qint64 end = std::min(upTo, m_readerFrames);
    if (end <= decoded || m_readerChannels <= 0 || sf_seek(m_reader, decoded, SEEK_SET) != decoded)
        return false;
    m_samples.resize(size_t(end - decoded) * size_t(m_readerChannels));
    const sf_count_t read = sf_readf_float(m_reader, m_samples.data(), end - decoded);
    if (read <= 0)
        return false;
    if (!take(read, m_readerRate, m_readerChannels)) {
        fail();
        return false;
    }
    m_readBack += read;
    return true;
}

void SpeechStream::closeReader()
{
    if (m_reader)
        sf_close(m_reader);
    m_reader = nullptr;
    m_readerFrames = 0;
}

void SpeechStream::fail()
{
    {
        std::lock_guard lock(m_mutex);
        m_failed = true;
        m_pieces.clear();
        m_queuedBytes = 0;
    }
    closeReader();
    m_feed.reset();
}
