/*
 * Checks ServerConfig and ProviderChoice against table-driven cases: turning env text into
 * entries, reading the provider from the env file, adopting settings from an older client file,
 * rewriting the file for the built-in server, choosing a provider from the serverMode setting, and
 * building the pipeline's entries and key list. Cases that touch files build a Sandbox, create its
 * data directory and write the env file at ServerConfig::envFilePath(). Settings go through
 * QSettings under a test organisation. cleanup clears them after every test function, so one
 * case's serverMode or serverURL never reaches the next.
 */
#include "core/ProviderChoice.h"
#include "core/ServerConfig.h"
#include "support/Sandbox.h"

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QTest>

using Entries = ServerConfig::Entries;

namespace {

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// Returns an empty array both for a missing file and for an empty one, so callers that must tell
// these apart check QFile::exists separately.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A null value removes the key, so a row can leave serverMode unset; an empty but non-null string
// is stored as an empty value.
void setSetting(const char *key, const QString &value)
{
    QSettings settings;
    if (value.isNull())
        settings.remove(QLatin1String(key));
    else
        settings.setValue(QLatin1String(key), value);
}

} // namespace

class TestServerConfig : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Naming the organisation and application gives QSettings its own store, apart from the
        // real application's settings.
        QCoreApplication::setOrganizationName(QStringLiteral("Velko AI Tests"));
        QCoreApplication::setApplicationName(QStringLiteral("tst_serverconfig"));
    }

    // Qt calls this after every test function and every data row, so settings never carry from one
    // case to the next.
    void cleanup() { QSettings().clear(); }

    void parseEnv_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Entries>("expected");
        // Blanks and tabs at the ends of a line are stripped before it is split.
        QTest::newRow("blanks around the line") << "  VELKO_PROVIDER=anthropic  \n"
                                                << Entries {{"VELKO_PROVIDER", "anthropic"}};
        QTest::newRow("tabs around the line") << "\tA=b\t\n" << Entries {{"A", "b"}};
        // Blanks beside the equals sign are not trimmed, so they stay in both the key and the
        // value.
        QTest::newRow("blanks at the equals sign stay") << "A = b" << Entries {{"A ", " b"}};
        // Only the first equals sign splits the line, so X=a=b gives the value a=b.
        QTest::newRow("value keeps later equals signs") << "X=a=b" << Entries {{"X", "a=b"}};
        QTest::newRow("comments and lines without equals") << "# A=b\n  # c=d\nnothing here\n\n"
                                                           << Entries {};
        // Quotes, a trailing # and a dollar sign all stay in the value exactly as written.
        QTest::newRow("no quotes removed, no expansion")
            << "A=\"q\" # not a comment\nB=$HOME"
            << Entries {{"A", "\"q\" # not a comment"}, {"B", "$HOME"}};
        // Lines split on the newline only, so with CRLF text the value b keeps its carriage
        // return.
        QTest::newRow("carriage return stays in the value") << "A=b\r\n" << Entries {{"A", "b\r"}};
        // Duplicate keys collapse to one entry holding the last value.
        QTest::newRow("later line wins") << "A=1\nA=2\n" << Entries {{"A", "2"}};
        // A QUORREL_ key is renamed to its VELKO_ form; when both forms are present the VELKO_
        // value is kept whichever line comes first, as the next two rows show.
        QTest::newRow("older prefix read as current")
            << "QUORREL_MODEL=m" << Entries {{"VELKO_MODEL", "m"}};
        QTest::newRow("current prefix wins, older first")
            << "QUORREL_PROVIDER=openai\nVELKO_PROVIDER=bedrock"
            << Entries {{"VELKO_PROVIDER", "bedrock"}};
        QTest::newRow("current prefix wins, older last")
            << "VELKO_PROVIDER=bedrock\nQUORREL_PROVIDER=openai"
            << Entries {{"VELKO_PROVIDER", "bedrock"}};
        // A key with nothing after the equals sign is kept with an empty value, not dropped.
        QTest::newRow("empty value") << "A=" << Entries {{"A", ""}};
    }

    void parseEnv()
    {
        QFETCH(QString, text);
        QFETCH(Entries, expected);
        QCOMPARE(ServerConfig::parseEnv(text), expected);
    }

    // The expected column holds the provider's raw value, or an empty string when provider()
    // returns none.
    void provider_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("expected"); // raw value, empty for none
        QTest::newRow("no file") << QByteArray() << "";
        QTest::newRow("anthropic") << QByteArray("VELKO_PROVIDER=anthropic\n") << "anthropic";
        QTest::newRow("older prefix") << QByteArray("QUORREL_PROVIDER=meta\n") << "meta";
        // Matching is case-sensitive: Anthropic is not a known value, so no provider is returned.
        QTest::newRow("unknown") << QByteArray("VELKO_PROVIDER=Anthropic\n") << "";
        // Bytes that are not valid UTF-8 anywhere in the file make it yield no provider, even
        // though its first line names openai.
        QTest::newRow("not UTF-8") << QByteArray("VELKO_PROVIDER=openai\n\xff\xfe") << "";
    }

    void provider()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, expected);
        Sandbox sandbox;
        // The data directory is made even for the no-file row, so the empty result comes from the
        // missing file alone.
        QDir().mkpath(sandbox.dataDir());
        if (!file.isNull())
            writeFile(ServerConfig::envFilePath(), file);
        const auto provider = ServerConfig::provider();
        // An absent provider maps to an empty QString, matching the empty expected value.
        QCOMPARE(provider ? provider->rawValue() : QString(), expected);
    }

    // Each row places an older client file, named by olderName, in the data directory, optionally
    // with a server.env beside it. It then checks the return value and the server.env left
    // afterwards.
    void adoption_data()
    {
        QTest::addColumn<QString>("olderName");
        QTest::addColumn<QByteArray>("older");
        QTest::addColumn<QByteArray>("existing"); // server.env before, null for none
        QTest::addColumn<bool>("adopted");
        QTest::addColumn<QByteArray>("expected"); // server.env after, null for none
        const QByteArray header =
            "# moved here from the client's settings by Velko AI \xe2\x80\x94 "
            "keys are in the keyring, never here\n";
        // Only non-secret keys are carried over: ANTHROPIC_API_KEY is not written to server.env.
        QTest::newRow("provider kept, key left behind")
            << ".vuvuvuv.env" << QByteArray("VELKO_PROVIDER=anthropic\nANTHROPIC_API_KEY=sk-1\n")
            << QByteArray() << true << header + "VELKO_PROVIDER=anthropic\n";
        // The adopted file lists known keys in a fixed order (provider, model, role, AWS profile,
        // AWS region), whatever their order in the older file; OTHER is dropped and
        // QUORREL_PROVIDER becomes VELKO_PROVIDER.
        QTest::newRow("known keys in their order")
            << ".quorrel.env"
            << QByteArray("AWS_REGION=eu-west-1\nQUORREL_PROVIDER=bedrock\nOTHER=x\n"
                          "VELKO_ROLE=r\nAWS_PROFILE=p\nVELKO_MODEL=m\n")
            << QByteArray() << true
            << header +
                "VELKO_PROVIDER=bedrock\nVELKO_MODEL=m\nVELKO_ROLE=r\nAWS_PROFILE=p\n"
                "AWS_REGION=eu-west-1\n";
        // An older file without a provider adopts nothing and creates no server.env.
        QTest::newRow("without a provider nothing is adopted")
            << ".vuvuvuv.env" << QByteArray("VELKO_MODEL=m\n") << QByteArray() << false
            << QByteArray();
        // An existing server.env blocks adoption and is left byte for byte as it was.
        QTest::newRow("an existing server.env is kept")
            << ".vuvuvuv.env" << QByteArray("VELKO_PROVIDER=openai\n")
            << QByteArray("VELKO_PROVIDER=meta\n") << false << QByteArray("VELKO_PROVIDER=meta\n");
    }

    void adoption()
    {
        QFETCH(QString, olderName);
        QFETCH(QByteArray, older);
        QFETCH(QByteArray, existing);
        QFETCH(bool, adopted);
        QFETCH(QByteArray, expected);
        Sandbox sandbox;
        QDir().mkpath(sandbox.dataDir());
        writeFile(sandbox.dataDir() + '/' + olderName, older);
        if (!existing.isNull())
            writeFile(ServerConfig::envFilePath(), existing);

        QCOMPARE(ServerConfig::adoptClientProviderSettings(), adopted);
        // Because readFile gives an empty array for a missing file, existence is checked on its
        // own to tell no file from an empty one.
        QCOMPARE(QFile::exists(ServerConfig::envFilePath()), !expected.isNull());
        QCOMPARE(readFile(ServerConfig::envFilePath()), expected);
        if (adopted) {
            // The written file must be readable and writable by its owner only.
            QCOMPARE(QFile::permissions(ServerConfig::envFilePath()),
                     QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
            // A second launch changes nothing.
            QVERIFY(!ServerConfig::adoptClientProviderSettings());
            QCOMPARE(readFile(ServerConfig::envFilePath()), expected);
        }
    }

    // Rows give the file before, the provider, profile and region passed in, and the exact file
    // expected after, header included.
    void writeBuiltin_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<int>("provider");
        QTest::addColumn<QString>("profile"); // null for none
        QTest::addColumn<QString>("region");
        QTest::addColumn<QByteArray>("after");
        const QByteArray header = "# written by Velko AI for its built-in server \xe2\x80\x94 keys "
                                  "are in the keyring, never here\n";
        QTest::newRow("fresh") << QByteArray() << int(Provider::OpenAI) << QString() << QString()
                               << header + "VELKO_PROVIDER=openai\n";
        // The rewrite drops comments and every *_API_KEY entry, renames QUORREL_MODEL to
        // VELKO_MODEL, sets VELKO_PROVIDER and sorts entries by key: VELKO_MODEL, VELKO_PROVIDER,
        // Z.
        QTest::newRow("keys dropped, comments dropped, sorted, older prefix normalised")
            << QByteArray("# old\nZ=1\nOPENAI_API_KEY=sk\nQUORREL_MODEL=m\nANTHROPIC_API_KEY=a\n"
                          "MODEL_API_KEY=k\n")
            << int(Provider::Anthropic) << QString() << QString()
            << header + "VELKO_MODEL=m\nVELKO_PROVIDER=anthropic\nZ=1\n";
        // For Bedrock an empty profile removes AWS_PROFILE, while a null region leaves AWS_REGION
        // as it was.
        QTest::newRow("bedrock with an empty profile removes it")
            << QByteArray("AWS_PROFILE=old\nAWS_REGION=eu-west-1\n") << int(Provider::Bedrock) << ""
            << QString() << header + "AWS_REGION=eu-west-1\nVELKO_PROVIDER=bedrock\n";
        QTest::newRow("bedrock sets profile and region")
            << QByteArray("AWS_REGION=eu-west-1\n") << int(Provider::Bedrock) << "work"
            << "us-west-2"
            << header + "AWS_PROFILE=work\nAWS_REGION=us-west-2\nVELKO_PROVIDER=bedrock\n";
        // For a provider other than Bedrock the profile and region passed in are ignored, and the
        // AWS entries already there are kept.
        QTest::newRow("openai keeps the AWS entries")
            << QByteArray("AWS_PROFILE=p\nAWS_REGION=r\n") << int(Provider::OpenAI) << "x"
            << "y" << header + "AWS_PROFILE=p\nAWS_REGION=r\nVELKO_PROVIDER=openai\n";
    }

    void writeBuiltin()
    {
        QFETCH(QByteArray, before);
        QFETCH(int, provider);
        QFETCH(QString, profile);
        QFETCH(QString, region);
        QFETCH(QByteArray, after);
        Sandbox sandbox;
        // A null before means the test creates neither the file nor the data directory, so the
        // fresh row starts from nothing.
        if (!before.isNull()) {
            QDir().mkpath(sandbox.dataDir());
            writeFile(ServerConfig::envFilePath(), before);
        }
        // Keeps the null/empty split of the data. A null QString becomes std::nullopt, which
        // leaves the entry alone. An empty one becomes an optional holding an empty string, which
        // removes the entry; the Bedrock rows rely on this.
        const auto optional = [](const QString &text) {
            return text.isNull() ? std::nullopt : std::optional(text);
        };
        // writeBuiltin returns an error message on failure and nothing on success.
        const auto failure = ServerConfig::writeBuiltin(Provider::Value(provider),
                                                        optional(profile), optional(region));
        QVERIFY2(!failure, qPrintable(failure.value_or(QString())));
        QCOMPARE(readFile(ServerConfig::envFilePath()), after);
        QCOMPARE(QFile::permissions(ServerConfig::envFilePath()),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    }

    void writeBuiltinFailure()
    {
        Sandbox sandbox;
        // A directory at the file's own path makes the write fail, and the returned message must
        // name server.env.
        QDir().mkpath(ServerConfig::envFilePath()); // a directory where the file belongs
        const auto failure = ServerConfig::writeBuiltin(Provider::OpenAI, {}, {});
        QVERIFY(failure);
        QVERIFY(failure->contains(QLatin1String("server.env")));
    }

    // Rows set serverMode (null removes it) and the env file, then check the resulting choice's
    // raw value and its inUse text.
    void choice_data()
    {
        QTest::addColumn<QString>("mode"); // null: unset
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("choice");
        QTest::addColumn<QString>("inUse");
        QTest::newRow("mode unset")
            << QString() << QByteArray("VELKO_PROVIDER=anthropic\n") << "velko"
            << "Velko AI";
        QTest::newRow("remote") << "remote" << QByteArray("VELKO_PROVIDER=openai\n") << "velko"
                                << "Velko AI";
        // Mode matching is case-sensitive, and a mode other than builtin counts as remote, which
        // gives the velko choice in these rows.
        QTest::newRow("unknown mode is remote")
            << "Builtin" << QByteArray("VELKO_PROVIDER=openai\n") << "velko"
            << "Velko AI";
        QTest::newRow("builtin anthropic")
            << "builtin" << QByteArray("VELKO_PROVIDER=anthropic\n") << "anthropic"
            << QString::fromUtf8("Anthropic, your own key \xe2\x80\x94 on this computer");
        QTest::newRow("builtin bedrock")
            << "builtin" << QByteArray("VELKO_PROVIDER=bedrock\n") << "bedrock"
            << QString::fromUtf8("AWS Bedrock, your own key \xe2\x80\x94 on this computer");
        // In built-in mode only a provider that ProviderChoice lists becomes the choice; meta and
        // a missing provider fall back to velko.
        QTest::newRow("builtin meta has no choice of its own")
            << "builtin" << QByteArray("VELKO_PROVIDER=meta\n") << "velko"
            << "Velko AI";
        QTest::newRow("builtin without provider") << "builtin" << QByteArray() << "velko"
                                                  << "Velko AI";
    }

    void choice()
    {
        QFETCH(QString, mode);
        QFETCH(QByteArray, file);
        QFETCH(QString, choice);
        QFETCH(QString, inUse);
        Sandbox sandbox;
        QDir().mkpath(sandbox.dataDir());
        if (!file.isNull())
            writeFile(ServerConfig::envFilePath(), file);
        setSetting("serverMode", mode);
        const ProviderChoice current = ProviderChoice::current();
        QCOMPARE(current.rawValue(), choice);
        QCOMPARE(current.inUse(), inUse);
    }

    // Fixes both the order of allCases and each label; for Provider the key variable is printed
    // too, with - for Bedrock, which has none.
    void labels()
    {
        QStringList choices;
        for (const ProviderChoice choice : ProviderChoice::allCases())
            choices << choice.rawValue() + '=' + choice.label();
        QCOMPARE(choices,
                 QStringList({"velko=Velko AI (default)", "anthropic=Anthropic", "openai=OpenAI",
                              "bedrock=AWS Bedrock"}));
        QStringList providers;
        for (const Provider provider : Provider::allCases())
            providers << provider.rawValue() + '=' + provider.label() + '=' +
                    provider.keyVar().value_or("-");
        QCOMPARE(providers,
                 QStringList({"meta=Meta (Muse Spark)=MODEL_API_KEY",
                              "anthropic=Anthropic=ANTHROPIC_API_KEY",
                              "openai=OpenAI=OPENAI_API_KEY", "bedrock=AWS Bedrock=-"}));
    }

    // Rows set serverMode, serverURL and the device key in the store, and pass the built-in
    // server's address or nullopt.
    void pipelineEnv_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("serverURL");
        QTest::addColumn<QString>("deviceKey"); // null: none in the keychain
        QTest::addColumn<QString>("builtinURL");
        QTest::addColumn<Entries>("expected");
        // With serverURL unset the default account address is used, and no VELKO_TOKEN is added
        // without a device key.
        QTest::newRow("remote, default address, no device key")
            << QString() << QString() << QString() << QString()
            << Entries {{"VELKO_SERVER_URL", "https://account.velko.ai"}};
        // An empty device key is treated like none.
        QTest::newRow("remote, empty device key counts as none")
            << "remote" << QString() << "" << QString()
            << Entries {{"VELKO_SERVER_URL", "https://account.velko.ai"}};
        QTest::newRow("remote with address and device key")
            << "remote"
            << "https://example.test"
            << "dk-1"
            << "http://127.0.0.1:9"
            << Entries {{"VELKO_SERVER_URL", "https://example.test"}, {"VELKO_TOKEN", "dk-1"}};
        // In built-in mode only the built-in server's address is given: serverURL and the device
        // key are both ignored.
        QTest::newRow("builtin with a port")
            << "builtin"
            << "https://example.test"
            << "dk-1"
            << "http://127.0.0.1:9" << Entries {{"VELKO_SERVER_URL", "http://127.0.0.1:9"}};
        // Built-in mode without a server address gives no entries at all, not the remote address.
        QTest::newRow("builtin without a port")
            << "builtin" << QString() << "dk-1" << QString() << Entries {};
    }

    void pipelineEnv()
    {
        QFETCH(QString, mode);
        QFETCH(QString, serverURL);
        QFETCH(QString, deviceKey);
        QFETCH(QString, builtinURL);
        QFETCH(Entries, expected);
        // A null deviceKey leaves the store without VELKO_TOKEN, the case where the keychain holds
        // no device key.
        MemoryStore store;
        if (!deviceKey.isNull())
            store.items.insert("VELKO_TOKEN", deviceKey);
        setSetting("serverMode", mode);
        setSetting("serverURL", serverURL);
        QCOMPARE(ServerConfig::pipelineEnv(builtinURL.isNull() ? std::nullopt
                                                               : std::optional(builtinURL)),
                 expected);
    }

    void builtinKeys()
    {
        // Only provider keys with a non-empty value are returned: the empty ANTHROPIC_API_KEY and
        // the device's VELKO_TOKEN are left out.
        MemoryStore store;
        store.items = {{"MODEL_API_KEY", "m"},
                       {"ANTHROPIC_API_KEY", ""},
                       {"OPENAI_API_KEY", "o"},
                       {"VELKO_TOKEN", "device"}};
        QCOMPARE(ServerConfig::builtinKeys(),
                 Entries({{"MODEL_API_KEY", "m"}, {"OPENAI_API_KEY", "o"}}));
    }
};

QTEST_GUILESS_MAIN(TestServerConfig)
#include "tst_serverconfig.moc"
