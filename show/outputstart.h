#pragma once

// Starting the program output from plain settings, with no window: the checks
// before a start (every enabled destination's URL fits its protocol, at least
// one target, a size this edition may output, no HEVC to an RTMP service),
// the recording file's time-stamped free name, the start itself and the word
// to the program director. The main window fills the settings from its output
// panel and turns the outcome into the operator's text; a headless show calls
// the same start.

#include "avglue/mediafailure.h"
#include "base/outputrate.h"
#include "output/encoderoptions.h"
#include "output/streamtarget.h"

#include <QDateTime>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <vector>

class FramePipeline;
class ProgramDirector;

// One stream destination row as the operator set it.
struct OutputDestinationSetting {
    bool enabled = false;
    QString protocol; // "RTMP", "RTMPS", "SRT", "UDP", ...
    QString url;      // as typed; read here through streamurl::cleanAddress
};

// What an output start needs to know, in plain values.
struct OutputStartSettings {
    // The chosen output size; 0 or less in either is the automatic size.
    int width = -1;
    int height = -1;
    bool recordingEnabled = false;
    // The configured recording path; the start puts its time into the name.
    QString recordPath;
    std::vector<OutputDestinationSetting> destinations;
    OutputRate rate;
    EncoderOptions encoder;
    bool segmentEnabled = false;
    qint64 segmentDurationMs = 0;
    qint64 segmentSizeBytes = 0;
};

struct OutputStartResult {
    enum class Outcome {
        Started,
        // An enabled destination's URL has another scheme than its protocol.
        UrlDoesNotFitProtocol,
        // Neither a recording nor an enabled destination with a fitting URL.
        NoTarget,
        // The chosen size is not one this edition outputs.
        SizeUnavailable,
        // Above 4096 the encode is HEVC, which RTMP services do not take.
        HevcToRtmp,
        // The pipeline could not start (the encoder, every target).
        StartFailed,
    };
    Outcome outcome = Outcome::StartFailed;
    // UrlDoesNotFitProtocol: the row and its protocol.
    int destination = -1;
    QString protocol;
    // Started: the file the recording writes (empty when it does not record).
    QString recordingPath;
    // Started or StartFailed: why the recording folder could not be used
    // (error 0 when it could, or none was asked for).
    MediaFailure folderFailure;
    // The size locked for the run is above 4096 (HEVC).
    bool over4096 = false;
};

// True when the URL's scheme is the protocol (HTTP also takes https://).
// A URL without a scheme fits no protocol.
bool streamUrlMatchesProtocol(const QString& protocol, const QString& url);

// RTMP and RTMPS, in any case.
bool isRtmpProtocol(const QString& protocol);

// "flv" for RTMP and RTMPS destinations, "mpegts" for every other protocol.
QString muxerForProtocol(const QString& protocol);

// The enabled rows whose trimmed URL is not empty and fits their protocol,
// each with its row number.
std::vector<StreamTarget> streamTargetsFor(const std::vector<OutputDestinationSetting>& destinations);

// The configured recording path with the start time put into its file name:
// <dir>/<base>_<yyyyMMdd_HHmmss>.<ext>, "output" for a missing base and
// ".mp4" when neither base nor extension is given. A relative path is taken
// against the current directory.
QString timestampedRecordingPath(const QString& recordPath, const QDateTime& startTime);

// path itself when `exists` says it is free, else the first free name with
// "_2", "_3", ... before the extension, so that an earlier recording of the
// same second is never truncated.
QString freeRecordingPath(const QString& path, const std::function<bool(const QString&)>& exists);

// Checks the settings, locks the output size, hands the encoding settings,
// the recording's file (named for startTime, never an existing file) and the
// destinations to the pipeline and starts it; on success tells the director
// (may be null) that the output runs. A refused or failed start leaves the
// size unlocked. GUI thread.
OutputStartResult startProgramOutput(FramePipeline& pipeline, ProgramDirector* director,
                                     const OutputStartSettings& settings, const QDateTime& startTime);
