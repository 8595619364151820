#pragma once

#include "capture/SpeechFeed.h"
#include "capture/Transcriber.h"
#include "platform/AudioSource.h"

#include <QString>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

typedef struct sf_private_tag SNDFILE;

// One audio file of a recording decoded while it is written. Its sink hands over each buffer it
// wrote; a decoding thread takes them in order. The hand-off holds a bounded amount of audio:
// when decoding falls behind, what does not fit is dropped from the hand-off and read back from
// the file instead, so the sink never waits and no audio is missed.
class SpeechStream
{
public:
    // `wake` is called, on the sink's queue, whenever there is new audio to decode.
    SpeechStream(QString path, std::function<void()> wake, qsizetype handOffBytes);
    ~SpeechStream();

    SpeechStream(const SpeechStream &) = delete;
    SpeechStream &operator=(const SpeechStream &) = delete;

    const QString &path() const { return m_path; }

    // On the sink's queue: `frames` frames of `buffer` were written to the file as its frames
    // from `first` on. Never waits for the decoding.
    void written(const AudioBuffer &buffer, qint64 first, qint64 frames);

    // On one decoding thread at a time: decodes one piece of audio; false when there is nothing
    // to decode yet.
    bool step();
    // Once the file is closed and no other thread decodes: decodes the rest and gives the
    // utterances, or nothing when the file has to be decoded anew (the live decoding failed, or
    // could not read the file back). A set `cancelled` ends it with an error.
    std::optional<Transcriber::Outcome> finish(const std::atomic<bool> *cancelled);

    // Frames decoded so far, and how many of them were read back from the file.
    qint64 decodedFrames() const { return m_decoded; }
    qint64 framesReadBack() const { return m_readBack; }

private:
    struct Piece
    {
        AudioBuffer buffer;
        qint64 first = 0;
        qint64 frames = 0;
    };

    // Decodes the first `frames` frames in m_samples.
    bool take(qint64 frames, int sampleRate, int channels);
    bool ensureFeed(int sampleRate, int channels);
    bool readBack(qint64 upTo);
    void closeReader();
    void fail();

    const QString m_path;
    const std::function<void()> m_wake;
    const qsizetype m_handOffBytes;

    std::mutex m_mutex;
    std::deque<Piece> m_pieces; // consecutive frames
    qsizetype m_queuedBytes = 0;
    qint64 m_written = 0; // frames in the file
    bool m_failed = false;

    // The decoding side's own.
    std::unique_ptr<SpeechFeed> m_feed; // none until the first sound
    int m_sampleRate = 0; // of the silence before it
    int m_channels = 0;
    std::atomic<qint64> m_decoded = 0;
    std::atomic<qint64> m_readBack = 0;
    SNDFILE *m_reader = nullptr;
    qint64 m_readerFrames = 0; // frames the reader's header knew of when it was opened
    int m_readerRate = 0;
    int m_readerChannels = 0;
    std::vector<float> m_samples;
};
