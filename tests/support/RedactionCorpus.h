#pragma once

// The screenshots under tests/fixtures/redaction, and the screens fitted to a 1920x1080 screen in
// its folder screens/, with the secrets and look-alikes planted in them (each folder's
// manifest.json, written by the render.py beside it).

#include "support/TestPaths.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QRect>
#include <QRegion>
#include <QString>

namespace RedactionCorpus {

struct Planted
{
    QString text;
    QRect box;
    bool secret = false;
};

struct Frame
{
    QString name;
    QImage image;
    QList<Planted> planted;
};

inline QString directory()
{
    return TestPaths::source(QStringLiteral("tests/fixtures/redaction"));
}

inline QString screensDirectory()
{
    return directory() + QStringLiteral("/screens");
}

// Frames grouped by what they show: "scroll-1.png", "scroll-2.png", … form one sequence, in
// order; every other screenshot is a sequence of one.
inline QMap<QString, QList<Frame>> sequences(const QString &folder = directory())
{
    QFile file(QDir(folder).filePath(QStringLiteral("manifest.json")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonObject manifest = QJsonDocument::fromJson(file.readAll()).object();
    QMap<QString, QList<Frame>> result;
    for (auto it = manifest.begin(); it != manifest.end(); ++it) {
        Frame frame;
        frame.name = it.key();
        frame.image =
            QImage(QDir(folder).filePath(frame.name)).convertToFormat(QImage::Format_RGB32);
        for (const QJsonValue &item : it.value().toArray()) {
            const QJsonObject object = item.toObject();
            const QJsonArray box = object.value(QStringLiteral("box")).toArray();
            frame.planted.append(
                {object.value(QStringLiteral("text")).toString(),
                 QRect(box[0].toInt(), box[1].toInt(), box[2].toInt(), box[3].toInt()),
                 object.value(QStringLiteral("kind")) == QLatin1String("secret")});
        }
        QString sequence = frame.name.chopped(4);
        if (sequence.size() > 2 && sequence[sequence.size() - 2] == '-' &&
            sequence.back().isDigit())
            sequence.chop(2);
        result[sequence].append(frame);
    }
    return result;
}

// The share of a planted part that lies under the covers, each grown by `margin` pixels. Only
// the middle of the part's height counts: its box is a text cell, taller than the ink.
inline double coveredShare(const QRect &part, const QList<QRect> &covers, int margin)
{
    const QRect core(part.left() + 1, part.top() + part.height() * 3 / 10, part.width() - 2,
                     std::max(1, part.height() * 4 / 10));
    QRegion covered;
    for (const QRect &cover : covers)
        covered += cover.adjusted(-margin, -margin, margin, margin);
    qint64 area = 0;
    for (const QRect &rect : covered.intersected(core))
        area += qint64(rect.width()) * rect.height();
    return double(area) / (qint64(core.width()) * core.height());
}

} // namespace RedactionCorpus
