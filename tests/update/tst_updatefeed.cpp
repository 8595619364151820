/*
 * Tests UpdateFeed::read. It takes the feed bytes, a detached signature, a public key, the feed's
 * own address and an architecture, and returns a variant holding either a Release or an error
 * string. The data-driven read() covers signing and each malformed field. Further tests check an
 * architecture missing from the feed, a feed produced by the repository's publishing script, and
 * where the signature file is looked up.
 */
#include "ArchiveFixture.h"
#include "core/UpdateFeed.h"
#include "support/TestPaths.h"

#include <QTemporaryDir>
#include <QTest>

using ArchiveFixture::Key;

class TestUpdateFeed : public QObject
{
    Q_OBJECT

    Key m_key = Key::make();
    Key m_other = Key::make();

private slots:
    void read_data()
    {
        QTest::addColumn<QByteArray>("feed");
        QTest::addColumn<int>("signer"); // 0: this build's key, 1: another key, 2: none
        QTest::addColumn<QByteArray>("tamper"); // appended after signing
        QTest::addColumn<QString>("error"); // empty: read

        // The archive content "archive" is 7 bytes, the size read() later expects; the relative
        // url is resolved against the feed's address.
        const QByteArray good = ArchiveFixture::feed("0.2.0", "v/a.tar.gz", "archive");
        QTest::newRow("signed") << good << 0 << QByteArray() << QString();
        // A single space added after signing is enough to break the signature.
        QTest::newRow("changed after signing")
            << good << 0 << QByteArray(" ") << "signature does not match";
        QTest::newRow("another key") << good << 1 << QByteArray() << "signature does not match";
        // An empty signature is reported the same way as a wrong one.
        QTest::newRow("no signature") << good << 2 << QByteArray() << "signature does not match";
        QTest::newRow("not JSON") << QByteArray("[1") << 0 << QByteArray() << "not a JSON object";
        QTest::newRow("no version")
            << QByteArray("{\"notes\":\"x\"}") << 0 << QByteArray() << "names no version";
        // The fourth argument replaces the checksum; "abc" is far too short for SHA-256.
        QTest::newRow("short hash") << ArchiveFixture::feed("0.2.0", "a.tar.gz", "x", "abc") << 0
                                    << QByteArray() << "no SHA-256";
        // A file address is refused even though the feed is correctly signed.
        QTest::newRow("other scheme") << ArchiveFixture::feed("0.2.0", "file:///etc/passwd", "x")
                                      << 0 << QByteArray() << "no valid address";
        // Hand-written JSON whose archive has a url and a 64-character sha256 but no size field.
        QTest::newRow("no size") << QByteArray(
                                        "{\"version\":\"1\",\"archives\":{\"x86_64\":{\"url\":"
                                        "\"a\",\"sha256\":\"" +
                                        QByteArray(64, 'a') + "\"}}}")
                                 << 0 << QByteArray() << "no size";
    }

    void read()
    {
        QFETCH(QByteArray, feed);
        QFETCH(int, signer);
        QFETCH(QByteArray, tamper);
        QFETCH(QString, error);
        const QByteArray signature = signer == 0 ? m_key.sign(feed)
            : signer == 1                        ? m_other.sign(feed)
                                                 : QByteArray();
        const QUrl at("https://updates.example/linux/feed.json");
        const auto result =
            UpdateFeed::read(feed + tamper, signature, m_key.publicKey, at, "x86_64");
        if (!error.isEmpty()) {
            QVERIFY(std::holds_alternative<QString>(result));
            QVERIFY2(std::get<QString>(result).contains(error),
                     qPrintable(std::get<QString>(result)));
            return;
        }
        QVERIFY(std::holds_alternative<UpdateFeed::Release>(result));
        const auto release = std::get<UpdateFeed::Release>(result);
        QCOMPARE(release.version, QVersionNumber(0, 2, 0));
        // "v/a.tar.gz" against the feed in folder /linux/ resolves to /linux/v/a.tar.gz, keeping
        // the feed's host.
        QCOMPARE(release.archive.url, QUrl("https://updates.example/linux/v/a.tar.gz"));
        QCOMPARE(release.archive.size, 7);
        // The checksum is held as raw bytes, 32 for SHA-256.
        QCOMPARE(release.archive.sha256.size(), 32);
    }

    void otherArchitectureHasNoArchive()
    {
        const QByteArray feed = ArchiveFixture::feed("0.2.0", "a.tar.gz", "archive");
        const auto result = UpdateFeed::read(feed, m_key.sign(feed), m_key.publicKey,
                                             QUrl("https://u.example/f.json"), "riscv64");
        QVERIFY(std::holds_alternative<UpdateFeed::Release>(result));
        // An architecture the feed does not list is no error: the Release comes back with an empty
        // archive url.
        QVERIFY(std::get<UpdateFeed::Release>(result).archive.url.isEmpty());
    }

    // The publishing script signs with libsodium as the application checks with it.
    void publishedFeedReads()
    {
        QTemporaryDir dir;
        QProcess script;
        const QString tool = TestPaths::source(QStringLiteral("scripts/update-feed"));
        // keygen writes the secret key to the given file and prints the public key, which is read
        // next.
        script.start(tool, {"keygen", dir.filePath("key")});
        QVERIFY(script.waitForFinished());
        QCOMPARE(script.exitCode(), 0);
        const QByteArray publicKey = script.readAllStandardOutput().trimmed();
        ArchiveFixture::write(dir.filePath("velko-ai-0.2.0-linux-x86_64.tar.gz"), "archive");
        // sign takes key file, version, archive and output folder, and writes feed.json and
        // feed.json.sig into that folder.
        script.start(tool,
                     {"sign", dir.filePath("key"), "0.2.0",
                      dir.filePath("velko-ai-0.2.0-linux-x86_64.tar.gz"), dir.path()});
        QVERIFY(script.waitForFinished());
        QCOMPARE(script.exitCode(), 0);
        QFile feed(dir.filePath("feed.json")), signature(dir.filePath("feed.json.sig"));
        QVERIFY(feed.open(QIODevice::ReadOnly) && signature.open(QIODevice::ReadOnly));
        const auto result =
            UpdateFeed::read(feed.readAll(), signature.readAll(), publicKey,
                             QUrl("https://u.example/linux/feed.json"), UpdateFeed::architecture());
        QVERIFY(std::holds_alternative<UpdateFeed::Release>(result));
        const auto release = std::get<UpdateFeed::Release>(result);
        QCOMPARE(release.version, QVersionNumber(0, 2, 0));
        QCOMPARE(release.archive.url,
                 QUrl("https://u.example/linux/velko-ai-0.2.0-linux-x86_64.tar.gz"));
        QCOMPARE(release.archive.size, 7);
        // Compared with a hash computed here, so the script must record the checksum of the
        // archive bytes themselves.
        QCOMPARE(release.archive.sha256,
                 QCryptographicHash::hash("archive", QCryptographicHash::Sha256));
    }

    void signatureSitsBesideTheFeed()
    {
        // The .sig suffix goes on the path, before the query, which is kept unchanged.
        QCOMPARE(UpdateFeed::signatureUrl(QUrl("https://u.example/a/feed.json?c=1")),
                 QUrl("https://u.example/a/feed.json.sig?c=1"));
    }
};

QTEST_GUILESS_MAIN(TestUpdateFeed)
#include "tst_updatefeed.moc"
