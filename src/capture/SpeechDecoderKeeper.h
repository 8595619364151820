#pragma once

#include "capture/SpeechDecoder.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <memory>

// Keeps the decoder of the last dictation for a while after it ends, then lets it go. Loading
// the speech model takes about a second, and someone who dictates once often does again soon;
// held all day it would cost tens of megabytes to someone who never dictates again.
// Lives on a thread with an event loop; decoders may be given back from any thread.
class SpeechDecoderKeeper : public QObject
{
    Q_OBJECT

public:
    explicit SpeechDecoderKeeper(std::chrono::milliseconds keep, QObject *parent = nullptr);

    // A decoder at the start of a new stream: the kept one when it was loaded with `options`,
    // otherwise one loaded now; nullptr when the model cannot be loaded.
    std::unique_ptr<SpeechDecoder> take(const QMap<QByteArray, QByteArray> &options);
    // Keeps `decoder` for the next take(), in place of any kept before, until `keep` passes.
    void giveBack(std::unique_ptr<SpeechDecoder> decoder);
    bool holds() const { return bool(m_kept); }

private:
    void keep(std::unique_ptr<SpeechDecoder> decoder);

    std::unique_ptr<SpeechDecoder> m_kept;
    QTimer m_release;
};
