#include "capture/AudioSink.h"

#include <QFile>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

namespace {

int sndfileFormat(AudioFormat::Sample sample)
{
    switch (sample) {
    case AudioFormat::Sample::Int16:
        return SF_FORMAT_CAF | SF_FORMAT_PCM_16;
    case AudioFormat::Sample::Int32:
        return SF_FORMAT_CAF | SF_FORMAT_PCM_32;
    case AudioFormat::Sample::Float32:
        return SF_FORMAT_CAF | SF_FORMAT_FLOAT;
    }
    return 0;
}

} // namespace

AudioSink::AudioSink(QString path)
    : m_path(std::move(path))
{ }

AudioSink::~AudioSink()
{
    close();
}

std::optional<double> AudioSink::firstSampleWallTime() const
{
    std::lock_guard lock(m_mutex);
    return m_firstSampleWallTime;
}

qint64 AudioSink::frames() const
{
    std::lock_guard lock(m_mutex);
    return m_frames;
}

void AudioSink::append(const AudioBuffer &buffer)
{
    if (!buffer.format.isValid() || buffer.frames <= 0 ||
        buffer.data.size() != buffer.frames * buffer.format.bytesPerFrame())
        return;
    m_queue.sync([&] { write(buffer); });
}

void AudioSink::write(const AudioBuffer &buffer)
{
    // One file holds one format; a stream that changes format mid-way keeps its first. A closed
    // sink stays closed rather than start the file anew.
    if (m_closed || (m_file && buffer.format != m_fileFormat))
        return;
    std::optional<QString> failure = m_unwritable;
    if (!failure && !m_file)
        failure = create(buffer);
    if (!failure && m_owed > 0)
        failure = fillGap();
    if (!failure)
        failure = put(buffer.data.constData(), buffer.frames);
    if (failure) {
        if (m_file)
            m_owed += buffer.frames;
        if (m_lossListener)
            m_lossListener(double(buffer.frames) / double(buffer.format.sampleRate), *failure);
        return;
    }
    const qint64 first = advance(buffer.frames);
    if (m_listener)
        m_listener(buffer, first, buffer.frames);
}

std::optional<QString> AudioSink::create(const AudioBuffer &buffer)
{
    SF_INFO info {};
    info.samplerate = buffer.format.sampleRate;
    info.channels = buffer.format.channels;
    info.format = sndfileFormat(buffer.format.sample);
    // Narration is private: the file is the owner's only, from its first byte.
    const int fd = ::open(QFile::encodeName(m_path).constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        return QStringLiteral("could not write %1: %2").arg(m_path, qt_error_string(error));
    }
    errno = 0;
    m_file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
    if (!m_file) {
        const int error = errno;
        const QString why =
            error ? qt_error_string(error) : QString::fromUtf8(sf_strerror(nullptr));
        ::close(fd);
        QFile::remove(m_path);
        return QStringLiteral("could not write %1: %2").arg(m_path, why);
    }
    // The header follows every write, so the file can be read while it grows (speech is
    // decoded from it when the decoding falls behind) and stays whole if this process dies.
    sf_command(m_file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    m_fd = fd;
    m_fileFormat = buffer.format;
    std::lock_guard lock(m_mutex);
    m_firstSampleWallTime =
        buffer.arrival - double(buffer.frames) / double(buffer.format.sampleRate);
    return std::nullopt;
}

std::optional<QString> AudioSink::fillGap()
{
    // A second at a time: a long gap needs no buffer as long.
    if (m_silence.data.isEmpty()) {
        m_silence.format = m_fileFormat;
        m_silence.frames = m_fileFormat.sampleRate;
        m_silence.data = QByteArray(m_silence.frames * m_fileFormat.bytesPerFrame(), '\0');
    }
    while (m_owed > 0) {
        const qint64 frames = std::min(m_owed, m_silence.frames);
        if (std::optional<QString> failure = put(m_silence.data.constData(), frames))
            return failure;
        m_owed -= frames;
        const qint64 first = advance(frames);
        if (m_listener)
            m_listener(m_silence, first, frames);
    }
    return std::nullopt;
}

std::optional<QString> AudioSink::put(const char *data, qint64 frames)
{
    errno = 0;
    sf_count_t written = 0;
    switch (m_fileFormat.sample) {
    case AudioFormat::Sample::Int16:
        written = sf_writef_short(m_file, reinterpret_cast<const short *>(data), frames);
        break;
    case AudioFormat::Sample::Int32:
        written = sf_writef_int(m_file, reinterpret_cast<const int *>(data), frames);
        break;
    case AudioFormat::Sample::Float32:
        written = sf_writef_float(m_file, reinterpret_cast<const float *>(data), frames);
        break;
    }
    if (written == frames)
        return std::nullopt;
    const int error = errno;
    const QString why =
        QStringLiteral("could not write %1: %2")
            .arg(m_path, error ? qt_error_string(error) : QString::fromUtf8(sf_strerror(m_file)));
    // A write cut short may end inside a frame, and after a failed write libsndfile leaves the
    // file's position at the start of the audio (its header update returns early): the file is
    // cut back to what it held before and written on from its end. A file that cannot be put
    // back takes no more writes.
    if (sf_seek(m_file, m_frames, SEEK_SET) != m_frames ||
        ::ftruncate(m_fd, ::lseek(m_fd, 0, SEEK_CUR)) != 0)
        m_unwritable = why;
    sf_command(m_file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    return why;
}

qint64 AudioSink::advance(qint64 frames)
{
    std::lock_guard lock(m_mutex);
    const qint64 first = m_frames;
    m_frames += frames;
    return first;
}

void AudioSink::close()
{
    m_queue.sync([this] {
        m_closed = true;
        if (m_file) {
            sf_close(m_file);
            ::close(m_fd);
            m_file = nullptr;
        }
    });
}
