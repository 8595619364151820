/*
 * Turns interleaved float audio of any rate and channel count into 16-bit mono samples at the
 * decoder's rate and passes them to the decoder in fixed blocks of blockFrames frames. append
 * gathers frames into m_block and decodes each block as it fills; finish decodes the partial
 * remainder with end of input set and then finishes the decoder. Each block is averaged down to
 * one channel, resampled when the rates differ, clamped and scaled to 16 bits. After a conversion
 * error the message is kept, and every later block is dropped without decoding.
 */
#include "capture/SpeechFeed.h"

#include <algorithm>

#include <samplerate.h>

std::unique_ptr<SpeechFeed> SpeechFeed::create(int sampleRate, int channels,
                                               std::unique_ptr<SpeechDecoder> decoder,
                                               QString *error)
{
    if (!decoder || sampleRate <= 0 || channels <= 0) {
        if (error)
            *error = QStringLiteral("could not read the audio file: no audio in it");
        return nullptr;
    }
    SRC_STATE *resampler = nullptr;
    // A converter is made only when the rates differ; at the decoder's rate, blocks go straight
    // from mixing to decoding.
    if (sampleRate != SpeechDecoder::sampleRate) {
        int code = 0;
        // The converter takes one channel, as channels are averaged before conversion.
        resampler = src_new(SRC_SINC_FASTEST, 1, &code);
        if (!resampler) {
            if (error)
                *error = QStringLiteral("could not convert the audio: %1")
                             .arg(QString::fromUtf8(src_strerror(code)));
            return nullptr;
        }
    }
    return std::unique_ptr<SpeechFeed>(
        new SpeechFeed(sampleRate, channels, std::move(decoder), resampler));
}

SpeechFeed::SpeechFeed(int sampleRate, int channels, std::unique_ptr<SpeechDecoder> decoder,
                       SRC_STATE *resampler)
    : m_sampleRate(sampleRate)
    , m_channels(channels)
    , m_decoder(std::move(decoder))
    , m_resampler(resampler)
{
    m_block.reserve(size_t(blockFrames) * size_t(channels));
    m_mono.resize(size_t(blockFrames));
    const double ratio = double(SpeechDecoder::sampleRate) / sampleRate;
    // Room for one block's output at the rate ratio, plus slack: input at twice the decoder's rate
    // gives a ratio of 0.5, so 4096 + 64 frames.
    m_converted.resize(size_t(double(blockFrames) * ratio) + 64);
}

SpeechFeed::~SpeechFeed()
{
    if (m_resampler)
        src_delete(m_resampler);
}

void SpeechFeed::append(const float *samples, qsizetype frames)
{
    if (m_finished || frames <= 0)
        return;
    m_frames += frames;
    const size_t blockSamples = size_t(blockFrames) * size_t(m_channels);
    const float *end = samples + frames * m_channels;
    while (samples < end) {
        // Takes only what fills the current block, so blocks start at the same frame offsets
        // however the caller splits the audio.
        const size_t take = std::min(size_t(end - samples), blockSamples - m_block.size());
        m_block.insert(m_block.end(), samples, samples + take);
        samples += take;
        if (m_block.size() == blockSamples)
            decodeBlock(false);
    }
}

std::optional<QString> SpeechFeed::finish()
{
    if (!m_finished) {
        // Runs even when the block is empty, so the converter is told the input ended and gives up
        // the samples it held back.
        decodeBlock(true);
        m_finished = true;
        m_decoder->finish();
    }
    return m_error;
}

void SpeechFeed::decodeBlock(bool last)
{
    const size_t count = m_block.size() / size_t(m_channels);
    if (m_error) {
        m_block.clear();
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        float sum = 0;
        for (int c = 0; c < m_channels; ++c)
            sum += m_block[i * size_t(m_channels) + size_t(c)];
        m_mono[i] = sum / float(m_channels);
    }
    m_block.clear();
    if (!m_resampler) {
        decode(m_mono.data(), count);
        return;
    }
    SRC_DATA data {};
    data.data_in = m_mono.data();
    data.input_frames = long(count);
    data.src_ratio = double(SpeechDecoder::sampleRate) / m_sampleRate;
    data.end_of_input = last;
    // The converter may hold samples back; it is drained until it gives nothing more.
    do {
        data.data_out = m_converted.data();
        data.output_frames = long(m_converted.size());
        if (int code = src_process(m_resampler, &data)) {
            m_error = QStringLiteral("could not convert the audio: %1")
                          .arg(QString::fromUtf8(src_strerror(code)));
            return;
        }
        decode(m_converted.data(), size_t(data.output_frames_gen));
        data.data_in += data.input_frames_used;
        data.input_frames -= data.input_frames_used;
    } while (data.input_frames > 0 || (last && data.output_frames_gen > 0));
}

void SpeechFeed::decode(const float *samples, size_t count)
{
    m_pcm.resize(count);
    for (size_t i = 0; i < count; ++i)
        m_pcm[i] = int16_t(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f);
    m_decoder->process(m_pcm.data(), count);
}
