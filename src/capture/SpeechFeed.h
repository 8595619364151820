#pragma once

#include "capture/SpeechDecoder.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

typedef struct SRC_STATE_tag SRC_STATE;

// Audio in a recorded file's own rate and channels on its way into the speech decoder: mixed
// down to one channel, converted to the decoder's rate and decoded. Whatever the pieces the audio
// comes in, it is decoded in blocks of blockFrames, so the words depend on the samples alone: a
// file decoded once it is closed and the same audio decoded while it was written give the same
// words, at the same times.
class SpeechFeed
{
public:
    static constexpr qsizetype blockFrames = 8192;

    // Feeds `decoder`; a message when audio of this rate and channels cannot be converted.
    static std::unique_ptr<SpeechFeed>
    create(int sampleRate, int channels, std::unique_ptr<SpeechDecoder> decoder, QString *error);
    ~SpeechFeed();

    SpeechFeed(const SpeechFeed &) = delete;
    SpeechFeed &operator=(const SpeechFeed &) = delete;

    int sampleRate() const { return m_sampleRate; }
    int channels() const { return m_channels; }
    // Frames taken so far.
    qint64 frames() const { return m_frames; }

    // Interleaved samples in [-1, 1], as the audio file gives them back. Once a conversion
    // failed, the rest of the audio is ignored.
    void append(const float *samples, qsizetype frames);
    // The audio ended: decodes what is left. The failure of a conversion, if any.
    std::optional<QString> finish();

    const QList<SpeechDecoder::Word> &words() const { return m_decoder->words(); }

private:
    SpeechFeed(int sampleRate, int channels, std::unique_ptr<SpeechDecoder> decoder,
               SRC_STATE *resampler);
    void decodeBlock(bool last);
    void decode(const float *samples, size_t count);

    const int m_sampleRate;
    const int m_channels;
    std::unique_ptr<SpeechDecoder> m_decoder;
    SRC_STATE *m_resampler; // none when the audio is at the decoder's rate already
    qint64 m_frames = 0;
    std::vector<float> m_block; // interleaved frames waiting for a full block
    std::vector<float> m_mono;
    std::vector<float> m_converted;
    std::vector<int16_t> m_pcm;
    std::optional<QString> m_error;
    bool m_finished = false;
};
