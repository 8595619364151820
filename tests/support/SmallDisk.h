#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

// A file system of its own for one test, small enough to fill up: a size-limited tmpfs that the
// test fills and frees again, as a disk fills and is cleared under a recording. Mounting needs
// root (as CI runs); where it cannot mount, error() says why and the test skips.
class SmallDisk
{
public:
    static constexpr qint64 page = 4096;

    explicit SmallDisk(qint64 bytes)
        : m_dir(QDir::temp().filePath(
              QStringLiteral("velko-smalldisk-%1-XXXXXX").arg(QCoreApplication::applicationPid())))
    {
        removeLeftovers();
        if (!m_dir.isValid()) {
            m_error = QStringLiteral("no temporary directory for the mount point");
            return;
        }
        const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
        if (::mount("tmpfs", QFile::encodeName(m_dir.path()).constData(), "tmpfs",
                    MS_NOSUID | MS_NODEV, options.constData()) != 0) {
            m_error = QStringLiteral("cannot mount a small file system here (needs root): %1")
                          .arg(QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        m_mounted = true;
    }
    ~SmallDisk()
    {
        free();
        // Detached, so that a file a failed test left open cannot keep the mount.
        if (m_mounted)
            ::umount2(QFile::encodeName(m_dir.path()).constData(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    const std::optional<QString> &error() const { return m_error; }
    QString filePath(const QString &name) const { return QDir(m_dir.path()).filePath(name); }

    // Takes all the space that is left but `spare` bytes (whole pages). False when the disk did
    // not fill.
    bool fill(qint64 spare = 0)
    {
        if (m_filler < 0)
            m_filler = ::open(QFile::encodeName(filePath(".filler")).constData(),
                              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (m_filler < 0)
            return false;
        const QByteArray block(16 * page, '\x5a');
        while (::write(m_filler, block.constData(), size_t(block.size())) > 0) { }
        if (errno != ENOSPC)
            return false;
        const off_t size = ::lseek(m_filler, 0, SEEK_END);
        return size >= spare && ::ftruncate(m_filler, size - spare) == 0;
    }
    // Gives back what fill() took.
    void free()
    {
        if (m_filler < 0)
            return;
        ::close(m_filler);
        m_filler = -1;
        QFile::remove(filePath(".filler"));
    }

private:
    // A test that was killed (a timeout) could not unmount its disk: gone with the next one.
    static void removeLeftovers()
    {
        QFile mounts(QStringLiteral("/proc/self/mounts"));
        if (!mounts.open(QIODevice::ReadOnly))
            return;
        static const QRegularExpression mine(QStringLiteral("/velko-smalldisk-(\\d+)-[^/]+$"));
        for (const QByteArray &line : mounts.readAll().split('\n')) {
            const QString point = QString::fromLocal8Bit(line.split(' ').value(1));
            const QRegularExpressionMatch match = mine.match(point);
            if (!match.hasMatch() || ::kill(pid_t(match.captured(1).toLongLong()), 0) == 0 ||
                errno != ESRCH)
                continue;
            if (::umount2(QFile::encodeName(point).constData(), MNT_DETACH) == 0)
                QDir().rmdir(point);
        }
    }

    QTemporaryDir m_dir;
    std::optional<QString> m_error;
    bool m_mounted = false;
    int m_filler = -1;
};
