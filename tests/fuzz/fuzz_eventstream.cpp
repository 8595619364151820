// The pipeline's event stream as it may arrive: in pieces of any size, each event applied to the
// application's view of the pipeline. The view stays within what it promises whatever it reads.
#include "FuzzCheck.h"
#include "core/EventLines.h"
#include "core/PipelineClient.h"

#include <QCoreApplication>

#include <fuzzer/FuzzedDataProvider.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    new QCoreApplication(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    EventLines lines;
    PipelineClient client;
    while (input.remaining_bytes() > 0) {
        const size_t piece = input.ConsumeIntegralInRange<size_t>(1, 64);
        lines.append(QByteArray::fromStdString(input.ConsumeBytesAsString(piece)));
        while (const std::optional<QJsonObject> event = lines.next())
            client.apply(*event);
        FUZZ_CHECK(!lines.overlong());
    }
    FUZZ_CHECK(client.activeRuns() >= 0);
    FUZZ_CHECK(client.starting() ? client.phase() == QLatin1String("recording") : true);
    FUZZ_CHECK(client.startedAt() ? client.phase() == QLatin1String("recording") : true);
    if (const auto outcome = client.outcome();
        outcome && outcome->kind() == PipelineClient::Outcome::Kind::NeedsYou)
        FUZZ_CHECK(outcome->question().size() <= 160);
    return 0;
}
