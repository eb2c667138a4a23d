// Does what goes on air ever break? Shows through the real main window
// (offscreen) on clips that carry a continuous 440 Hz tone and a burnt-in
// frame counter, recorded to a file and/or sent to a local nginx-rtmp that
// keeps its own copy. Each file is judged alone: holes in the tone, stamps
// further apart than 1.5 frame intervals, pictures shown twice or passed
// over. Every case runs on the quiet machine, then again with every core
// kept busy by as many spinning processes as there are cores.
//   bench_continuity [case name substring ...]

#include "bench/benchshow.h"
#include "support/continuity.h"
#include "support/nginxrtmp.h"
#include "support/pulseserver.h"
#include "support/testsupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <algorithm>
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
    QString notes;
};

// The stretch of a file, in seconds, where its program was meant to be
// silent (a channel that sends nothing); dropouts wholly inside are not counted.
struct Quiet {
    double from = 0;
    double to = 0;
};

void judgeFile(const QString& path, int clipFrames, Judged& judged, int& gaps, Quiet quiet)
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
    if (!bench::stopShow(access, 60000))
        judged.notes += " the output did not stop within 60 s;";
    window.reset();

    const int clipFrames = (loop ? kLoopClipSeconds : kLongClipSeconds) * kFps;
    // The failed channel is on program from 6 s to 10 s after the start, and
    // has no sound: the program is silent then, as it should be. The file
    // starts a little after the show's clock.
    const Quiet quiet = c.script == Script::CutToBrokenAndBack ? Quiet{5.5, 10.5} : Quiet{};
    if (c.record)
        judgeFile(recording, clipFrames, judged, judged.recordingGaps, quiet);
    if (c.rtmp) {
        bench::processEventsFor(500);
        server.stop();
        const QStringList streamed = testsupport::nginxRecordings(serverDir);
        judgeFile(streamed.isEmpty() ? QString() : streamed.last(), clipFrames, judged, judged.streamGaps, quiet);
    }
    return true;
}

// As many processes as there are cores, each spinning on one.
class Spinners {
public:
    Spinners()
    {
        const int n = QThread::idealThreadCount();
        for (int i = 0; i < n; ++i) {
            auto p = std::make_unique<QProcess>();
            p->start("sh", {"-c", "while :; do :; done"});
            p->waitForStarted();
            processes.push_back(std::move(p));
        }
    }
    ~Spinners()
    {
        for (auto& p : processes) {
            p->kill();
            p->waitForFinished();
        }
    }
    int count() const { return int(processes.size()); }

private:
    std::vector<std::unique_ptr<QProcess>> processes;
};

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

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    bench::usePrivateHome(home);
    QApplication app(argc, argv);
    QStringList only;
    for (int i = 1; i < argc; ++i)
        only << QString::fromLocal8Bit(argv[i]);

    Clips clips;
    if (!makeClips(home.path(), clips)) {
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
    for (const bool loaded : {false, true}) {
        std::unique_ptr<Spinners> spinners;
        if (loaded) {
            spinners = std::make_unique<Spinners>();
            std::printf("with %d spinning processes:\n", spinners->count());
        } else {
            std::printf("quiet machine:\n");
        }
        std::fflush(stdout);
        for (const Case& c : kCases) {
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
                        "skips %d\n",
                        c.name, judged.dropouts, judged.longestMs, qPrintable(figure(judged.recordingGaps)),
                        qPrintable(figure(judged.streamGaps)), judged.repeats, judged.skips);
            if (!judged.notes.isEmpty())
                std::fprintf(stderr, "  %s:%s\n", c.name, qPrintable(judged.notes));
            std::fflush(stdout);
        }
    }
    return allRan ? 0 : 1;
}
