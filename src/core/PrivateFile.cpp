#include "core/PrivateFile.h"

#include <QSaveFile>

std::optional<QString> PrivateFile::write(const QString &path, const QByteArray &data)
{
    QSaveFile file(path);
    // Unbuffered: Qt 6.4's commit() does not notice a buffered write that fails when it is
    // flushed, and puts the cut-off file in place.
    bool written = file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) &&
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    for (qint64 done = 0; written && done < data.size();) {
        // A write cut short is not an error yet: the rest is written again, which then fails
        // with the reason.
        const qint64 count = file.write(data.constData() + done, data.size() - done);
        written = count > 0;
        done += count;
    }
    if (written && file.commit())
        return std::nullopt;
    return QStringLiteral("could not write %1: %2").arg(path, file.errorString());
}
