/*
 * Keeps account of what a recording could not store: lost frames are counted and lost audio
 * seconds summed per source under one mutex. The first loss of each kind ("frames", "mic" or
 * "system") also sends one "warning" line. addTo copies the totals into the summary.
 */
#include "capture/RecordingLosses.h"

#include "platform/WallClock.h"

#include <cmath>

namespace {

// As the speech lines name the sources.
QString sourceName(AudioSource::Device device)
{
    // Any device other than the microphone counts as "system".
    return device == AudioSource::Device::Microphone ? QStringLiteral("mic")
                                                     : QStringLiteral("system");
}

} // namespace

RecordingLosses::RecordingLosses(Emit sendLine)
    : m_emit(std::move(sendLine))
{ }

void RecordingLosses::frameLost(const QString &message)
{
    {
        std::lock_guard lock(m_mutex);
        ++m_frames;
    }
    // Called after the lock is released: warnOnce takes the same non-recursive mutex, so holding
    // it here would deadlock.
    warnOnce(QStringLiteral("frames"), message + QStringLiteral(" — frames will be missing"));
}

void RecordingLosses::audioLost(AudioSource::Device device, double seconds, const QString &message)
{
    const QString source = sourceName(device);
    {
        std::lock_guard lock(m_mutex);
        m_audioSeconds[source] += seconds;
    }
    warnOnce(source,
             message +
                 (device == AudioSource::Device::Microphone
                      ? QStringLiteral(" — the microphone will have silent gaps")
                      : QStringLiteral(" — the system audio will have silent gaps")));
}

void RecordingLosses::addTo(QJsonObject &summary) const
{
    std::lock_guard lock(m_mutex);
    if (m_frames > 0)
        summary.insert("frames_lost", m_frames);
    if (m_audioSeconds.isEmpty())
        return;
    QJsonObject seconds;
    for (auto it = m_audioSeconds.begin(); it != m_audioSeconds.end(); ++it)
        seconds.insert(it.key(), std::round(it.value() * 1000) / 1000);
    summary.insert("audio_lost_seconds", seconds);
}

void RecordingLosses::warnOnce(const QString &kind, const QString &warning)
{
    {
        std::lock_guard lock(m_mutex);
        // The check and the append happen under one lock, so two threads losing the same kind at
        // once send only one warning.
        if (m_told.contains(kind))
            return;
        m_told.append(kind);
    }
    // Outside the lock: a line can wait on a slow connection.
    m_emit({{"type", "warning"}, {"t", WallClock::now()}, {"warning", warning}, {"lost", kind}});
}
