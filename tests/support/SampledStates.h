#pragma once

#include "capture/ActivitySampler.h"
#include "core/SerialQueue.h"

#include <QJsonObject>
#include <QList>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>

// A state sampler running on its own queue as a recording runs it, keeping the state lines it
// emits and counting the frames it asks for.
class SampledStates
{
public:
    SampledStates()
        : m_queue(std::make_unique<SerialQueue>("velko.capture.state"))
    {
        ActivitySampler::Hooks hooks;
        hooks.emitLine = [this](const QJsonObject &line) {
            std::lock_guard lock(m_mutex);
            if (line.value("type") == "state")
                m_states << line;
        };
        hooks.forceNext = [this] {
            std::lock_guard lock(m_mutex);
            ++m_forced;
        };
        m_sampler = std::make_unique<ActivitySampler>(*m_queue, hooks);
        m_sampler->start();
    }
    ~SampledStates()
    {
        // The sampler's work runs on the queue: it goes first.
        m_sampler.reset();
        m_queue.reset();
    }
    SampledStates(const SampledStates &) = delete;
    SampledStates &operator=(const SampledStates &) = delete;

    bool any(const std::function<bool(const QJsonObject &)> &matches) const
    {
        std::lock_guard lock(m_mutex);
        return std::any_of(m_states.cbegin(), m_states.cend(), matches);
    }
    QList<QJsonObject> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_states;
    }
    QList<QJsonObject> take()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_states, {});
    }
    // Forgets the lines and the frames asked for so far.
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_states.clear();
        m_forced = 0;
    }
    int forced() const
    {
        std::lock_guard lock(m_mutex);
        return m_forced;
    }
    // A sample taken now, on the sampler's queue, as a click would take one.
    void sampleNow(const QString &reason)
    {
        m_queue->sync([this, reason] { m_sampler->sample(reason); });
    }

private:
    std::unique_ptr<SerialQueue> m_queue;
    std::unique_ptr<ActivitySampler> m_sampler;
    mutable std::mutex m_mutex;
    QList<QJsonObject> m_states;
    int m_forced = 0;
};
