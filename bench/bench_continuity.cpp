// Does what goes on air ever break? Shows through the real main window
// (offscreen) on clips that carry a continuous 440 Hz tone and a burnt-in
// frame counter, recorded to a file and/or sent to a local nginx-rtmp that
// keeps its own copy. Each file is judged alone: holes in the tone, stamps
// further apart than 1.5 frame intervals, pictures shown twice or passed
// over. Every case runs on the quiet machine, then again with every core
// kept busy by as many spinning processes as there are cores, or beside the
// loads named with --load (bench/benchload.h), each in turn.
//
// The rate table: sources at 23.976 to 60 fps into 30 and 60 fps programs,
// recording alone and recording with RTMP, each judged for its slots, holes
// in the stamps, repeats, source pictures shown (beside the number its rate
// gives), pictures held out of the cadence, the counter going back, and
// dropouts. The slow-decode row: a 4K HEVC 10-bit clip on program with the
// show pinned to a few cores, recorded from the clip's load: its first
// pass's pictures on air, then its rate looping beside the CLI decoder's own
// rate on those cores.
//   bench_continuity [--rates | --slow-decode | --cases] [--quiet | --load quiet|spin|spin2|encode ...] [--cores N]
//                    [case name substring ...]

#include "bench/benchload.h"
#include "bench/benchshow.h"
#include "support/continuity.h"
#include "support/machinestallwatch.h"
#include "support/nginxrtmp.h"
#include "support/pulseserver.h"
#include "support/testsupport.h"

#include "support/encodersinkdriver.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 30;
constexpr int kLongClipSeconds = 30;
constexpr int kLoopClipSeconds = 5;

struct Clips {
    QString a;      // counters 0..
    QString b;      // counters 1000..
    QString loop;   // counters 2000.., 5 s
    QString broken; // a file no decoder opens
};

enum class Script { Hold, CutEvery3s, CutToBrokenAndBack, Loop };

struct Case {
    const char* name;
    bool record;
    bool rtmp;
    Script script;
    int seconds;
};

const Case kCases[] = {
    {"recording only", true, false, Script::Hold, 20},
    {"RTMP only", false, true, Script::Hold, 20},
    {"recording and RTMP", true, true, Script::Hold, 20},
    {"cut every 3 s", true, true, Script::CutEvery3s, 21},
    {"cut to a failed file and back", true, true, Script::CutToBrokenAndBack, 16},
    {"5 s clip looping 30 s", true, true, Script::Loop, 30},
};

// One figure per output; -1: the case has no such output.
struct Judged {
    int dropouts = 0;
    double longestMs = 0;
    int recordingGaps = -1;
    int streamGaps = -1;
    int repeats = 0;
    int skips = 0;
    // Of the repeats and skips, those right after the machine stood still.
    int machineFaults = 0;
    QString notes;
};

// The stretch of a file, in seconds, where its program was meant to be
// silent (a channel that sends nothing); dropouts wholly inside are not counted.
struct Quiet {
    double from = 0;
    double to = 0;
};

// Whether the machine stood still for half a slot or more just before (or
// at) a picture shown atNs: the whole show, router and sources alike, was
// held, and the slot after it had no picture due in time.
bool machineStoodStillAt(std::int64_t atNs, int programFps)
{
    const double stoodMs = testsupport::machineStallWatch().longestStallMsBetween(atNs - 300'000'000, atNs + 100'000'000);
    return stoodMs >= 500.0 / programFps;
}

// A copy's picture stamps in presentation order, as its counters are read.
std::vector<double> pictureStamps(const testsupport::ProbedStream& video)
{
    std::vector<double> stamps;
    for (const testsupport::ProbedPacket& packet : video.packets)
        stamps.push_back(packet.pts);
    std::sort(stamps.begin(), stamps.end());
    return stamps;
}

// showFromNs: the steady time of the file's first picture.
void judgeFile(const QString& path, int clipFrames, Judged& judged, int& gaps, Quiet quiet, std::int64_t showFromNs)
{
    if (path.isEmpty() || !QFile::exists(path)) {
        judged.notes += " missing file;";
        gaps = -2;
        return;
    }
    const continuity::Dropouts dropouts = continuity::audioDropouts(path);
    if (!dropouts.ok)
        judged.notes += QString(" %1: sound unreadable;").arg(QFileInfo(path).fileName());
    int counted = 0;
    double longestMs = 0;
    for (const continuity::Dropouts::Run& run : dropouts.runs) {
        const bool planned = run.startSeconds >= quiet.from && run.startSeconds + run.ms / 1000.0 <= quiet.to;
        judged.notes += QString(" %1: %2 ms at %3 s%4;")
                            .arg(QFileInfo(path).fileName())
                            .arg(run.ms)
                            .arg(run.startSeconds, 0, 'f', 3)
                            .arg(planned ? " (the silent channel's, not counted)" : "");
        if (!planned) {
            ++counted;
            longestMs = std::max(longestMs, run.ms);
        }
    }
    judged.dropouts = std::max(judged.dropouts, counted);
    judged.longestMs = std::max(judged.longestMs, longestMs);
    gaps = continuity::packetGaps(path, kFps);
    const continuity::CounterFaults faults =
        continuity::judgeCounters(continuity::counters(path, kWidth, kHeight), clipFrames);
    judged.repeats = std::max(judged.repeats, faults.repeats);
    judged.skips = std::max(judged.skips, faults.skips);
    // A fault's time in the show, from the file's stamps (its pictures in
    // presentation order, as the counters are read).
    if (!faults.at.empty()) {
        const testsupport::ProbedFile file = testsupport::probeFile(path);
        const std::vector<double> stamps = file.video ? pictureStamps(*file.video) : std::vector<double>{};
        int machine = 0;
        for (const std::size_t at : faults.at) {
            if (at < stamps.size()
                && machineStoodStillAt(showFromNs + std::int64_t((stamps[at] - stamps.front()) * 1e9), kFps))
                ++machine;
        }
        judged.machineFaults = std::max(judged.machineFaults, machine);
    }
    if (!faults.where.isEmpty())
        judged.notes += QString(" %1: %2;").arg(QFileInfo(path).fileName(), faults.where);
}

QString figure(int value)
{
    return value == -1 ? QStringLiteral("-") : value == -2 ? QStringLiteral("no file") : QString::number(value);
}

// Runs one case through a fresh window; false when the show could not run.
bool runCase(const Case& c, const Clips& clips, const QString& workDir, Judged& judged)
{
    QDir(workDir).removeRecursively();
    QDir().mkpath(workDir);
    testsupport::PeerProcess server;
    const QString serverDir = workDir + "/rtmp";
    bench::ShowOutput output;
    output.resolution = {kWidth, kHeight};
    output.fps = kFps;
    output.bitrateKbps = 4000;
    output.record = c.record;
    output.recordPath = workDir + "/show.mp4";
    if (c.rtmp) {
        const quint16 port = testsupport::freeTcpPort();
        if (!testsupport::startNginxRtmp(server, serverDir, {port, 0})) {
            std::fprintf(stderr, "nginx-rtmp did not start: %s\n", qPrintable(server.errorString()));
            return false;
        }
        output.rtmpUrls = {QString("rtmp://127.0.0.1:%1/live/show").arg(port)};
    }
    bench::seedOutputSettings(output);

    auto window = std::make_unique<MainWindow>();
    MainWindowTestAccess access(*window);
    const bool loop = c.script == Script::Loop;
    bench::loadLoopingChannels(access, loop ? QStringList{clips.loop} : QStringList{clips.a, clips.b, clips.broken});
    bench::switchProgramTo(access, 0);
    bench::processEventsFor(2000);
    if (!bench::startShow(access)) {
        std::fprintf(stderr, "%s: the output did not start\n", c.name);
        return false;
    }
    const QString recording = access.activeRecordingPath();
    const std::int64_t showFromNs = testsupport::MachineStallWatch::nowNs();
    QElapsedTimer wall;
    wall.start();
    const qint64 endMs = c.seconds * 1000LL;
    int program = 0;
    while (wall.elapsed() < endMs) {
        bench::processEventsFor(20);
        const qint64 now = wall.elapsed();
        int wanted = 0;
        if (c.script == Script::CutEvery3s)
            wanted = int(now / 3000) % 2;
        else if (c.script == Script::CutToBrokenAndBack)
            wanted = now >= 6000 && now < 10000 ? 2 : 0;
        if (wanted != program) {
            program = wanted;
            bench::switchProgramTo(access, program);
        }
    }
    judged.notes += " during the show " + bench::machineStopsSince(testsupport::MachineStallWatch::nowNs() - wall.nsecsElapsed()) + ";";
    if (!bench::stopShow(access, 60000))
        judged.notes += " the output did not stop within 60 s;";
    window.reset();

    const int clipFrames = (loop ? kLoopClipSeconds : kLongClipSeconds) * kFps;
    // The failed channel is on program from 6 s to 10 s after the start, and
    // has no sound: the program is silent then, as it should be. The file
    // starts a little after the show's clock.
    const Quiet quiet = c.script == Script::CutToBrokenAndBack ? Quiet{5.5, 10.5} : Quiet{};
    if (c.record)
        judgeFile(recording, clipFrames, judged, judged.recordingGaps, quiet, showFromNs);
    if (c.rtmp) {
        bench::processEventsFor(500);
        server.stop();
        const QStringList streamed = testsupport::nginxRecordings(serverDir);
        judgeFile(streamed.isEmpty() ? QString() : streamed.last(), clipFrames, judged, judged.streamGaps, quiet,
                  showFromNs);
    }
    return true;
}

bool makeClips(const QString& dir, Clips& clips)
{
    clips.a = dir + "/a.mp4";
    clips.b = dir + "/b.mp4";
    clips.loop = dir + "/loop.mp4";
    clips.broken = dir + "/broken.mp4";
    QFile broken(clips.broken);
    if (!broken.open(QIODevice::WriteOnly) || broken.write(QByteArray(4096, 'x')) != 4096)
        return false;
    return continuity::makeCounterClip(clips.a, kWidth, kHeight, kFps, kLongClipSeconds, 0)
        && continuity::makeCounterClip(clips.b, kWidth, kHeight, kFps, kLongClipSeconds, 1000)
        && continuity::makeCounterClip(clips.loop, kWidth, kHeight, kFps, kLoopClipSeconds, 2000);
}

// ---------------------------------------------------------------------------
// The rate table

constexpr int kRateWidth = 640;
constexpr int kRateHeight = 360;
constexpr int kRateClipSeconds = 10;
constexpr int kSegmentMs = 4000;   // each source on program
constexpr int kSettleSlots = 2;    // the cut's own slots, left out of a source's figures
const double kSourceRates[] = {23.976, 24, 25, 29.97, 30, 50, 59.94, 60};

struct RateClip {
    double fps = 0;
    QString path;
    int frames = 0;
};

struct RateFigures {
    int pictures = 0;
    int holes = 0;
    int repeats = 0;
    int shown = 0;
    double expectedShown = 0;
    int errors = 0;
    int machineErrors = 0; // of the errors and goings back, those right after a stop of the machine
    int back = 0;
    int dropouts = 0;
    QString where;
};

// One copy of a rate show judged per source: the pictures whose counter is in
// the source's range (the clips' bases are 1000 apart), the stamps and the
// sound's dropouts between their first and last stamp.
std::vector<RateFigures> judgeRateFile(const QString& path, const std::vector<RateClip>& clips, int programFps,
                                       std::int64_t showFromNs, QString& notes)
{
    std::vector<RateFigures> out(clips.size());
    const std::vector<int> values = continuity::counters(path, kRateWidth, kRateHeight);
    const testsupport::ProbedFile file = testsupport::probeFile(path);
    if (values.empty() || !file.video) {
        notes += QString(" %1: unreadable;").arg(QFileInfo(path).fileName());
        return out;
    }
    const std::vector<double> stamps = pictureStamps(*file.video);
    const continuity::Dropouts dropouts = continuity::audioDropouts(path);
    const double start = stamps.empty() ? 0 : stamps.front();
    for (std::size_t k = 0; k < clips.size(); ++k) {
        std::vector<int> mine;
        std::size_t first = values.size();
        std::size_t last = 0;
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (values[i] >= 0 && values[i] / 1000 == int(k)) {
                first = std::min(first, i);
                last = i;
            }
        }
        if (first >= values.size())
            continue;
        first += kSettleSlots;
        if (first > last)
            continue;
        // The last slot before a cut holds whichever picture was newest
        // when the cut came, on the cadence or not.
        mine.assign(values.begin() + std::ptrdiff_t(first), values.begin() + std::ptrdiff_t(last));
        const continuity::Cadence cadence =
            continuity::judgeCadence(mine, double(programFps) / clips[k].fps, clips[k].frames);
        RateFigures& f = out[k];
        f.pictures = cadence.pictures;
        f.repeats = cadence.repeats;
        f.shown = cadence.shown;
        f.errors = cadence.errors;
        f.back = cadence.back;
        f.where = cadence.where;
        // The file's stamps run from the show's start.
        for (const std::size_t at : cadence.errorsAt) {
            const std::size_t slot = std::min(first + at, stamps.size() - 1);
            if (machineStoodStillAt(showFromNs + std::int64_t((stamps[slot] - stamps.front()) * 1e9), programFps))
                ++f.machineErrors;
        }
        f.expectedShown = double(cadence.pictures) * std::min(1.0, clips[k].fps / programFps);
        for (std::size_t i = std::max<std::size_t>(first, 2); i <= last && i < stamps.size(); ++i) {
            if (stamps[i] - stamps[i - 1] > 1.0 / programFps + 0.0011) // a millisecond time base rounds
                ++f.holes;
        }
        const double from = stamps[std::min(first, stamps.size() - 1)] - start;
        const double to = stamps[std::min(last, stamps.size() - 1)] - start;
        for (const continuity::Dropouts::Run& run : dropouts.runs) {
            if (run.startSeconds >= from && run.startSeconds <= to) {
                ++f.dropouts;
                notes += QString(" %1: dropout %2 ms at %3 s;").arg(QFileInfo(path).fileName()).arg(run.ms).arg(
                    run.startSeconds, 0, 'f', 3);
            }
        }
    }
    return out;
}

// Four sources in turn on one show's program, kSegmentMs each.
bool runRateShow(int programFps, bool rtmp, const std::vector<RateClip>& clips, const QString& workDir,
                 std::vector<RateFigures>& recorded, std::vector<RateFigures>& streamed, QString& notes)
{
    QDir(workDir).removeRecursively();
    QDir().mkpath(workDir);
    testsupport::PeerProcess server;
    const QString serverDir = workDir + "/rtmp";
    bench::ShowOutput output;
    output.resolution = {kRateWidth, kRateHeight};
    output.fps = programFps;
    output.bitrateKbps = 2000;
    output.record = true;
    output.recordPath = workDir + "/rates.mp4";
    if (rtmp) {
        const quint16 port = testsupport::freeTcpPort();
        if (!testsupport::startNginxRtmp(server, serverDir, {port, 0})) {
            std::fprintf(stderr, "nginx-rtmp did not start: %s\n", qPrintable(server.errorString()));
            return false;
        }
        output.rtmpUrls = {QString("rtmp://127.0.0.1:%1/live/show").arg(port)};
    }
    bench::seedOutputSettings(output);
    auto window = std::make_unique<MainWindow>();
    MainWindowTestAccess access(*window);
    QStringList paths;
    for (const RateClip& clip : clips)
        paths << clip.path;
    bench::loadLoopingChannels(access, paths);
    bench::switchProgramTo(access, 0);
    bench::processEventsFor(1500);
    if (!bench::startShow(access))
        return false;
    const std::int64_t showFromNs = testsupport::MachineStallWatch::nowNs();
    const QString recording = access.activeRecordingPath();
    for (int k = 0; k < int(clips.size()); ++k) {
        if (k > 0)
            bench::switchProgramTo(access, k);
        bench::processEventsFor(kSegmentMs);
    }
    notes += " during the show " + bench::machineStopsSince(showFromNs) + ";";
    if (!bench::stopShow(access, 60000))
        notes += " the output did not stop within 60 s;";
    window.reset();
    recorded = judgeRateFile(recording, clips, programFps, showFromNs, notes);
    if (rtmp) {
        bench::processEventsFor(500);
        server.stop();
        const QStringList files = testsupport::nginxRecordings(serverDir);
        if (files.isEmpty())
            notes += " no RTMP copy;";
        else
            streamed = judgeRateFile(files.last(), clips, programFps, showFromNs, notes);
    }
    return true;
}

void printRateRow(int programFps, double sourceFps, const char* copy, const RateFigures& f)
{
    std::printf("  %2d fps program, %6.3f fps source, %-9s slots %3d, holes %d, repeats %3d, shown %3d of %5.1f "
                "(%.2f), cadence errors %d, back %d, dropouts %d; of the errors and back %d after the machine stood still\n",
                programFps, sourceFps, copy, f.pictures, f.holes, f.repeats, f.shown, f.expectedShown,
                f.expectedShown > 0 ? f.shown / f.expectedShown : 0.0, f.errors, f.back, f.dropouts, f.machineErrors);
}

bool makeRateClips(const QString& dir, std::vector<RateClip>& clips)
{
    int k = 0;
    for (const double fps : kSourceRates) {
        RateClip clip;
        clip.fps = fps;
        clip.path = QString("%1/rate_%2.mp4").arg(dir).arg(k);
        // Bases 1000 apart tell the sources apart in one recording.
        if (!continuity::makeCounterClip(clip.path, kRateWidth, kRateHeight, fps, kRateClipSeconds, 1000 * (k % 4)))
            return false;
        clip.frames = int(bench::frameCount(clip.path));
        clips.push_back(clip);
        ++k;
    }
    return true;
}

bool runRateTable(const std::vector<RateClip>& clips, const QString& workDir)
{
    bool ran = true;
    std::printf("rate table (a source's first %d slots after its cut and its last slot before the next left out):\n", kSettleSlots);
    for (const int programFps : {30, 60}) {
        for (const bool rtmp : {false, true}) {
            for (std::size_t half = 0; half < 2; ++half) {
                const std::vector<RateClip> four(clips.begin() + std::ptrdiff_t(4 * half),
                                                 clips.begin() + std::ptrdiff_t(4 * half + 4));
                std::vector<RateFigures> recorded;
                std::vector<RateFigures> streamed;
                QString notes;
                if (!runRateShow(programFps, rtmp, four, workDir, recorded, streamed, notes)) {
                    std::printf("  %d fps program%s: did not run\n", programFps, rtmp ? " with RTMP" : "");
                    ran = false;
                    continue;
                }
                for (std::size_t k = 0; k < four.size(); ++k) {
                    printRateRow(programFps, four[k].fps, rtmp ? "recording" : "rec alone", recorded[k]);
                    if (rtmp && k < streamed.size())
                        printRateRow(programFps, four[k].fps, "RTMP copy", streamed[k]);
                    if (!recorded[k].where.isEmpty())
                        std::fprintf(stderr, "    %.3f into %d: %s\n", four[k].fps, programFps,
                                     qPrintable(recorded[k].where));
                }
                if (!notes.isEmpty())
                    std::printf("   %s\n", qPrintable(notes));
                std::fflush(stdout);
            }
        }
    }
    return ran;
}

// ---------------------------------------------------------------------------
// The slow-decode row

constexpr int kSlowClipSeconds = 3;
constexpr int kSlowShowMs = 9000;

// A 4K HEVC Main10 clip at 30 Mbit/s (grain keeps the decoder busy), stored
// portrait with a rotation to show it landscape, as a phone records; the
// counter shows upright. Kept among the test fixtures: it takes a minute.
bool makeSlowClip(QString& path)
{
    const QString dir = testsupport::fixtureDir();
    path = dir + "/slow_4k_hevc10_rotated.mp4";
    if (QFile::exists(path))
        return true;
    const QString small = dir + "/slow_counter.mp4";
    const QString unrotated = dir + "/slow_4k_hevc10.mp4";
    const bool made = continuity::makeCounterClip(small, kRateWidth, kRateHeight, 30, kSlowClipSeconds, 0)
        && bench::runFfmpeg({"-y", "-v", "error", "-i", small, "-vf",
                             "scale=3840:2160:flags=neighbor,noise=alls=12:allf=t,transpose=1,format=yuv420p10le",
                             "-c:v", "libx265", "-preset", "ultrafast", "-b:v", "30M", "-x265-params",
                             "log-level=error", "-tag:v", "hvc1", "-c:a", "copy", unrotated})
        && bench::runFfmpeg({"-y", "-v", "error", "-i", unrotated, "-c", "copy", "-metadata:s:v:0", "rotate=90", path});
    QFile::remove(small);
    QFile::remove(unrotated);
    return made;
}

// The CLI decoder's rate for the clip on the cores the show gets.
double cliDecodeFps(const QString& clip, const QString& cpus)
{
    QElapsedTimer t;
    t.start();
    QProcess p;
    p.start("taskset", {"-c", cpus, "ffmpeg", "-v", "error", "-stream_loop", "2", "-i", clip, "-map", "0:v:0", "-f",
                        "null", "-"});
    if (!p.waitForFinished(600000) || p.exitCode() != 0)
        return 0;
    return 3.0 * bench::frameCount(clip) / (t.elapsed() / 1000.0);
}

bool runSlowDecode(const QString& clip, int cores, const QString& workDir)
{
    QDir(workDir).removeRecursively();
    QDir().mkpath(workDir);
    const QString cpus = cores > 1 ? QString("0-%1").arg(cores - 1) : QStringLiteral("0");
    // The CLI before and after the show: a machine whose speed drifts
    // (a shared host) moves the reference, and the mean of the two is
    // nearer what the show met.
    const double before = cliDecodeFps(clip, cpus);
    bench::ShowOutput output;
    output.resolution = {kRateWidth, kRateHeight};
    output.fps = 30;
    output.bitrateKbps = 2000;
    output.recordPath = workDir + "/slow.mp4";
    bench::seedOutputSettings(output);
    // Threads inherit the creator's cores: the window and every worker it
    // starts run on the first `cores` only.
    cpu_set_t all;
    sched_getaffinity(0, sizeof(all), &all);
    cpu_set_t few;
    CPU_ZERO(&few);
    for (int c = 0; c < cores; ++c)
        CPU_SET(c, &few);
    sched_setaffinity(0, sizeof(few), &few);
    QString recording;
    qint64 firstPictureMs = -1; // from the clip's load
    {
        auto window = std::make_unique<MainWindow>();
        MainWindowTestAccess access(*window);
        // The show records from before the clip's load: its first pass, as
        // it plays while the decoder's frame threads fill, is judged on air
        // (the channel's previews are thinned out for the window).
        if (bench::startShow(access)) {
            recording = access.activeRecordingPath();
            bool playing = false;
            bool firstPassDone = false;
            std::int64_t lastPtsUs = -1;
            QElapsedTimer opening;
            const QMetaObject::Connection c = QObject::connect(
                access.framePipeline(), &FramePipeline::channelFrameReady,
                [&](int channel, const FrameTokenPtr& frame) {
                    if (channel != 0 || !frame)
                        return;
                    if (!playing)
                        firstPictureMs = opening.elapsed();
                    playing = true;
                    firstPassDone = firstPassDone || frame->ptsUs < lastPtsUs;
                    lastPtsUs = frame->ptsUs;
                });
            opening.start();
            bench::loadLoopingChannels(access, {clip});
            bench::switchProgramTo(access, 0);
            while (!firstPassDone && opening.elapsed() < 60000)
                bench::processEventsFor(20);
            QObject::disconnect(c);
            bench::processEventsFor(kSlowShowMs);
            bench::stopShow(access, 60000);
        }
    }
    sched_setaffinity(0, sizeof(all), &all);
    if (recording.isEmpty())
        return false;
    const double after = cliDecodeFps(clip, cpus);
    const double reference = before > 0 && after > 0 ? (before + after) / 2 : 0;
    const std::vector<int> onAir = continuity::counters(recording, kRateWidth, kRateHeight);
    // The first pass: from the clip's first picture on air until its
    // counter goes back; the steady state is what follows. The program
    // before the clip reads as picture 0 too, so its sound is taken to
    // start with picture 1.
    std::size_t from = 0;
    while (from < onAir.size() && onAir[from] < 0)
        ++from;
    std::size_t moving = from;
    while (moving < onAir.size() && onAir[moving] <= 0)
        ++moving;
    std::size_t passEnd = from;
    std::vector<int> firstPass;
    for (int last = -1; passEnd < onAir.size(); ++passEnd) {
        if (onAir[passEnd] < 0)
            continue;
        if (onAir[passEnd] < last)
            break;
        if (onAir[passEnd] != last)
            firstPass.push_back(onAir[passEnd]);
        last = onAir[passEnd];
    }
    const std::vector<int> values(onAir.begin() + std::ptrdiff_t(passEnd), onAir.end());
    int shown = 0;
    int longest = 0;
    for (std::size_t i = 0; i < values.size();) {
        std::size_t end = i + 1;
        while (end < values.size() && values[end] == values[i])
            ++end;
        if (values[i] >= 0) {
            ++shown;
            if (i > 0 && end < values.size()) // the first and last holds are cut short
                longest = std::max(longest, int(end - i));
        }
        i = end;
    }
    const double seconds = values.size() / 30.0;
    // The silence before the clip's first picture is not a dropout: its
    // sound starts with that picture.
    continuity::Dropouts dropouts = continuity::audioDropouts(recording);
    const double clipFromSeconds = (double(moving) - 1) / 30.0;
    dropouts.runs.erase(std::remove_if(dropouts.runs.begin(), dropouts.runs.end(),
                                       [&](const continuity::Dropouts::Run& run) {
                                           return run.startSeconds < clipFromSeconds;
                                       }),
                        dropouts.runs.end());
    dropouts.count = int(dropouts.runs.size());
    dropouts.longestMs = 0;
    for (const continuity::Dropouts::Run& run : dropouts.runs)
        dropouts.longestMs = std::max(dropouts.longestMs, run.ms);
    for (const continuity::Dropouts::Run& run : dropouts.runs) {
        // The clip's pictures around it tell a loop's seam from the middle of a pass.
        QStringList around;
        const int at = int(run.startSeconds * 30);
        for (int i = std::max(0, at - 4); i < std::min(int(onAir.size()), at + 5); ++i)
            around << QString::number(onAir[std::size_t(i)]);
        std::fprintf(stderr, "   dropout %.0f ms at %.3f s (pictures %s)\n", run.ms, run.startSeconds,
                     qPrintable(around.join(' ')));
    }
    std::printf("slow decode (4K HEVC 10-bit, rotated, 30 fps, on %d cores): first pass from the clip's load %zu of %lld "
                "pictures on air, first picture %.2f s after the load; looping on: %.1f pictures shown a second, the "
                "CLI decoder alone %.1f (%.2f; %.1f before the show, %.1f after); longest hold %.0f ms; dropouts %d "
                "(longest %.0f ms) from the first picture on; %.1f s looping\n",
                cores, firstPass.size(), static_cast<long long>(bench::frameCount(clip)), firstPictureMs / 1000.0,
                shown / std::max(seconds, 0.001), reference,
                reference > 0 ? shown / std::max(seconds, 0.001) / reference : 0.0, before, after,
                longest * 1000.0 / 30, dropouts.count, dropouts.longestMs, seconds);
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    bench::usePrivateHome(home);
    QApplication app(argc, argv);
    QStringList only;
    bool cases = true;
    bool rates = true;
    bool slow = true;
    std::vector<bench::Load> loads;
    bool quietOnly = false;
    int cores = 2;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == "--rates" || arg == "--slow-decode" || arg == "--cases") {
            cases = arg == "--cases";
            rates = arg == "--rates";
            slow = arg == "--slow-decode";
        } else if (arg == "--quiet") {
            quietOnly = true;
        } else if (arg == "--load" && i + 1 < argc) {
            bench::Load load;
            if (!bench::parseLoad(QString::fromLocal8Bit(argv[++i]), load)) {
                std::fprintf(stderr, "--load takes quiet, spin, spin2 or encode\n");
                return 1;
            }
            loads.push_back(load);
        } else if (arg == "--cores" && i + 1 < argc) {
            cores = std::max(1, std::atoi(argv[++i]));
        } else {
            only << arg;
        }
    }

    // The cases and the rates judge pacing against the machine's own stops.
    // The slow-decode row reads none: the watch's wake-ups each millisecond
    // on every core would only take their share of the few cores it pins.
    if (cases || rates)
        testsupport::machineStallWatch(); // watching from here on
    Clips clips;
    std::vector<RateClip> rateClips;
    QString slowClip;
    if ((cases && !makeClips(home.path(), clips)) || (rates && !makeRateClips(home.path(), rateClips))
        || (slow && !makeSlowClip(slowClip))) {
        std::fprintf(stderr, "the clips could not be made (ffmpeg)\n");
        return 1;
    }
    // Made after the clips: the server leaves when idle for long. The
    // channels play by the sound device's clock, as on an operator's
    // machine: a private sound server with a null sink.
    qputenv("XDG_RUNTIME_DIR", (home.path() + "/run").toUtf8());
    QDir().mkpath(home.path() + "/run");
    QFile::setPermissions(home.path() + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    testsupport::PulseServer pulse;
    if (!pulse.start()) {
        std::fprintf(stderr, "the sound server did not start: %s\n", qPrintable(pulse.errorString()));
        return 1;
    }
    // A client that stays keeps the server up while the files are judged.
    QProcess keeper;
    keeper.start("pactl", {"subscribe"});
    bool allRan = true;
    if (loads.empty())
        loads = quietOnly ? std::vector{bench::Load::Quiet}
                          : std::vector{bench::Load::Quiet, bench::Load::OneLoopPerCore};
    for (const bench::Load load : loads) {
        bench::MachineLoad machineLoad(load);
        std::printf("beside %s (load averages %s):\n", qPrintable(bench::MachineLoad::describe(load)),
                    qPrintable(bench::loadAverages()));
        std::fflush(stdout);
        if (rates && !runRateTable(rateClips, home.path() + "/rates"))
            allRan = false;
        if (slow && !runSlowDecode(slowClip, cores, home.path() + "/slow"))
            allRan = false;
        for (const Case& c : kCases) {
            if (!cases)
                break;
            const QString name = QString::fromLatin1(c.name);
            if (!only.isEmpty() && std::none_of(only.begin(), only.end(), [&](const QString& s) { return name.contains(s); }))
                continue;
            Judged judged;
            if (!runCase(c, clips, home.path() + "/case", judged)) {
                std::printf("case %s: did not run\n", c.name);
                allRan = false;
                continue;
            }
            std::printf("case %s: dropouts %d (longest %.0f ms), recording gaps %s, stream gaps %s, counter repeats %d "
                        "skips %d; of the repeats and skips %d after the machine stood still\n",
                        c.name, judged.dropouts, judged.longestMs, qPrintable(figure(judged.recordingGaps)),
                        qPrintable(figure(judged.streamGaps)), judged.repeats, judged.skips, judged.machineFaults);
            if (!judged.notes.isEmpty())
                std::fprintf(stderr, "  %s:%s\n", c.name, qPrintable(judged.notes));
            std::fflush(stdout);
        }
    }
    return allRan ? 0 : 1;
}
