#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QStringList>

#include <sodium.h>

// A signing key of the test's own, portable trees laid out as the packages lay them out, and
// archives of them.
namespace ArchiveFixture {

struct Key
{
    QByteArray publicKey; // Base64
    QByteArray secret;

    static Key make()
    {
        if (sodium_init() < 0)
            return {};
        QByteArray pk(crypto_sign_PUBLICKEYBYTES, 0);
        QByteArray sk(crypto_sign_SECRETKEYBYTES, 0);
        crypto_sign_keypair(reinterpret_cast<unsigned char *>(pk.data()),
                            reinterpret_cast<unsigned char *>(sk.data()));
        return {pk.toBase64(), sk};
    }

    QByteArray sign(const QByteArray &data) const
    {
        QByteArray sig(crypto_sign_BYTES, 0);
        crypto_sign_detached(reinterpret_cast<unsigned char *>(sig.data()), nullptr,
                             reinterpret_cast<const unsigned char *>(data.constData()),
                             static_cast<unsigned long long>(data.size()),
                             reinterpret_cast<const unsigned char *>(secret.constData()));
        return sig.toBase64();
    }
};

inline void write(const QString &path, const QByteArray &data, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(data);
    file.close();
    if (executable)
        file.setPermissions(file.permissions() | QFile::ExeOwner | QFile::ExeUser);
}

// `root`/velko-ai-<version>/{bin/velko, share/velko-ai/filler}, `current` naming it and `velko`
// starting it. `filler` bytes of random (incompressible) or zero data.
inline void makeTree(const QString &root, const QString &version, qsizetype filler = 0,
                     bool random = false)
{
    const QString name = QStringLiteral("velko-ai-") + version;
    write(root + '/' + name + "/bin/velko", "#!/bin/sh\necho " + version.toLatin1() + "\n", true);
    QByteArray data(filler, '\0');
    if (random)
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(data.data()),
                                              data.size() / 4);
    write(root + '/' + name + "/share/velko-ai/filler", data);
    QFile::link(name, root + "/current");
    QFile::link("current/bin/velko", root + "/velko");
}

// A portable archive of `version`, as bytes.
inline QByteArray makeArchive(const QString &workDir, const QString &version, qsizetype filler = 0,
                              bool random = false)
{
    const QString top = QStringLiteral("velko-ai-%1-linux-x86_64").arg(version);
    const QString dir = workDir + "/pack-" + version + (random ? "r" : "z");
    makeTree(dir + '/' + top, version, filler, random);
    QProcess tar;
    tar.start("tar", {"-czf", dir + "/archive.tar.gz", "-C", dir, top});
    tar.waitForFinished();
    QFile file(dir + "/archive.tar.gz");
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

inline QByteArray feed(const QString &version, const QString &url, const QByteArray &archive,
                       const QByteArray &sha256 = {})
{
    const QByteArray hash =
        sha256.isEmpty() ? QCryptographicHash::hash(archive, QCryptographicHash::Sha256) : sha256;
    const QJsonObject entry {
        {"url", url}, {"sha256", QString::fromLatin1(hash.toHex())}, {"size", archive.size()}};
    return QJsonDocument(QJsonObject {{"version", version},
                                      {"notes", "Faster."},
                                      {"archives", QJsonObject {{"x86_64", entry}}}})
        .toJson(QJsonDocument::Compact);
}

// Every entry under `root` with its kind, size and link target: equal snapshots mean nothing
// there changed.
inline QStringList snapshot(const QString &root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        entries << QDir(root).relativeFilePath(info.filePath()) + ' ' +
                (info.isSymLink() ? "-> " + info.symLinkTarget()
                                  : QString::number(info.isDir() ? -1 : info.size()));
    }
    entries.sort();
    return entries;
}

} // namespace ArchiveFixture
