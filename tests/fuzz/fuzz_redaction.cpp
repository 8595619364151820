// Random text through the secret patterns, and the same text as a recognised line with boxes
// the input chooses: every range lies inside its line and every box inside the line's area.
#include "FuzzCheck.h"
#include "capture/FrameRedactor.h"

#include <fuzzer/FuzzedDataProvider.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const int pitch = input.ConsumeIntegralInRange(1, 40);
    const int gap = input.ConsumeIntegralInRange(0, 80);
    const std::string bytes = input.ConsumeRemainingBytesAsString();
    const QString text = QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));

    const QString plain = FrameRedactor::normalised(text);
    FUZZ_CHECK(plain.size() == text.size());
    for (const auto &[start, length] : FrameRedactor::secretRanges(plain))
        FUZZ_CHECK(start >= 0 && length > 0 && start + length <= plain.size());

    // The line as recognition reports it: words joined by single spaces, each character in a
    // cell of `pitch` pixels, words `gap` pixels apart.
    TextLine line;
    const QStringList words = text.simplified().split(u' ', Qt::SkipEmptyParts);
    int x = 0;
    for (const QString &word : words) {
        if (!line.text.isEmpty()) {
            line.text += u' ';
            line.boxes.append(QRect());
            line.words.append(-1);
            x += gap;
        }
        const int first = x;
        for (qsizetype i = 0; i < word.size(); ++i) {
            line.text += word[i];
            line.boxes.append(QRect(x, 0, pitch, 20));
            line.words.append(int(line.wordBoxes.size()));
            x += pitch;
        }
        line.wordBoxes.append(QRect(first, 0, x - first, 20));
    }
    line.box = QRect(0, 0, qMax(x, 1), 20);
    for (const QRect &box : FrameRedactor::secretBoxes({line}))
        FUZZ_CHECK(line.box.contains(box));
    return 0;
}
