#pragma once

#include "core/PipelineClient.h"

#include <QJsonObject>
#include <QObject>

#include <optional>

// Tells the user when a recording loses the screen (the desktop stopped sharing it): the
// pipeline learns it from the recording's "error" line, the user from a notification.
class ScreenLossNotice : public QObject
{
    Q_OBJECT

public:
    explicit ScreenLossNotice(QObject *parent = nullptr);

    // The notification for one event line of a recording; none for a line that is not an error.
    static std::optional<PipelineClient::Outcome> forLine(const QJsonObject &line);

    // One event line as it goes out. Any thread; screenLost comes on this object's thread.
    void lineSent(const QJsonObject &line);

Q_SIGNALS:
    void screenLost(const PipelineClient::Outcome &notice);
};
