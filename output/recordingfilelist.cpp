/*
 * Appends and copies the run's file paths under one mutex; paths() returns a copy.
 */
#include "output/recordingfilelist.h"

void RecordingFileList::add(const QString& path)
{
    std::lock_guard<std::mutex> lock(mutex);
    files.append(path);
}

QStringList RecordingFileList::paths() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return files;
}
