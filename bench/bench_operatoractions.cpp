// What the operator's actions cost the show on air: the 1080p30 show runs
// through the real main window (offscreen, shown), recording into a
// temporary folder and streaming to a loopback UDP port nobody reads, with
// four looping channels, ten texts and fifty strokes, and the preview sound
// going to a private PulseAudio server's null sink; then each action runs
// once. The first line is the same show with no action for as long as one
// action's window, in the same run.
//
// Per action:
//   longest stall: the longest gap between two timeouts of a 1 ms precise
//     timer on the GUI thread (an event-loop probe; a modal dialog's own
//     loop runs it too), so any block of the GUI thread;
//   GUI work: of the same gaps, the most CPU time the GUI thread spent in
//     one: the GUI work itself, apart from time the thread waited for a
//     core or for another thread (on a loaded machine the stall grows with
//     the scheduler's delays; this figure does not). A stop of the machine
//     while the thread runs counts as its CPU time too, so the figure
//     without the machine's stops takes them out of each gap;
//   GUI busy: the GUI thread's CPU time over the whole window, as a share
//     of the window: with no action, what the show itself costs that thread
//     (the previews, meters and clocks it draws every frame);
//   repeated: the output router's repeated frames over the action's window,
//     slots that sent the last picture again because none came;
//   program gap: the longest time between two program frames reaching the
//     router, polled every 0.5 ms on a thread of its own: what the air sees,
//     whichever thread composes the program (while the output runs: from a
//     start, until its first frame).
//   the machine's share: a virtual machine's host may stop every thread of
//     the machine at once, for a hundred milliseconds and more, idle or not.
//     Real-time threads, one per core (the tests' machine stall watch), record those
//     stops; "ours" is the longest stall less the time the machine stood
//     still within it, and of the repeated frames "machine" counts those
//     that came within kMachineRepeatWindowMs after a stop of more than
//     kMachineStopMs, when the compose thread could not run either.
//   sound cut: the longest silence in the recording's sound that overlaps
//     the action's window, read back from the file after the run (channel
//     1's tone plays throughout; silences under 5 ms are zero crossings).
// A window is the action itself plus one second after it, for what it
// posted to the event loop. The lines come after the run, as the sound can
// be read only from the closed recording.
//
//   taskset -c 0,1 bench_operatoractions

#include "bench/bencharrangement.h"
#include "bench/benchshow.h"
#include "net/networkproxysettings.h"
#include "schedule/arrangementfile.h"
#include "schedule/arrangementwindowtestkit.h"
#include "schedule/programarrangementwindow.h"
#include "support/filechoice.h"
#include "support/machinestallwatch.h"
#include "support/pulseserver.h"
#include "support/testsupport.h"
#include "ui/common/texteffectdialog.h"
#include "ui/common/uitheme.h"
#include "ui/imageoverlaywidget.h"
#include "ui/imageplaybackpanel.h"
#include "ui/textpanel.h"
#include "ui/videooverlaywidget.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QDockWidget>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QGraphicsView>
#include <QGroupBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>

namespace {

using namespace bench;

constexpr int kSettleMs = 1000;
constexpr int kDialogShownMs = 300; // how long a dialog stays up before it is closed
constexpr QSize kBigPicture{6000, 4000};
constexpr int kSlides = 100;
constexpr double kMachineStopMs = 10.0;
constexpr std::int64_t kMachineRepeatWindowMs = 100;

std::int64_t steadyNs()
{
    return testsupport::MachineStallWatch::nowNs();
}

qint64 guiThreadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The longest gap between timeouts of a 1 ms timer on the GUI thread, and
// the most GUI-thread CPU time spent within one gap.
class StallProbe {
public:
    StallProbe()
    {
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(1);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = steadyNs();
            gap(now);
            lastNs = now;
            const qint64 cpu = guiThreadCpuNs();
            work(cpu);
            lastCpuNs = cpu;
        });
    }
    void begin()
    {
        lastNs = steadyNs();
        longestNs = 0;
        longestOursNs = 0;
        lastCpuNs = guiThreadCpuNs();
        longestCpuNs = 0;
        longestCpuOursNs = 0;
        gapMachineNs = 0;
        timer.start();
    }
    // Stops the probe; the figures stay readable until the next begin.
    void end()
    {
        timer.stop();
        const qint64 now = steadyNs();
        gap(now);
        lastNs = now;
        work(guiThreadCpuNs());
    }
    double stallMs() const { return longestNs / 1e6; }
    double oursMs() const { return longestOursNs / 1e6; }
    double workMs() const { return longestCpuNs / 1e6; }
    double workOursMs() const { return longestCpuOursNs / 1e6; }

private:
    void gap(qint64 now)
    {
        longestNs = std::max(longestNs, now - lastNs);
        const double machineMs = testsupport::machineStallWatch().stalledMsBetween(lastNs, now);
        longestOursNs = std::max(longestOursNs, now - lastNs - qint64(machineMs * 1e6));
        gapMachineNs = qint64(machineMs * 1e6);
    }
    // After gap(): the CPU time of the same gap, with and without the
    // machine's stops within it.
    void work(qint64 cpu)
    {
        longestCpuNs = std::max(longestCpuNs, cpu - lastCpuNs);
        longestCpuOursNs = std::max(longestCpuOursNs, cpu - lastCpuNs - gapMachineNs);
    }

    QTimer timer;
    qint64 lastNs = 0;
    qint64 longestNs = 0;
    qint64 longestOursNs = 0;
    qint64 lastCpuNs = 0;
    qint64 longestCpuNs = 0;
    qint64 longestCpuOursNs = 0;
    qint64 gapMachineNs = 0; // the machine's stops within the last gap
};

// The longest time between program frames reaching the router, polled on a
// thread of its own so that a blocked GUI thread does not hide it; the same
// poll notes when each repeated frame came, to tell the machine's from ours.
class ArrivalProbe {
public:
    explicit ArrivalProbe(const OutputRouter& router) : router(router) {}
    ~ArrivalProbe() { stopPolling(); }

    void begin()
    {
        stopPolling();
        longestNs = 0;
        machineRepeats = 0;
        quit = false;
        poller = std::thread([this] {
            std::int64_t last = steadyNs();
            std::uint64_t repeated = router.repeatedFrames();
            while (!quit.load()) {
                // While the output is stopped there is no air to keep.
                if (!router.isRunning()) {
                    last = steadyNs();
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                    continue;
                }
                const std::int64_t arrival = router.lastArrivalNs();
                if (arrival > last) {
                    longestNs = std::max(longestNs.load(), arrival - last);
                    last = arrival;
                }
                const std::int64_t now = steadyNs();
                longestNs = std::max(longestNs.load(), now - last);
                const std::uint64_t repeatedNow = router.repeatedFrames();
                if (repeatedNow > repeated) {
                    const double stopMs = testsupport::machineStallWatch().longestStallMsBetween(
                        now - kMachineRepeatWindowMs * 1'000'000, now);
                    if (stopMs > kMachineStopMs)
                        machineRepeats += repeatedNow - repeated;
                }
                repeated = repeatedNow;
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }
    double endMs()
    {
        stopPolling();
        return longestNs.load() / 1e6;
    }
    // Repeated frames of the last window that came right after the machine
    // stood still.
    std::uint64_t machineRepeated() const { return machineRepeats.load(); }

private:
    void stopPolling()
    {
        quit = true;
        if (poller.joinable())
            poller.join();
    }

    const OutputRouter& router;
    std::thread poller;
    std::atomic<bool> quit{false};
    std::atomic<std::int64_t> longestNs{0};
    std::atomic<std::uint64_t> machineRepeats{0};
};

struct Figures {
    double stallMs = 0;
    double oursMs = 0; // the stall less the machine's stops within it
    double workMs = 0;
    double workOursMs = 0; // less the machine's stops within the gap
    double busyPercent = 0;
    double gapMs = 0;
    std::uint64_t repeated = 0;
    std::uint64_t oursRepeated = 0; // less those right after a stop of the machine
    double soundCutMs = -1; // -1: not measured
};

// Silent stretches of the recording's sound, in ms from its start: the
// tone of channel 1 plays throughout, so a stretch means sound went missing.
struct Silence {
    double fromMs;
    double toMs;
};

constexpr int kSoundRate = 8000;
constexpr int kSilentLevel = 64;       // about -54 dBFS
constexpr double kShortestCutMs = 5.0; // shorter is a zero crossing

QList<Silence> silencesIn(const QString& recording)
{
    QProcess decode;
    decode.start("ffmpeg", {"-v", "error", "-i", recording, "-map", "0:a:0", "-ac", "1", "-ar",
                            QString::number(kSoundRate), "-f", "s16le", "-"});
    decode.waitForFinished(300000);
    const QByteArray pcm = decode.readAllStandardOutput();
    const auto* samples = reinterpret_cast<const std::int16_t*>(pcm.constData());
    const qsizetype count = pcm.size() / 2;
    QList<Silence> silences;
    qsizetype runStart = -1;
    for (qsizetype i = 0; i <= count; ++i) {
        const bool silent = i < count && std::abs(int(samples[i])) < kSilentLevel;
        if (silent && runStart < 0)
            runStart = i;
        if (!silent && runStart >= 0) {
            const double from = runStart * 1000.0 / kSoundRate, to = i * 1000.0 / kSoundRate;
            if (to - from >= kShortestCutMs)
                silences.append({from, to});
            runStart = -1;
        }
    }
    return silences;
}

class ActionRunner {
public:
    // Construct right after the output started: its clock stands for the
    // recording's time.
    explicit ActionRunner(MainWindowTestAccess& access)
        : access(access)
        , arrivals(FramePipelineTestAccess::router(*access.framePipeline()))
    {
        showClock.start();
    }

    // Runs act, then the settling second. recorded: the window lies in the
    // recording the show started with, so its sound can be read back.
    void run(const char* name, const std::function<void()>& act, bool recorded = true)
    {
        const std::uint64_t repeatedBefore = bench::misses(access).repeated;
        Result r;
        r.label = QString("action %1").arg(name);
        r.recorded = recorded;
        r.fromMs = showClock.nsecsElapsed() / 1e6;
        const qint64 cpuBefore = guiThreadCpuNs();
        stalls.begin();
        arrivals.begin();
        act();
        processEventsFor(kSettleMs);
        stalls.end();
        r.figures.stallMs = stalls.stallMs();
        r.figures.oursMs = stalls.oursMs();
        r.figures.workMs = stalls.workMs();
        r.figures.workOursMs = stalls.workOursMs();
        r.figures.gapMs = arrivals.endMs();
        r.toMs = showClock.nsecsElapsed() / 1e6;
        r.figures.busyPercent = (guiThreadCpuNs() - cpuBefore) / 1e4 / std::max(1.0, r.toMs - r.fromMs);
        // A stopped and restarted output counts from zero again.
        const std::uint64_t repeatedNow = bench::misses(access).repeated;
        r.figures.repeated = repeatedNow >= repeatedBefore ? repeatedNow - repeatedBefore : repeatedNow;
        r.figures.oursRepeated = r.figures.repeated - std::min(r.figures.repeated, arrivals.machineRepeated());
        results.append(r);
        std::fprintf(stderr, "%s done\n", qPrintable(r.label));
    }

    // Reads the sound back from the closed recording and prints every line.
    void printAll(const QString& recording)
    {
        const QList<Silence> silences = silencesIn(recording);
        Figures worst;
        for (Result& r : results) {
            if (r.recorded) {
                r.figures.soundCutMs = 0;
                for (const Silence& cut : silences) {
                    const double overlap = std::min(cut.toMs, r.toMs) - std::max(cut.fromMs, r.fromMs);
                    if (overlap > 0)
                        r.figures.soundCutMs = std::max(r.figures.soundCutMs, cut.toMs - cut.fromMs);
                }
            }
            print(r.label, r.figures, (r.toMs - r.fromMs) / 1000.0);
            worst.stallMs = std::max(worst.stallMs, r.figures.stallMs);
            worst.oursMs = std::max(worst.oursMs, r.figures.oursMs);
            worst.oursRepeated = std::max(worst.oursRepeated, r.figures.oursRepeated);
            worst.workMs = std::max(worst.workMs, r.figures.workMs);
            worst.workOursMs = std::max(worst.workOursMs, r.figures.workOursMs);
            worst.busyPercent = std::max(worst.busyPercent, r.figures.busyPercent);
            worst.gapMs = std::max(worst.gapMs, r.figures.gapMs);
            worst.repeated = std::max(worst.repeated, r.figures.repeated);
            worst.soundCutMs = std::max(worst.soundCutMs, r.figures.soundCutMs);
        }
        print("worst", worst, 0);
    }

private:
    struct Result {
        QString label;
        Figures figures;
        double fromMs = 0;
        double toMs = 0;
        bool recorded = true;
    };

    static void print(const QString& label, const Figures& f, double seconds)
    {
        std::printf("%s: longest stall %.1f ms, repeated %llu, GUI work %.1f ms, GUI busy %.0f %%, program gap %.1f ms; "
                    "without the machine's stops: longest stall %.1f ms, repeated %llu, GUI work %.1f ms",
                    qPrintable(label), f.stallMs, static_cast<unsigned long long>(f.repeated), f.workMs, f.busyPercent,
                    f.gapMs, f.oursMs, static_cast<unsigned long long>(f.oursRepeated), f.workOursMs);
        if (f.soundCutMs >= 0)
            std::printf(", sound cut %.0f ms", f.soundCutMs);
        if (seconds > 0)
            std::printf("  (window %.1f s)", seconds);
        std::printf("\n");
        std::fflush(stdout);
    }

    MainWindowTestAccess& access;
    QElapsedTimer showClock;
    StallProbe stalls;
    ArrivalProbe arrivals;
    QList<Result> results;
};

// Closes the next modal dialog from a timer once it has been up a while.
void closeNextDialog()
{
    testsupport::onNextModal([](QWidget* modal) {
        QTimer::singleShot(kDialogShownMs, modal, [modal] { static_cast<QDialog*>(modal)->reject(); });
    });
}

// Picks path in the next file dialog.
void chooseInNextFileDialog(const QString& path)
{
    testsupport::onNextModal([path](QWidget* modal) {
        if (auto* dialog = qobject_cast<QFileDialog*>(modal))
            testsupport::chooseInFileDialog(dialog, path);
        else
            static_cast<QDialog*>(modal)->reject();
    });
}

// A button found by its text or tooltip in either language.
QPushButton* buttonOf(QWidget* root, const QStringList& texts)
{
    for (QPushButton* button : root->findChildren<QPushButton*>()) {
        if (texts.contains(button->text()) || texts.contains(button->toolTip()))
            return button;
    }
    std::fprintf(stderr, "no button %s\n", qPrintable(texts.join(" / ")));
    return nullptr;
}

void click(QPushButton* button)
{
    if (button)
        button->click();
}

// Drags the item from its centre across the view in small steps, as a hand
// does.
void dragAcross(QGraphicsView* view, QGraphicsItem* item)
{
    QWidget* viewport = view->viewport();
    const QPoint start = view->mapFromScene(item->mapToScene(item->boundingRect().center()));
    QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, start);
    constexpr int kSteps = 60;
    for (int i = 1; i <= kSteps; ++i) {
        QTest::mouseMove(viewport, start + QPoint(i * 4, i * 2));
        processEventsFor(16);
    }
    QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, start + QPoint(kSteps * 4, kSteps * 2));
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    bench::usePrivateHome(home);
    const QString dir = home.path();
    QDir().mkpath(dir + "/runtime");
    QFile::setPermissions(dir + "/runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", (dir + "/runtime").toUtf8());
    QApplication app(argc, argv);
    // Dressed as the application dresses itself: its style sheet makes
    // every widget dearer to lay out and paint.
    initQuorbelResources();
    uitheme::installApplicationTheme(app);
    if (!testsupport::machineStallWatch().realTime())
        std::fprintf(stderr, "the machine stall watch runs at normal priority: its figures may count ours\n");
    // Before anything asks Qt Multimedia for a device.
    testsupport::PulseServer pulse;
    if (!pulse.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(pulse.errorString()));
        return 1;
    }

    // Fixtures: the channel clips, a small overlay video, four big pictures
    // and a slideshow folder of big (but plain, so small) pictures.
    QStringList clips;
    for (int i = 0; i < 4; ++i) {
        clips << QString("%1/ch%2.mp4").arg(dir).arg(i);
        if (!bench::makeChannelClip(clips.last(), {1920, 1080}, 30, i == 3)) {
            std::fprintf(stderr, "fixture failed\n");
            return 1;
        }
    }
    const QString smallVideo = dir + "/ov.mp4";
    const QString slides = dir + "/slides";
    QDir().mkpath(slides);
    const QString pictureSize = QString("%1x%2").arg(kBigPicture.width()).arg(kBigPicture.height());
    if (!bench::makeOverlayVideo(smallVideo, 600)
        || !bench::runFfmpeg({"-y", "-v", "error", "-f", "lavfi", "-i",
                              QString("testsrc2=size=%1:rate=1").arg(pictureSize), "-frames:v", "4", "-q:v",
                              "5", dir + "/big%d.jpg"})
        || !bench::runFfmpeg({"-y", "-v", "error", "-f", "lavfi", "-i",
                              QString("color=c=0x3060a0:size=%1:rate=1").arg(pictureSize), "-frames:v", "1",
                              "-q:v", "10", slides + "/slide000.jpg"})) {
        std::fprintf(stderr, "fixture failed\n");
        return 1;
    }
    // Plain pictures compress to little; encoding a hundred would take
    // minutes, so one is copied.
    for (int i = 1; i < kSlides; ++i)
        QFile::copy(slides + "/slide000.jpg", QString("%1/slide%2.jpg").arg(slides).arg(i, 3, 10, QChar('0')));
    QStringList bigPictures;
    for (int i = 1; i <= 4; ++i)
        bigPictures << QString("%1/big%2.jpg").arg(dir).arg(i);
    QStringList arrangements;
    for (const int rows : {100, 1000}) {
        arrangements << QString("%1/arrangement_%2.json").arg(dir).arg(rows);
        if (!writeFile(arrangements.last(), serializeArrangement(bench::arrangementOf(rows, smallVideo)))) {
            std::fprintf(stderr, "fixture failed\n");
            return 1;
        }
    }

    bench::ShowOutput output;
    output.recordPath = dir + "/show.mp4";
    output.udpPorts = {testsupport::freeUdpPort()};
    bench::seedOutputSettings(output);

    auto* window = new MainWindow;
    MainWindowTestAccess access(*window);
    window->resize(1600, 900);
    window->show();
    bench::loadLoopingChannels(access, clips);
    bench::switchProgramTo(access, 0);
    bench::addSceneTextsAndStrokes(access);
    bench::processEventsFor(2000);
    std::printf("the window: %dx%d\n", window->width(), window->height());
    if (!bench::startShow(access)) {
        std::fprintf(stderr, "output did not start\n");
        return 1;
    }
    const QString recording = access.activeRecordingPath();
    ActionRunner actions(access);
    bench::processEventsFor(3000);
    actions.run("none", [] { processEventsFor(2000); });

    // Dialogs, each opened as the operator opens it and closed from a timer.
    actions.run("open and close source chooser", [&] {
        closeNextDialog();
        click(buttonOf(access.channelPanels()[1], {QStringLiteral("📂")}));
    });
    actions.run("open and close text effects", [&] {
        closeNextDialog();
        TextEffectDialog dialog(access.textPanel());
        dialog.exec();
    });
    actions.run("open and close network proxy", [&] {
        closeNextDialog();
        access.networkProxyAction()->trigger();
    });
    // Stored Auto: the dialog starts detecting as it opens, and the probes
    // go on after it closes, within the action's window.
    actions.run("open and close network proxy, detecting", [&] {
        const NetworkProxySettings::Mode stored = NetworkProxySettings::mode();
        NetworkProxySettings::setMode(NetworkProxySettings::Auto);
        closeNextDialog();
        access.networkProxyAction()->trigger();
        NetworkProxySettings::setMode(stored);
    });
    actions.run("open and close About", [&] {
        closeNextDialog();
        access.aboutAction()->trigger();
    });
    actions.run("open and close file dialog", [&] {
        closeNextDialog();
        access.saveDrawingButton()->click();
    });
    actions.run("open and close colour dialog", [&] {
        closeNextDialog();
        click(buttonOf(access.drawingToolBar(), {QStringLiteral("🎨")}));
    });
    actions.run("open and close arrangement editor", [&] {
        access.programSchedulingAction()->trigger();
        processEventsFor(kDialogShownMs);
        access.programArrangementWindow()->close();
    });
    actions.run("open and close arrangement editor again", [&] {
        access.programSchedulingAction()->trigger();
        processEventsFor(kDialogShownMs);
        access.programArrangementWindow()->close();
    });

    // Arrangement imports through the editor's import command, and clearing
    // the lists as its buttons do once confirmed. The file is read off the
    // GUI thread and its rows come on a later turn, inside the action's
    // window.
    ProgramArrangementWindow* editor = access.programArrangementWindow();
    const auto importAndClear = [&](const char* importName, const char* clearName, const QString& file, int rows) {
        actions.run(importName, [&] {
            chooseInNextFileDialog(file);
            editor->onImportJson();
        });
        // The summary counts both lists, made rows and rows still to make.
        const ProgramArrangementWindowTestAccess editorAccess(*editor);
        if (editorAccess.importPending() || editorAccess.summaryLabel()->text().count(QString::number(rows)) != 2)
            std::fprintf(stderr, "%s: the file was not in the editor by the end of the action's window\n", importName);
        actions.run(clearName, [&] {
            editor->clearSceneRows();
            editor->clearOverlayRows();
        });
    };
    importAndClear("import 100 clips per list", "clear 100 clips per list", arrangements[0], 100);
    importAndClear("import 1000 clips per list", "clear 1000 clips per list", arrangements[1], 1000);
    access.programSchedulingAction()->trigger();
    processEventsFor(kDialogShownMs);
    importAndClear("import 1000 clips per list, editor shown", "clear 1000 clips per list, editor shown",
                   arrangements[1], 1000);
    editor->close();

    const bool startedChinese = access.uiLanguage() != 0;
    actions.run(startedChinese ? "switch language to English" : "switch language to Chinese", [&] {
        (startedChinese ? access.englishAction() : access.chineseAction())->trigger();
    });
    actions.run(startedChinese ? "switch language to Chinese" : "switch language to English", [&] {
        (startedChinese ? access.chineseAction() : access.englishAction())->trigger();
    });

    // Channel 4's file out and in again.
    VideoInputPanel* lastChannel = access.channelPanels()[3];
    actions.run("unload channel file", [&] { click(buttonOf(lastChannel, {QStringLiteral("■")})); });
    actions.run("load channel file", [&] { lastChannel->setSource(clips[3]); });

    // Overlays, added to the editor and applied as its Apply All does.
    MediaOverlayWidget* overlays = access.mediaOverlayPanel();
    QPushButton* applyAll = overlays->findChild<QPushButton*>(QStringLiteral("applyAllButton"));
    actions.run("add four 6000x4000 image overlays", [&] {
        for (int i = 0; i < 4; ++i)
            overlays->addImageOverlay(bigPictures[i], QPointF(20 + 130 * i, 200));
        click(applyAll);
    });
    actions.run("add four video overlays", [&] {
        for (int i = 0; i < 4; ++i)
            overlays->addVideoOverlay(smallVideo, QPointF(20 + 150 * i, 10));
        click(applyAll);
    });
    actions.run("drag an overlay across the editor", [&] {
        auto* view = overlays->findChild<QGraphicsView*>();
        ImageOverlayWidget* image = nullptr;
        for (QGraphicsItem* item : view->scene()->items())
            image = image ? image : qgraphicsitem_cast<ImageOverlayWidget*>(item);
        if (view && image)
            dragAcross(view, image);
    });

    actions.run("float a panel", [&] {
        click(buttonOf(access.videoOverlayGroup(), {QStringLiteral("⧈")}));
    });
    actions.run("dock the panel", [&] { access.videoOverlayDock()->setFloating(false); });
    actions.run("resize the main window", [&] {
        window->resize(1280, 720);
        processEventsFor(200);
        window->resize(1600, 900);
    });

    ImagePlaybackPanel* slideshow = access.imagePlaybackPanel();
    // The slideshow takes the program from channel 1, and its sound with
    // it: from here on a silence is no cut.
    actions.run(
        "start a slideshow of 100 6000x4000 pictures",
        [&] {
            chooseInNextFileDialog(slides);
            click(buttonOf(slideshow, {QStringLiteral("Select image folder"), QStringLiteral("选择图片目录")}));
            // The folder dialog runs its own loop; the list is filled when it returns.
            click(buttonOf(slideshow, {QStringLiteral("Play"), QStringLiteral("播放图片")}));
        },
        false);
    actions.run(
        "stop the slideshow", [&] { click(buttonOf(slideshow, {QStringLiteral("Stop"), QStringLiteral("停止播放")})); },
        false);

    actions.run(
        "stop and start the output",
        [&] {
            bench::stopShow(access, 30000);
            if (!bench::startShow(access))
                std::fprintf(stderr, "output did not start again\n");
        },
        false);

    bench::stopShow(access, 30000);
    delete window;
    actions.printAll(recording);
    std::printf("the machine over the whole run: %s\n",
                qPrintable(bench::machineStopsSince(0)));
    return 0;
}
