#pragma once

// What the benchmarks that run a show through the real main window share:
// the output settings they seed before the window reads them, start and stop
// as the operator's buttons do them, the program switched by the program
// director, the ffmpeg and ffprobe CLI, and the process's resident memory.
// They reach the window's panels through the tests' one MainWindowTestAccess.

#include "base/settingsstore.h"
#include "bench/benchmemory.h"
#include "bench/benchscene.h"
#include "show/framepipeline.h"
#include "engine/overlaymanager.h"
#include "show/programdirector.h"
#include "output/outputrouter.h"
#include "support/framepipelinetestaccess.h"
#include "support/machinestallwatch.h"
#include "support/mainwindowtestaccess.h"
#include "support/outputsettingswidgettestaccess.h"
#include "ui/mediaoverlaywidget.h"
#include "ui/outputsettingswidget.h"
#include "ui/videoinputpanel.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QSettings>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <cstdint>

namespace bench {

// Offscreen on an operator's full HD screen, with settings and logs in home
// (a private folder the caller keeps for the run), so a show never touches
// the user's own. Qt's offscreen screen is 800x800 unless told otherwise:
// the window, which opens maximized, would be squeezed below what its
// panels need, and they would overlap and repaint one another with every
// preview picture.
inline void usePrivateHome(const QTemporaryDir& home)
{
    const QString screen = home.path() + "/screen.json";
    QFile config(screen);
    if (config.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        config.write(R"({"screens": [{"name": "operator", "x": 0, "y": 0, "width": 1920, "height": 1080,
                         "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
        config.close();
        qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screen).toUtf8());
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());
}

// The output panel's settings, as the window reads them at construction.
struct ShowOutput {
    QString recordPath;
    QSize resolution{1920, 1080};
    double fps = 30.0;
    int bitrateKbps = 7500;
    int qualityPreset = 1; // 0 performance, 1 balanced, 2 quality
    bool segments = false;
    QList<quint16> udpPorts; // loopback destinations nobody reads
    bool record = true;      // false: the streams alone
    QStringList rtmpUrls;    // RTMP destinations after the UDP ones
};

inline void seedOutputSettings(const ShowOutput& o)
{
    QSettings s(settingsstore::kOrganisation, settingsstore::kApplication);
    s.setValue("output/fileEnabled", o.record);
    s.setValue("output/filePath", o.recordPath);
    s.setValue("output/segmentEnabled", o.segments);
    s.setValue("output/resolution", o.resolution);
    s.setValue("output/fps", o.fps);
    s.setValue("output/encoderMode", 2); // software: the same encoder as the CLI reference
    s.setValue("output/qualityPreset", o.qualityPreset);
    s.setValue("output/bitrateKbps", o.bitrateKbps);
    for (int i = 0; i < o.udpPorts.size(); ++i) {
        s.setValue(QString("output/streams/%1/enabled").arg(i), true);
        s.setValue(QString("output/streams/%1/protocol").arg(i), "UDP");
        s.setValue(QString("output/streams/%1/url").arg(i), QString("udp://127.0.0.1:%1").arg(o.udpPorts[i]));
    }
    for (int i = 0; i < o.rtmpUrls.size(); ++i) {
        const int slot = int(o.udpPorts.size()) + i;
        s.setValue(QString("output/streams/%1/enabled").arg(slot), true);
        s.setValue(QString("output/streams/%1/protocol").arg(slot), "RTMP");
        s.setValue(QString("output/streams/%1/url").arg(slot), o.rtmpUrls[i]);
    }
    for (int slot = int(o.udpPorts.size() + o.rtmpUrls.size()); slot < 4; ++slot)
        s.setValue(QString("output/streams/%1/enabled").arg(slot), false);
    s.sync();
}

inline bool runFfmpeg(const QStringList& args, int timeoutMs = 600000, QByteArray* err = nullptr)
{
    QProcess p;
    p.start("ffmpeg", args);
    if (!p.waitForFinished(timeoutMs))
        return false;
    if (err)
        *err = p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

inline qint64 frameCount(const QString& path)
{
    QProcess p;
    p.start("ffprobe", {"-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                        "stream=nb_read_packets", "-of", "csv=p=0", path});
    p.waitForFinished(120000);
    // A stream with side data (a rotation) gets more fields after the count.
    return p.readAllStandardOutput().trimmed().split(',').value(0).trimmed().toLongLong();
}

inline double durationOf(const QString& path)
{
    QProcess p;
    p.start("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path});
    p.waitForFinished(60000);
    return p.readAllStandardOutput().trimmed().toDouble();
}

// A 20 s clip with a 440 Hz tone for a channel that loops it; grey takes the
// colour out, so one channel differs from the others at a glance.
inline bool makeChannelClip(const QString& path, QSize size, int fps, bool grey)
{
    return runFfmpeg({"-y", "-v", "error", "-f", "lavfi", "-i",
                      QString("testsrc2=size=%1x%2:rate=%3:duration=20,hue=s=%4")
                          .arg(size.width())
                          .arg(size.height())
                          .arg(fps)
                          .arg(grey ? 0 : 1),
                      "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=20", "-c:v", "libx264",
                      "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", QString::number(fps), "-c:a", "aac",
                      "-shortest", path});
}

// A small 320x180 video for the video overlays, long enough not to end
// during the run.
inline bool makeOverlayVideo(const QString& path, int seconds)
{
    return runFfmpeg({"-y", "-v", "error", "-f", "lavfi", "-i",
                      QString("testsrc=size=320x180:rate=30:duration=%1").arg(seconds), "-c:v", "libx264",
                      "-preset", "ultrafast", "-pix_fmt", "yuv420p", path});
}

// "the machine stood still 3 times for 40 ms, longest 20 ms" from fromNs
// (the stall watch's steady clock) to now.
inline QString machineStopsSince(std::int64_t fromNs)
{
    return testsupport::machineStallWatch().describe(fromNs, testsupport::MachineStallWatch::nowNs());
}

// Runs the event loop for ms, asleep while nothing is due as the
// application's own loop is: a loop of processEvents() calls would keep a
// core busy and count it in the CPU figures.
inline void processEventsFor(qint64 ms)
{
    QEventLoop loop;
    QTimer::singleShot(std::chrono::milliseconds(ms), &loop, &QEventLoop::quit);
    loop.exec();
}

// The channel takes the program from where it stands, as its strip's
// output button does.
inline void switchProgramTo(MainWindowTestAccess& access, int channel)
{
    access.programDirector()->switchProgramToChannel(channel, true);
}

// Each channel loops its clip, channel i the clip i.
inline void loadLoopingChannels(MainWindowTestAccess& access, const QStringList& clips)
{
    for (int i = 0; i < clips.size(); ++i) {
        access.channelPanels()[i]->setLoopEnabled(true);
        access.channelPanels()[i]->setSource(clips[i]);
    }
}

// The scene's texts and strokes on the program.
inline void addSceneTextsAndStrokes(MainWindowTestAccess& access)
{
    for (int i = 0; i < kTexts; ++i)
        access.overlayManager()->setTextOverlay(sceneText(i));
    access.overlayManager()->setDoodleStrokes(makeStrokes());
}

// Start as the panel's button does; false when the output did not start.
inline bool startShow(MainWindowTestAccess& access)
{
    emit access.outputSettings()->startOutputRequested();
    return access.framePipeline()->isOutputRunning();
}

// Stop as the panel's button does and wait until the files are closed.
inline bool stopShow(MainWindowTestAccess& access, qint64 timeoutMs)
{
    bool stopped = false;
    const QMetaObject::Connection c = QObject::connect(access.framePipeline(), &FramePipeline::programOutputStopped,
                                                       [&stopped] { stopped = true; });
    emit access.outputSettings()->stopOutputRequested();
    QElapsedTimer t;
    t.start();
    while (!stopped && t.elapsed() < timeoutMs)
        processEventsFor(50);
    QObject::disconnect(c);
    return stopped;
}

// The output router's misses so far: frames dropped by the queue bound,
// slots that repeated the last picture, pictures passed over for a newer one.
struct Misses {
    std::uint64_t dropped = 0;
    std::uint64_t repeated = 0;
    std::uint64_t passedOver = 0;

    Misses operator-(const Misses& earlier) const
    {
        return {dropped - earlier.dropped, repeated - earlier.repeated, passedOver - earlier.passedOver};
    }
    QString text() const
    {
        return QString("dropped %1, repeated %2, passed over %3").arg(dropped).arg(repeated).arg(passedOver);
    }
};

inline Misses misses(MainWindowTestAccess& access)
{
    const OutputRouter& router = FramePipelineTestAccess::router(*access.framePipeline());
    return {router.droppedFrames(), router.repeatedFrames(), router.passedOverFrames()};
}

} // namespace bench
