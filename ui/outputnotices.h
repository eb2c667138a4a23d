#pragma once

// The operator's side of the program output, in plain values: how a channel's
// source is compared with the output's own targets (so that no channel reads
// what is being written), URLs cut down for notices and logs, and the notices
// for an output or a recording the engine ended.

#include "avglue/recordingfailure.h"

#include <QString>
#include <QStringList>
#include <QUrl>

// Keys under which two sources count as the same: absolute path ignoring
// case; URL ignoring case, password and fragment.
QString normalizeLocalPathForCompare(const QString& path);
QString normalizeUrlForCompare(const QUrl& url);

// True when path reaches one of the recording's files, also through a
// symbolic link or "..": both sides are compared as the files they resolve
// to (a file not on disk yet by its resolved folder), ignoring case.
bool isRecordingFile(const QString& path, const QStringList& recordingFiles);

// The text with every URL cut down to its scheme and host, so that no stream
// key, password or path reaches the operator's notice or a log line.
QString withoutUrlSecrets(const QString& text);

// The operator's notice for an output the engine stopped by itself. The
// engine's reason comes in Chinese and names the stop itself; the notice says
// it once, in the interface language, with every URL cut down.
QString outputStoppedNotice(const QString& reason, bool chinese);

// The operator's notice for a recording that could not be written and was
// ended: the file, why in plain words, and whether the streams go on or the
// output stopped with it (nothing else was output).
QString recordingStoppedNotice(const RecordingFailure& failure, bool chinese);
