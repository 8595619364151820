/*
 * Transcribes a recorded audio file on this machine. It checks that the locale is supported and
 * the speech model installed, opens the file with libsndfile and streams its float frames in fixed
 * blocks into a SpeechFeed that wraps a SpeechDecoder. It then groups the decoded words into
 * utterances by the pauses between them. Every failure, cancellation included, ends in an Outcome
 * carrying an error text rather than an exception.
 */
#include "capture/Transcriber.h"

#include "capture/SpeechFeed.h"
#include "core/SpeechModel.h"

#include <QFile>

#include <memory>
#include <vector>

#include <sndfile.h>

namespace {

// Lets unique_ptr close the libsndfile handle on every return path below.
struct FileCloser
{
    void operator()(SNDFILE *file) const { sf_close(file); }
};

} // namespace

namespace Transcriber {

QList<Utterance> group(const QList<SpeechDecoder::Word> &words)
{
    QList<Utterance> utterances;
    Utterance current;
    double previousEnd = -10;
    for (const SpeechDecoder::Word &word : words) {
        // A gap of more than one second after the previous word's end closes the utterance: a word
        // ending at 3.0 s followed by one starting at 4.5 s starts a new one, one starting at 3.8
        // s joins it. The first word never splits, since nothing is gathered yet.
        if (word.start - previousEnd > 1.0 && !current.text.isEmpty()) {
            utterances.append(current);
            current = {};
        }
        if (current.text.isEmpty()) {
            current.offset = word.start;
            current.text = word.text;
        } else {
            current.text += u' ' + word.text;
        }
        previousEnd = word.start + word.duration;
    }
    if (!current.text.isEmpty())
        utterances.append(current);
    return utterances;
}

Outcome transcribe(const QString &path, const QLocale &locale, const std::atomic<bool> *cancelled)
{
    Outcome outcome;
    if (!SpeechModel::supports(locale)) {
        outcome.error = QStringLiteral("no speech recognizer for %1").arg(locale.name());
        return outcome;
    }
    const QString unavailable =
        QStringLiteral("on-device recognition is not available for %1; nothing was transcribed")
            .arg(locale.name());
    if (!SpeechModel::installed()) {
        outcome.error = unavailable;
        return outcome;
    }

    SF_INFO info {};
    std::unique_ptr<SNDFILE, FileCloser> file(
        sf_open(QFile::encodeName(path).constData(), SFM_READ, &info));
    // With a null handle sf_strerror reports the error of the failed open.
    if (!file) {
        outcome.error = QStringLiteral("could not read the audio file: %1")
                            .arg(QString::fromUtf8(sf_strerror(nullptr)));
        return outcome;
    }
    if (info.samplerate <= 0 || info.channels <= 0) {
        outcome.error = QStringLiteral("could not read the audio file: no audio in it");
        return outcome;
    }
    std::unique_ptr<SpeechDecoder> decoder = SpeechDecoder::create(nullptr);
    if (!decoder) {
        outcome.error = unavailable;
        return outcome;
    }
    QString error;
    std::unique_ptr<SpeechFeed> feed =
        SpeechFeed::create(info.samplerate, info.channels, std::move(decoder), &error);
    if (!feed) {
        outcome.error = error;
        return outcome;
    }

    // Room for one block of interleaved frames: sf_readf_float counts frames, each holding one
    // float per channel.
    std::vector<float> samples(size_t(SpeechFeed::blockFrames) * size_t(info.channels));
    for (;;) {
        if (cancelled && *cancelled) {
            outcome.error = QStringLiteral("transcription cancelled");
            return outcome;
        }
        const sf_count_t read =
            sf_readf_float(file.get(), samples.data(), sf_count_t(SpeechFeed::blockFrames));
        feed->append(samples.data(), qsizetype(read));
        // A short read marks the end of the file; it is appended first so the final partial block
        // is still decoded.
        if (read < SpeechFeed::blockFrames)
            break;
    }
    if (std::optional<QString> failure = feed->finish()) {
        outcome.error = failure;
        return outcome;
    }
    outcome.utterances = group(feed->words());
    return outcome;
}

} // namespace Transcriber
