/*
 * Decodes only whole lines and keeps the rest raw, so a UTF-8 character split between reads stays
 * intact.
 */
#include "core/LineBuffer.h"

#include <QString>

QStringList LineBuffer::append(const QByteArray &bytes)
{
    m_partial += bytes;
    qsizetype end = m_partial.lastIndexOf('\n');
    // No line feed and past the cap: the whole buffer goes out as one line.
    if (end < 0 && m_partial.size() > m_cap)
        end = m_partial.size();
    if (end < 0)
        return {};
    const QString text = QString::fromUtf8(m_partial.left(end));
    m_partial.remove(0, end + 1);
    return text.split(u'\n', Qt::SkipEmptyParts);
}

QStringList LineBuffer::flush()
{
    const QString rest = QString::fromUtf8(m_partial);
    m_partial.clear();
    return rest.split(u'\n', Qt::SkipEmptyParts);
}
