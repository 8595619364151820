// "server.env" as the user or an older version may have left it: read, asked for the provider,
// then rewritten for the built-in server. The rewrite keeps every entry but the key variables.
#include "FuzzCheck.h"
#include "core/Paths.h"
#include "core/ServerConfig.h"

#include <QFile>
#include <QTemporaryDir>

namespace {

QTemporaryDir *dataDir;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    dataDir = new QTemporaryDir;
    // Every folder the configuration may create lies in the temporary one.
    for (const char *name : {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                             "XDG_CONFIG_HOME", "VELKO_DATA_DIR"})
        qputenv(name, dataDir->path().toUtf8());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    {
        QFile file(ServerConfig::envFilePath());
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(reinterpret_cast<const char *>(data), qint64(size));
    }
    const ServerConfig::Entries before = ServerConfig::readEnvFile();
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        FUZZ_CHECK(!it.key().contains(u'\n') && !it.value().contains(u'\n'));
        FUZZ_CHECK(!it.key().startsWith(QLatin1String("QUORREL_")));
    }
    (void)ServerConfig::provider();

    const Provider chosen = Provider::allCases().value(int(size % 4), Provider::Anthropic);
    FUZZ_CHECK(!ServerConfig::writeBuiltin(chosen, QStringLiteral("work"), std::nullopt));
    ServerConfig::Entries expected = before;
    for (const QString &name : Provider::keyVariables())
        expected.remove(name);
    expected.insert(QStringLiteral("VELKO_PROVIDER"), chosen.rawValue());
    if (chosen == Provider::Bedrock)
        expected.insert(QStringLiteral("AWS_PROFILE"), QStringLiteral("work"));
    FUZZ_CHECK(ServerConfig::readEnvFile() == expected);
    FUZZ_CHECK(ServerConfig::provider() == chosen);
    return 0;
}
