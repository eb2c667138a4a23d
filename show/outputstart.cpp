/*
 * Starts the program output from plain settings and reports a single outcome. startProgramOutput
 * checks in a fixed order: every enabled URL fits its protocol, at least one target exists, the
 * locked size is valid, and there is no HEVC to RTMP. Only after all four checks does it hand
 * rate, encoder, segment, recording path and stream targets to the pipeline and start it. The
 * helpers above it build the targets and the recording name, and are also usable on their own.
 */
#include "show/outputstart.h"

#include "net/streamurl.h"
#include "show/framepipeline.h"
#include "show/programdirector.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

bool streamUrlMatchesProtocol(const QString& protocol, const QString& url)
{
    const QString scheme = QUrl(url, QUrl::TolerantMode).scheme().toUpper();
    const QString p = protocol.trimmed().toUpper();
    if (scheme.isEmpty())
        return false;
    if (p == QLatin1String("HTTP"))
        return scheme == QLatin1String("HTTP") || scheme == QLatin1String("HTTPS");
    return scheme == p;
}

bool isRtmpProtocol(const QString& protocol)
{
    const QString p = protocol.trimmed();
    return p.compare(QLatin1String("RTMP"), Qt::CaseInsensitive) == 0
        || p.compare(QLatin1String("RTMPS"), Qt::CaseInsensitive) == 0;
}

QString muxerForProtocol(const QString& protocol)
{
    return isRtmpProtocol(protocol) ? QStringLiteral("flv") : QStringLiteral("mpegts");
}

// Each target keeps its row index, not its place among the targets. With row 0 disabled and row 1
// fitting, the only target carries 1.
std::vector<StreamTarget> streamTargetsFor(const std::vector<OutputDestinationSetting>& destinations)
{
    std::vector<StreamTarget> targets;
    for (std::size_t i = 0; i < destinations.size(); ++i) {
        const OutputDestinationSetting& row = destinations[i];
        if (!row.enabled)
            continue;
        const QString url = streamurl::cleanAddress(row.url);
        if (!url.isEmpty() && streamUrlMatchesProtocol(row.protocol, url))
            targets.push_back(StreamTarget{url, muxerForProtocol(row.protocol), int(i)});
    }
    return targets;
}

// completeBaseName keeps everything but the last suffix, so "/rec/a.b.mkv" becomes
// "/rec/a.b_<stamp>.mkv". A bare "/rec/" becomes "/rec/output_<stamp>.mp4".
QString timestampedRecordingPath(const QString& recordPath, const QDateTime& startTime)
{
    const QFileInfo info(recordPath);
    const QString dir = info.absolutePath();
    const QString base = info.completeBaseName();
    const QString ext = info.suffix();
    const QString stamp = startTime.toString(QStringLiteral("yyyyMMdd_HHmmss"));
    QString name;
    if (!base.isEmpty() && !ext.isEmpty())
        name = base + QLatin1Char('_') + stamp + QLatin1Char('.') + ext;
    else if (!base.isEmpty())
        name = base + QLatin1Char('_') + stamp;
    else if (!ext.isEmpty())
        name = QStringLiteral("output_") + stamp + QLatin1Char('.') + ext;
    else
        name = QStringLiteral("output_") + stamp + QStringLiteral(".mp4");
    return QDir(dir).filePath(name);
}

// Numbering starts at 2 and the loop ends only when `exists` returns false. If "x.mp4" and
// "x_2.mp4" are both taken, the result is "x_3.mp4".
QString freeRecordingPath(const QString& path, const std::function<bool(const QString&)>& exists)
{
    if (!exists(path))
        return path;
    const QFileInfo info(path);
    const QString base = info.completeBaseName();
    const QString ext = info.suffix();
    for (int n = 2;; ++n) {
        QString name = base + QLatin1Char('_') + QString::number(n);
        if (!ext.isEmpty())
            name += QLatin1Char('.') + ext;
        const QString candidate = QDir(info.path()).filePath(name);
        if (!exists(candidate))
            return candidate;
    }
}

OutputStartResult startProgramOutput(FramePipeline& pipeline, ProgramDirector* director,
                                     const OutputStartSettings& settings, const QDateTime& startTime)
{
    using Outcome = OutputStartResult::Outcome;
    OutputStartResult result;
    for (std::size_t i = 0; i < settings.destinations.size(); ++i) {
        const OutputDestinationSetting& row = settings.destinations[i];
        // This runs before anything touches the pipeline. An enabled row with an empty URL has no
        // scheme, so it is reported here rather than falling through to NoTarget.
        if (row.enabled && !streamUrlMatchesProtocol(row.protocol, streamurl::cleanAddress(row.url))) {
            result.outcome = Outcome::UrlDoesNotFitProtocol;
            result.destination = int(i);
            result.protocol = row.protocol;
            return result;
        }
    }
    // The selection is set before the lock, so lockOutputResolution locks this size.
    pipeline.setOutputResolutionSelection(settings.width, settings.height);
    const QString recordPath = settings.recordPath.trimmed();
    const std::vector<StreamTarget> targets = streamTargetsFor(settings.destinations);
    // Recording enabled with an empty path still passes this check; the pipeline is then given an
    // empty output path.
    if (targets.empty() && !settings.recordingEnabled) {
        result.outcome = Outcome::NoTarget;
        return result;
    }
    const QSize size = pipeline.lockOutputResolution();
    if (size.width() < 1 || size.height() < 1) {
        result.outcome = Outcome::SizeUnavailable;
        return result;
    }
    result.over4096 = pipeline.effectiveOutput().recommendation.over4096;
    if (result.over4096) {
        for (const OutputDestinationSetting& row : settings.destinations) {
            if (row.enabled && isRtmpProtocol(row.protocol)) {
                // The size was locked just above, so this refusal releases it again.
                pipeline.unlockOutputResolution();
                result.outcome = Outcome::HevcToRtmp;
                return result;
            }
        }
    }
    pipeline.setOutputRate(settings.rate);
    pipeline.setEncoderOptions(settings.encoder);
    pipeline.setSegmentOptions(settings.segmentEnabled, settings.segmentDurationMs, settings.segmentSizeBytes);

    QString path;
    if (settings.recordingEnabled && !recordPath.isEmpty()) {
        // Two starts within one second would get the same name; the second
        // must not truncate the first.
        path = freeRecordingPath(timestampedRecordingPath(recordPath, startTime),
                                 [](const QString& p) { return QFileInfo::exists(p); });
    }
    pipeline.setOutputPath(path);
    pipeline.setStreamTargets(targets);
    const bool started = pipeline.startOutputs();
    // Read whether or not the start succeeded, so a failed start can still report the folder
    // problem.
    result.folderFailure = pipeline.recordingFolderFailure();
    if (!started) {
        result.outcome = Outcome::StartFailed;
        return result;
    }
    result.outcome = Outcome::Started;
    result.recordingPath = path;
    // The director is told only after a successful start, and may be absent.
    if (director)
        director->onOutputStarted();
    return result;
}
