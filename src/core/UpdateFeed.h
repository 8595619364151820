#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QVersionNumber>

#include <variant>

// The update feed: a small JSON document and its detached Ed25519 signature, published beside it
// as "<feed>.sig" (the 64 signature bytes in Base64). Only a feed that this build's key signed is
// read at all:
//   {"version": "0.2.0", "notes": "…",
//    "archives": {"x86_64": {"url": "velko-ai-0.2.0-linux-x86_64.tar.gz",
//                            "sha256": "<64 hex digits>", "size": 123456}}}
// An archive's "url" may be relative to the feed's own address.
namespace UpdateFeed {

struct Archive
{
    QUrl url;
    QByteArray sha256; // 32 bytes
    qint64 size = 0;
};

struct Release
{
    QVersionNumber version;
    QString notes;
    // The portable archive for this computer's architecture; empty URL when the feed has none.
    Archive archive;
};

// The signature's URL for a feed at `feed`.
QUrl signatureUrl(const QUrl &feed);

// Whether `signature` (Base64 text) is `publicKey`'s (Base64, 32 bytes) Ed25519 signature of
// exactly `data`.
bool verify(const QByteArray &data, const QByteArray &signature, const QByteArray &publicKey);

// The release that `feed`, fetched from `feedUrl`, announces for the architecture `arch`
// (uname's machine name) — or the reason it cannot be trusted or read.
std::variant<Release, QString> read(const QByteArray &feed, const QByteArray &signature,
                                    const QByteArray &publicKey, const QUrl &feedUrl,
                                    const QString &arch);

// This computer's architecture as the feed names it.
QString architecture();

} // namespace UpdateFeed
