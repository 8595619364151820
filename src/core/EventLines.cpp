/*
 * Scans the buffer from where the last call stopped and returns one event per call; consumed bytes
 * are cut off only once no complete event is left.
 */
#include "core/EventLines.h"

#include <QJsonDocument>

#include <utility>

std::optional<QJsonObject> EventLines::next()
{
    while (m_scanned < m_buffer.size()) {
        const char c = m_buffer.at(m_scanned++);
        if (c != '\n' && c != '\r')
            continue;
        const qsizetype end = m_scanned - 1;
        // In "data: {}\r\n" the \r ends the line, and the \n at the new line's start is skipped.
        const bool skip = m_afterCarriageReturn && c == '\n' && end == m_start;
        m_afterCarriageReturn = c == '\r';
        const qsizetype start = std::exchange(m_start, m_scanned);
        if (skip || end - start < 5 || !m_buffer.sliced(start, 5).startsWith("data:"))
            continue;
        QJsonParseError error;
        const QJsonDocument event =
            QJsonDocument::fromJson(m_buffer.sliced(start + 5, end - start - 5).trimmed(), &error);
        if (error.error == QJsonParseError::NoError && event.isObject())
            return event.object();
    }
    m_buffer.remove(0, m_start);
    m_scanned -= m_start;
    m_start = 0;
    return std::nullopt;
}
