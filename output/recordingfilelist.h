#pragma once

#include <QString>
#include <QStringList>

#include <mutex>

// The files one recording run has opened so far, in order: the first file
// and every later segment. Their names carry the time each was opened, so
// only the recording itself knows them; the main window refuses them as
// inputs while the run lasts.
//
// Threads: the encode thread adds; any thread reads. The lock is held only
// to append or copy, never across file I/O, so a reader never waits for the
// encoder.
class RecordingFileList {
public:
    void add(const QString& path);
    QStringList paths() const;

private:
    mutable std::mutex mutex;
    // Guarded by mutex.
    QStringList files;
};
