#pragma once

#include "platform/AudioSource.h"

#include <QJsonObject>
#include <QMap>
#include <QString>

#include <functional>
#include <mutex>

// What a recording could not store (frames, stretches of audio): the first loss of each kind is
// told at once as a "warning" line, and every loss is counted for the summary.
class RecordingLosses
{
public:
    using Emit = std::function<void(const QJsonObject &line)>;

    explicit RecordingLosses(Emit sendLine);

    // A kept frame that could not be stored; `message` says what failed. Any thread.
    void frameLost(const QString &message);
    // `seconds` of `device`'s audio that could not be stored. Any thread.
    void audioLost(AudioSource::Device device, double seconds, const QString &message);

    // "frames_lost" (count) and "audio_lost_seconds" (seconds by source, "mic" and "system"),
    // each only when something was lost.
    void addTo(QJsonObject &summary) const;

private:
    void warnOnce(const QString &kind, const QString &warning);

    const Emit m_emit;
    mutable std::mutex m_mutex;
    int m_frames = 0;
    QMap<QString, double> m_audioSeconds;
    QStringList m_told; // kinds already warned of
};
