#pragma once

#include <QByteArray>
#include <QJsonObject>

#include <optional>

// Cuts the pipeline's event stream into its events: every "data:" line whose rest is a JSON
// object. A line ends at a line feed, a carriage return or both; other lines are skipped, and so
// is a line that is not an object.
class EventLines
{
public:
    // Far above any state the pipeline sends; a stream that never ends its line cannot fill memory.
    static constexpr qsizetype maxLine = 1024 * 1024;

    void append(const QByteArray &bytes) { m_buffer += bytes; }
    // The next event the bytes so far complete, if any.
    std::optional<QJsonObject> next();
    // The line still open has passed maxLine: the stream is to be dropped.
    bool overlong() const { return m_buffer.size() - m_start > maxLine; }

private:
    QByteArray m_buffer;
    qsizetype m_start = 0; // where the open line begins
    qsizetype m_scanned = 0; // bytes already looked at for a line end
    bool m_afterCarriageReturn = false; // a line feed right after it ends no second line
};
