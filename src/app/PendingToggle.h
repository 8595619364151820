#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>

class AppModel;

// A `velko --toggle-recording` that found no Velko AI running and so started it: the recording
// starts once the pipeline can take one. It is dropped, and the user told why, when Velko AI is
// not set up yet (the onboarding shows instead), when the pipeline stops short of running or
// when it takes longer than `patience`. Main thread only; it deletes itself when done.
class PendingToggle : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds defaultPatience = std::chrono::minutes(2);

    explicit PendingToggle(AppModel &model, std::chrono::milliseconds patience = defaultPatience);

Q_SIGNALS:
    // `dropped` says why nothing was toggled; empty when the recording was asked to start.
    void finished(const QString &dropped);

private:
    void check();
    void finish(const QString &dropped);

    AppModel &m_model;
    QTimer m_patience;
    bool m_done = false;
};
