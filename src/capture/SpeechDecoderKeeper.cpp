#include "capture/SpeechDecoderKeeper.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <utility>

SpeechDecoderKeeper::SpeechDecoderKeeper(std::chrono::milliseconds keep, QObject *parent)
    : QObject(parent)
{
    m_release.setSingleShot(true);
    m_release.setInterval(keep);
    connect(&m_release, &QTimer::timeout, this, [this] { m_kept.reset(); });
}

std::unique_ptr<SpeechDecoder>
SpeechDecoderKeeper::take(const QMap<QByteArray, QByteArray> &options)
{
    m_release.stop();
    std::unique_ptr<SpeechDecoder> kept = std::move(m_kept);
    // A model changed meanwhile (installed again, another grammar) is loaded afresh.
    if (kept && kept->options() == options && kept->restart())
        return kept;
    kept.reset();
    return SpeechDecoder::create(nullptr, options);
}

void SpeechDecoderKeeper::giveBack(std::unique_ptr<SpeechDecoder> decoder)
{
    if (!decoder)
        return;
    if (QThread::currentThread() == thread()) {
        keep(std::move(decoder));
        return;
    }
    // A queued call's function must be copyable; should the keeper be gone before it runs, the
    // decoder goes with the call.
    auto handed = std::make_shared<std::unique_ptr<SpeechDecoder>>(std::move(decoder));
    QMetaObject::invokeMethod(
        this, [this, handed] { keep(std::move(*handed)); }, Qt::QueuedConnection);
}

void SpeechDecoderKeeper::keep(std::unique_ptr<SpeechDecoder> decoder)
{
    // Nothing is kept for after the application.
    if (!QCoreApplication::instance() || QCoreApplication::closingDown())
        return;
    m_kept = std::move(decoder);
    m_release.start();
}
