/*
 * Reads a FIFO on a thread of its own until it has taken takeBytes, copying each read into the
 * keep-in file, then stops reading until drain() is called, so the writer sees the pipe fill and
 * block. waitForEnd() drains and joins once the writer has closed its end.
 */
#include "support/stallingfifo.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace testsupport {

StallingFifo::StallingFifo(const QString& path, int takeBytes, const QString& keepInPath)
    : keepIn(keepInPath)
{
    // mkfifo fails when the path exists, leaving fd at -1, so ok() is false and no thread starts.
    if (::mkfifo(path.toLocal8Bit().constData(), 0600) != 0)
        return;
    // Opened without waiting for the writer; the writer's open then finds a
    // reader.
    fd = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    if (!keepIn.isEmpty())
        copyFd = ::open(keepIn.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    thread = std::thread([this, takeBytes] {
        char buffer[65536];
        int taken = 0;
        bool writerCame = false;
        while (!stopping.load()) {
            // The limit is checked between whole reads of up to 64 KiB, so taken can pass it: with
            // takeBytes 1000, a first read of 4096 takes all 4096 before holding.
            if (taken >= takeBytes)
                holding = true;
            if (taken >= takeBytes && !draining.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                taken += int(n);
                writerCame = true;
                for (ssize_t done = 0; copyFd >= 0 && done < n;) {
                    const ssize_t w = ::write(copyFd, buffer + done, std::size_t(n - done));
                    if (w <= 0)
                        break;
                    done += w;
                }
            } else if (n == 0 && writerCame) {
                return; // the writer closed it
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    });
}

StallingFifo::~StallingFifo()
{
    stopping = true;
    if (thread.joinable())
        thread.join();
    if (fd >= 0)
        ::close(fd);
    if (copyFd >= 0)
        ::close(copyFd);
}

void StallingFifo::waitForEnd()
{
    drain();
    if (thread.joinable())
        thread.join();
}

} // namespace testsupport
