#pragma once

#include <QString>

#include <atomic>
#include <thread>

namespace testsupport {

// Stands for a disk that stops taking data: a FIFO whose reader takes the
// first `takeBytes` and then reads nothing until told to drain it to its end.
// What it takes is copied into `keepIn` when that is named, so the test can
// look at what reached the "disk".
//
// Threads: the reader is a thread of its own; drain() from any thread.
class StallingFifo {
public:
    StallingFifo(const QString& path, int takeBytes, const QString& keepIn = QString());
    ~StallingFifo();
    StallingFifo(const StallingFifo&) = delete;
    StallingFifo& operator=(const StallingFifo&) = delete;

    bool ok() const { return fd >= 0 && (keepIn.isEmpty() || copyFd >= 0); }
    void drain() { draining = true; }
    // Whether it has taken its bytes and stopped reading (draining or not).
    bool held() const { return holding.load(); }
    // Waits until the writer has closed its end and everything is taken.
    void waitForEnd();

private:
    QString keepIn;
    int fd = -1;
    int copyFd = -1;
    std::atomic<bool> stopping{false};
    std::atomic<bool> draining{false};
    std::atomic<bool> holding{false};
    std::thread thread;
};

} // namespace testsupport
