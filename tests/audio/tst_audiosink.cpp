/*
 * Checks how AudioSink writes AudioBuffers into CAF files through libsndfile, and what it reports
 * while doing so. It covers the wall time of the first sample, the file format and its
 * permissions, and buffers it refuses. It also covers creation that fails and is retried, silence
 * in place of audio a full disk could not take, and input after close or after a format change.
 * `makeBuffer` gives samples that count up, with an optional start value, so several buffers
 * chained together equal one long buffer. `readBack` reads the file in the buffer's own sample
 * type, so results compare byte for byte with such buffers.
 */
#include "capture/AudioSink.h"
#include "support/SmallDisk.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <vector>

#include <sndfile.h>
#include <sys/stat.h>

namespace {

// A buffer whose samples count up, so that a read-back shows order and values.
AudioBuffer makeBuffer(AudioFormat format, qint64 frames, double arrival, int first = 0)
{
    AudioBuffer buffer;
    buffer.format = format;
    buffer.frames = frames;
    buffer.arrival = arrival;
    buffer.data.resize(frames * format.bytesPerFrame());
    const qint64 samples = frames * format.channels;
    for (qint64 i = 0; i < samples; ++i) {
        // The count wraps at 30000, so Int16 never overflows. `first` continues the count from an
        // earlier buffer: a 1000-frame mono buffer followed by one with `first` 1000 equals a
        // single 1500-frame buffer.
        const int value = (first + int(i)) % 30000;
        // The offset is the sample index times the sample width; for example, stereo Int32 has a
        // frame of 8 bytes, so sample i starts at 4·i.
        char *at = buffer.data.data() + i * (format.bytesPerFrame() / format.channels);
        switch (format.sample) {
        case AudioFormat::Sample::Int16: {
            const int16_t v = int16_t(value);
            std::memcpy(at, &v, sizeof v);
            break;
        }
        case AudioFormat::Sample::Int32: {
            // The value is shifted into the upper 16 bits, which keeps it well inside the Int32
            // range.
            const int32_t v = value << 16;
            std::memcpy(at, &v, sizeof v);
            break;
        }
        case AudioFormat::Sample::Float32: {
            // Dividing by 32768 keeps the largest value, 29999, below 1.0, inside the float range.
            const float v = float(value) / 32768.0f;
            std::memcpy(at, &v, sizeof v);
            break;
        }
        }
    }
    return buffer;
}

const AudioFormat speech {AudioFormat::Sample::Int16, 16000, 1};

// The file's samples as written, in the format's own sample type.
QByteArray readBack(const QString &path, const AudioFormat &format, qint64 frames)
{
    SF_INFO info {};
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    // An empty array never equals an expected buffer, so a failed open fails the comparison.
    if (!file)
        return {};
    QByteArray data(frames * format.bytesPerFrame(), '\0');
    sf_count_t read = 0;
    if (format.sample == AudioFormat::Sample::Int16)
        read = sf_readf_short(file, reinterpret_cast<short *>(data.data()), frames);
    else if (format.sample == AudioFormat::Sample::Int32)
        read = sf_readf_int(file, reinterpret_cast<int *>(data.data()), frames);
    else
        read = sf_readf_float(file, reinterpret_cast<float *>(data.data()), frames);
    sf_close(file);
    // Asking for more frames than the file holds is allowed; the result is cut to the frames
    // actually read.
    data.truncate(read * format.bytesPerFrame());
    return data;
}

} // namespace

class TstAudioSink : public QObject
{
    Q_OBJECT

private slots:
    void firstSampleTime()
    {
        QTemporaryDir dir;
        AudioSink sink(dir.filePath("system.caf"));
        QVERIFY(!sink.firstSampleWallTime());
        // 1600 frames at 16 kHz last 0.1 s, and the arrival time marks the buffer's end, so the
        // first sample is at t − 0.1.
        const double t = 1'700'000'000.25;
        sink.append(makeBuffer(speech, 1600, t));
        QVERIFY(sink.firstSampleWallTime());
        QCOMPARE(*sink.firstSampleWallTime(), t - 0.1);
        // Later buffers extend the file but never move its start.
        sink.append(makeBuffer(speech, 800, t + 5));
        QCOMPARE(*sink.firstSampleWallTime(), t - 0.1);
        // 1600 + 800 frames.
        QCOMPARE(sink.frames(), 2400);
    }

    void roundTrip_data()
    {
        QTest::addColumn<AudioFormat>("format");
        QTest::addColumn<int>("subtype");

        QTest::newRow("16 kHz mono 16-bit") << speech << int(SF_FORMAT_PCM_16);
        QTest::newRow("48 kHz stereo 32-bit")
            << AudioFormat {AudioFormat::Sample::Int32, 48000, 2} << int(SF_FORMAT_PCM_32);
        QTest::newRow("44.1 kHz stereo float")
            << AudioFormat {AudioFormat::Sample::Float32, 44100, 2} << int(SF_FORMAT_FLOAT);
    }

    void roundTrip()
    {
        QFETCH(AudioFormat, format);
        QFETCH(int, subtype);
        QTemporaryDir dir;
        const QString path = dir.filePath("mic.caf");
        {
            AudioSink sink(path);
            sink.append(makeBuffer(format, 1000, 10.0));
            // The count continues at 1000·channels, so the file should equal one 1500-frame buffer
            // (compared at the end).
            sink.append(makeBuffer(format, 500, 10.1, 1000 * format.channels));
            sink.close();
        }
        struct stat status
        {
        };
        QCOMPARE(::stat(path.toUtf8().constData(), &status), 0);
        // Only the permission bits are compared: owner read and write, nothing for group or
        // others.
        QCOMPARE(status.st_mode & 0777, 0600u);

        SF_INFO info {};
        SNDFILE *file = sf_open(path.toUtf8().constData(), SFM_READ, &info);
        QVERIFY(file);
        sf_close(file);
        QCOMPARE(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_CAF);
        // The subtype follows the buffer's sample type, as given by each row's `subtype`.
        QCOMPARE(info.format & SF_FORMAT_SUBMASK, subtype);
        QCOMPARE(info.samplerate, format.sampleRate);
        QCOMPARE(info.channels, format.channels);
        QCOMPARE(info.frames, 1500);
        // Arrival times do not affect the data, so a 1500-frame buffer with arrival 0 is the
        // reference.
        QVERIFY(readBack(path, format, 1500) == makeBuffer(format, 1500, 0).data);
    }

    // Buffers that cannot be understood leave no file behind.
    void unusableBuffers_data()
    {
        QTest::addColumn<AudioBuffer>("buffer");

        QTest::newRow("no frames") << makeBuffer(speech, 0, 1);
        // Each row breaks a different requirement; none of them may create a file.
        QTest::newRow("no sample rate") << makeBuffer({AudioFormat::Sample::Int16, 0, 1}, 100, 1);
        QTest::newRow("no channels")
            << AudioBuffer {{AudioFormat::Sample::Int16, 16000, 0}, QByteArray(200, 0), 100, 1};
        AudioBuffer short_ = makeBuffer(speech, 100, 1);
        // 100 frames need 200 bytes; 197 are left.
        short_.data.chop(3);
        QTest::newRow("data shorter than its frames") << short_;
    }

    void unusableBuffers()
    {
        QFETCH(AudioBuffer, buffer);
        QTemporaryDir dir;
        AudioSink sink(dir.filePath("system.caf"));
        sink.append(buffer);
        sink.close();
        // A refused buffer neither creates the file nor sets a start time or a frame count.
        QVERIFY(!QFile::exists(sink.path()));
        QVERIFY(!sink.firstSampleWallTime());
        QCOMPARE(sink.frames(), 0);
    }

    void noBufferNoFile()
    {
        QTemporaryDir dir;
        {
            AudioSink sink(dir.filePath("mic.caf"));
            sink.close();
        }
        // Closing without any buffer leaves no empty file behind.
        QVERIFY(!QFile::exists(dir.filePath("mic.caf")));
    }

    // A file that cannot be made is tried again with the next buffer, whose arrival then
    // dates the file. The buffer before is lost, and told so.
    void creationRetried()
    {
        QTemporaryDir dir;
        // The "later" folder does not exist yet, so creating the file fails with ENOENT.
        AudioSink sink(dir.filePath("later/system.caf"));
        QList<std::pair<double, QString>> lost;
        sink.setLossListener([&](double seconds, const QString &message) {
            lost.append({seconds, message});
        });
        sink.append(makeBuffer(speech, 1600, 100.0));
        QVERIFY(!sink.firstSampleWallTime());
        // The lost length is 1600 / 16000 = 0.1 s, and the message carries the system's error
        // text.
        QCOMPARE(lost,
                 (QList<std::pair<double, QString>> {
                     {0.1, "could not write " + sink.path() + ": No such file or directory"}}));
        QVERIFY(QDir(dir.path()).mkdir("later"));
        sink.append(makeBuffer(speech, 1600, 200.0));
        // The start time comes from the second buffer: 200 − 0.1 = 199.9. No new loss is reported.
        QCOMPARE(*sink.firstSampleWallTime(), 199.9);
        QCOMPARE(sink.frames(), 1600);
        QCOMPARE(lost.size(), 1);
    }

    // The disk fills while audio is written: a write is cut short (inside a frame where frames
    // do not divide the disk's pages), later writes fail, then there is room again. What could
    // not be written is silence in the file, whole frames only, and what follows keeps its place
    // in time; the listener is told of every frame of the file, silence included.
    void aFullDiskLeavesSilenceInPlace_data()
    {
        QTest::addColumn<AudioFormat>("format");

        QTest::newRow("16 kHz mono 16-bit") << speech;
        QTest::newRow("48 kHz stereo float")
            << AudioFormat {AudioFormat::Sample::Float32, 48000, 2};
        QTest::newRow("44.1 kHz three channels 16-bit, cut inside a frame")
            << AudioFormat {AudioFormat::Sample::Int16, 44100, 3};
    }

    void aFullDiskLeavesSilenceInPlace()
    {
        QFETCH(AudioFormat, format);
        // A size-limited disk of 64 pages; the test is skipped where one cannot be set up.
        SmallDisk disk(64 * SmallDisk::page);
        if (disk.error())
            QSKIP(qPrintable(*disk.error()));
        const int channels = format.channels;
        AudioSink sink(disk.filePath("mic.caf"));
        QList<std::pair<qint64, qint64>> told;
        QByteArray heard;
        // Each call gives the buffer, the index of its first frame in the file and the number of
        // frames to take from it; the test joins those frames to rebuild the file.
        sink.setListener([&](const AudioBuffer &buffer, qint64 first, qint64 frames) {
            told.append({first, frames});
            heard += buffer.data.left(frames * format.bytesPerFrame());
        });
        QList<std::pair<double, QString>> lost;
        sink.setLossListener([&](double seconds, const QString &message) {
            lost.append({seconds, message});
        });

        sink.append(makeBuffer(format, 300, 10.0));
        // One page left: the next write ends on a page boundary.
        QVERIFY(disk.fill(SmallDisk::page));
        sink.append(makeBuffer(format, 5000, 10.1, 300 * channels));
        sink.append(makeBuffer(format, 1000, 10.2, 5300 * channels));
        // Meanwhile the file holds what was written whole, as a reader of the growing file sees.
        QVERIFY(readBack(sink.path(), format, 8000) == makeBuffer(format, 300, 0).data);
        disk.free();
        // After space returns, writing continues at the count 6300·channels, the position this
        // audio holds in time.
        sink.append(makeBuffer(format, 700, 10.3, 6300 * channels));
        sink.close();

        // The first buffer's 300 frames end at 10.0; at 16 kHz that gives 10.0 − 0.01875 =
        // 9.98125.
        QCOMPARE(*sink.firstSampleWallTime(), 10.0 - 300.0 / format.sampleRate);
        // 300 + 5000 + 1000 + 700 frames, with the 6000 unwritten ones kept as silence.
        QCOMPARE(sink.frames(), 7000);
        QByteArray expected = makeBuffer(format, 300, 0).data;
        expected += QByteArray(6000 * format.bytesPerFrame(), '\0');
        expected += makeBuffer(format, 700, 0, 6300 * channels).data;
        QVERIFY(readBack(sink.path(), format, 8000) == expected);
        qint64 next = 0;
        // The listener's ranges follow one another from 0 with no gap or overlap and cover all
        // 7000 frames.
        for (const auto &[first, frames] : told) {
            QCOMPARE(first, next);
            next += frames;
        }
        QCOMPARE(next, 7000);
        QVERIFY(heard == expected);
        const QString full = "could not write " + sink.path() + ": No space left on device";
        // The cut 5000-frame buffer is reported lost in full, like the failed 1000-frame one; at
        // 16 kHz that is 0.3125 s and 0.0625 s.
        QCOMPARE(lost,
                 (QList<std::pair<double, QString>> {{5000.0 / format.sampleRate, full},
                                                     {1000.0 / format.sampleRate, full}}));
    }

    void nothingAfterCloseOrFormatChange()
    {
        QTemporaryDir dir;
        AudioSink sink(dir.filePath("mic.caf"));
        sink.append(makeBuffer(speech, 1600, 1.0));
        // A buffer in a different format from the first one is dropped; the count stays 1600.
        sink.append(makeBuffer({AudioFormat::Sample::Float32, 48000, 2}, 480, 1.1));
        QCOMPARE(sink.frames(), 1600);
        sink.close();
        // Appends after close are ignored too.
        sink.append(makeBuffer(speech, 1600, 2.0));
        QCOMPARE(sink.frames(), 1600);
        QCOMPARE(*sink.firstSampleWallTime(), 0.9);
        SF_INFO info {};
        SNDFILE *file = sf_open(sink.path().toUtf8().constData(), SFM_READ, &info);
        QVERIFY(file);
        sf_close(file);
        QCOMPARE(info.frames, 1600);
    }
};

QTEST_GUILESS_MAIN(TstAudioSink)
#include "tst_audiosink.moc"
