#include "capture/SpeechStream.h"

#include "core/SpeechModel.h"

#include <QFile>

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
        if (!ensureFeed(piece->buffer.format.sampleRate, piece->buffer.format.channels)) {
            fail();
            return false;
        }
        decode(*piece);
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
        complete = !m_failed && m_feed && m_decoded == m_written;
    }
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

bool SpeechStream::ensureFeed(int sampleRate, int channels)
{
    if (m_feed)
        return m_feed->sampleRate() == sampleRate && m_feed->channels() == channels;
    // A missing model file would end the whole process inside the decoder.
    if (!SpeechModel::installed())
        return false;
    m_feed = SpeechFeed::create(sampleRate, channels, SpeechDecoder::create(nullptr), nullptr);
    return m_feed != nullptr;
}

void SpeechStream::decode(const Piece &piece)
{
    const qint64 from = m_decoded - piece.first;
    const qint64 frames = piece.frames - from;
    toFloat(piece.buffer, from, frames, m_samples);
    m_feed->append(m_samples.data(), frames);
    m_decoded += frames;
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
        if (!ensureFeed(info.samplerate, info.channels)) {
            fail();
            return false;
        }
    }
    const qint64 decoded = m_decoded;
    const qint64 end = std::min(upTo, m_readerFrames);
    if (end <= decoded || sf_seek(m_reader, decoded, SEEK_SET) != decoded)
        return false;
    m_samples.resize(size_t(end - decoded) * size_t(m_feed->channels()));
    const sf_count_t read = sf_readf_float(m_reader, m_samples.data(), end - decoded);
    if (read <= 0)
        return false;
    m_feed->append(m_samples.data(), qsizetype(read));
    m_decoded += read;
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
