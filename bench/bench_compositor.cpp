// Cost of composing a full overlay scene (10 texts with background, shadow
// and outline, 2 of them scrolling; 4 images; 4 videos; 50 strokes) onto a
// program frame, on the CPU path and the OpenGL read-back path, beside
//   (a) a memcpy of the same frame, and
//   (b) the same scene as an ffmpeg filter graph (overlay + drawtext with
//       border, shadow and box, the strokes as one PNG) over a base of the
//       same size, timed per frame by the difference of a long and a short run.
// Also the cost of a pass-through (nothing visible).
//
// The OpenGL path needs a display: run under
//   xvfb-run -a -s "-screen 0 1920x1080x24" env QT_QPA_PLATFORM=xcb build/bench/bench_compositor
// Without one it is reported as unavailable. Optional argument: largest
// height to run (1080, 2160 or 4320; default 4320).

#include "bench/benchscene.h"
#include "engine/framepool.h"
#include "engine/overlaymanager.h"
#include "engine/vulkancompositor.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using BenchClock = std::chrono::steady_clock;

using namespace bench;

struct Scene {
    QStringList imagePaths;
    QStringList videoPaths; // one frame each, at the box size, for ffmpeg
    QString doodlePath;
};

// Fills the model for one canvas: images with ids and z-order from 0, videos with ids from 100
// (apart from the image ids while there are fewer than 100 images), then the texts and strokes. It
// then pumps events until every image overlay reports a non-null picture, giving up after 20 s and
// returning anyway, so a late image would simply be missing from the timed frames.
void buildModel(OverlayManager& om, QSize size, const Scene& scene)
{
    om.setCanvasSize(size);
    for (int i = 0; i < kImages; ++i) {
        MediaOverlayData m;
        m.id = i;
        m.kind = MediaOverlayData::kImage;
        m.path = scene.imagePaths.at(i);
        m.rect = imageBox(i);
        m.zIndex = i;
        om.setMediaOverlay(m);
    }
    for (int i = 0; i < kVideos; ++i) {
        MediaOverlayData m;
        m.id = 100 + i;
        m.kind = MediaOverlayData::kVideo;
        m.path = "video.mp4";
        m.rect = videoBox(i);
        om.setMediaOverlay(m);
        // The video overlay's picture comes straight from the same PNG ffmpeg reads, converted to
        // RGBA8888 to match the frame format.
        om.setVideoOverlayFrame(m.id, QImage(scene.videoPaths.at(i)).convertToFormat(QImage::Format_RGBA8888));
    }
    for (int i = 0; i < kTexts; ++i)
        om.setTextOverlay(sceneText(i));
    om.setDoodleStrokes(makeStrokes());
    QElapsedTimer wait;
    wait.start();
    auto loaded = [&om] {
        for (int i = 0; i < kImages; ++i)
            if (om.imageOverlayImage(i).isNull())
                return false;
        return true;
    };
    while (!loaded() && wait.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Acquires a pool frame with packed RGBA rows (bytesPerLine is width times 4, no padding) and
// paints it through a QImage that wraps the token's own buffer. For example, 1920x1080 gives
// 8,294,400 bytes.
FrameTokenPtr makeBase(FramePool& pool, QSize size)
{
    FrameTokenPtr t = pool.acquire();
    t->width = size.width();
    t->height = size.height();
    t->bytesPerLine = size.width() * 4;
    t->data.resize(qsizetype(t->bytesPerLine) * size.height());
    QImage view(reinterpret_cast<uchar*>(t->data.data()), size.width(), size.height(), t->bytesPerLine,
                QImage::Format_RGBA8888);
    view.fill(QColor(0x33, 0x66, 0x99));
    return t;
}

// The three untimed compositions keep one-time setup out of the mean. The result is the mean
// milliseconds per composed frame. usedGpu ends true only if every timed frame reported the GPU
// path, so a single fallback marks the whole run as CPU.
double composeMs(VulkanCompositor& compositor, OverlayManager& om, const FrameTokenPtr& base, int frames,
                 bool* usedGpu = nullptr)
{
    for (int i = 0; i < 3; ++i) // warm caches, glyphs, textures
        compositor.compose(base, &om);
    const auto t0 = BenchClock::now();
    bool gpu = true;
    for (int i = 0; i < frames; ++i) {
        FrameTokenPtr out = compositor.compose(base, &om);
        gpu = gpu && compositor.lastFrameUsedGpu();
    }
    if (usedGpu)
        *usedGpu = gpu;
    return std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count() / frames;
}

// Both buffers are filled with different bytes and copied once before timing, so their pages are
// already touched when the clock starts.
double memcpyMs(QSize size, int frames)
{
    const size_t bytes = size_t(size.width()) * size.height() * 4;
    std::vector<char> a(bytes, 1), b(bytes, 2);
    std::memcpy(b.data(), a.data(), bytes);
    const auto t0 = BenchClock::now();
    for (int i = 0; i < frames; ++i) {
        // Changing one byte per pass, at i modulo the frame size, means the source differs between
        // the timed copies.
        a[size_t(i) % bytes] = char(i);
        std::memcpy(b.data(), a.data(), bytes);
    }
    const double ms = std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count() / frames;
    volatile char sink = b[bytes / 2]; // keeps the copies from being optimised away
    (void)sink;
    return ms;
}

// Builds one filter graph string: a colour source as the base, then each picture scaled to fit its
// box and looped as a single frame at 30 fps. Each picture is overlaid onto the previous result,
// with labels running b0, b1, and so on. Then come the text chain and the full-canvas doodle PNG,
// ending in [out]. *inputs receives the number of picture overlays.
QString ffmpegGraph(QSize size, const Scene& scene, int* inputs)
{
    const int W = size.width(), H = size.height();
    QStringList chains;
    chains << QString("color=c=0x336699:s=%1x%2:r=30,format=rgba[b0]").arg(W).arg(H);
    int n = 0;
    QString last = "b0";
    auto overlayPicture = [&](const QString& path, QRectF box) {
        // Boxes are fractions of the canvas. For example, a box of (0.1, 0.2, 0.25, 0.25) at
        // 1920x1080 gives x 192, y 216 and 480x270 pixels.
        const QRect px = QRectF(box.x() * W, box.y() * H, box.width() * W, box.height() * H).toRect();
        const QString in = QString("i%1").arg(n), out = QString("b%1").arg(n + 1);
        chains << QString("movie='%1',scale=%2:%3:force_original_aspect_ratio=decrease,format=rgba,"
                          "loop=loop=-1:size=1,setpts=N/30/TB[%4]")
                      .arg(path).arg(px.width()).arg(px.height()).arg(in);
        // force_original_aspect_ratio=decrease can leave the picture smaller than its box in one
        // dimension, so the offsets centre it in the box.
        chains << QString("[%1][%2]overlay=x=%3+(%4-overlay_w)/2:y=%5+(%6-overlay_h)/2:format=rgb[%7]")
                      .arg(last, in).arg(px.x()).arg(px.width()).arg(px.y()).arg(px.height()).arg(out);
        last = out;
        ++n;
    };
    for (int i = 0; i < kImages; ++i)
        overlayPicture(scene.imagePaths.at(i), imageBox(i));
    for (int i = 0; i < kVideos; ++i)
        overlayPicture(scene.videoPaths.at(i), videoBox(i));
    chains << QString("[%1]%2[t]").arg(last, drawtextChain(size));
    chains << QString("movie='%1',format=rgba,loop=loop=-1:size=1,setpts=N/30/TB[d]").arg(scene.doodlePath);
    chains << QString("[t][d]overlay=format=rgb[out]");
    *inputs = n;
    return chains.join(';');
}

// Wall time of ffmpeg running the graph for `frames` frames, in ms; -1 on failure.
double ffmpegRunMs(const QString& graph, int frames, bool singleThread)
{
    QStringList args{"-hide_banner", "-loglevel", "error", "-nostdin"};
    if (singleThread)
        args << "-filter_complex_threads" << "1" << "-filter_threads" << "1";
    args << "-filter_complex" << graph << "-map" << "[out]" << "-frames:v" << QString::number(frames) << "-f"
         << "null" << "-";
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer t;
    t.start();
    p.start("ffmpeg", args);
    // ffmpeg gets at most 10 minutes. A timeout or a non-zero exit prints the merged output and
    // returns -1.
    if (!p.waitForFinished(600000) || p.exitCode() != 0) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", p.readAll().constData());
        return -1;
    }
    return double(t.nsecsElapsed()) / 1e6;
}

// Subtracting a 5-frame run removes process start, graph parsing and file loading. For example,
// 400 ms for 5 frames and 1600 ms for 125 frames gives (1600 - 400) / 120 = 10 ms per frame.
double ffmpegPerFrameMs(const QString& graph, int frames, bool singleThread)
{
    const int shortRun = 5;
    const double a = ffmpegRunMs(graph, shortRun, singleThread);
    const double b = ffmpegRunMs(graph, shortRun + frames, singleThread);
    if (a < 0 || b < 0)
        return -1;
    return (b - a) / frames;
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    // A non-numeric argument reads as 0, and then no size runs at all.
    const int maxHeight = argc > 1 ? QString(argv[1]).toInt() : 4320;
    QTemporaryDir dir;
    std::printf("font for Arial: %s\n", qPrintable(QFontInfo(QFont("Arial")).family()));

    // The sizes rise in height, so the break stops at the first one above maxHeight.
    const QList<QSize> sizes{{1920, 1080}, {3840, 2160}, {7680, 4320}};
    for (const QSize size : sizes) {
        if (size.height() > maxHeight)
            break;
        const bool big = size.height() > 2160;
        // Larger frames get fewer timed frames: 120 at 1080, 40 at 2160 and 12 at 4320.
        const int frames = size.height() <= 1080 ? 120 : big ? 12 : 40;

        // Pictures at the size this canvas loads them; the same files feed ffmpeg.
        Scene scene;
        for (int i = 0; i < kImages; ++i) {
            // File names carry the height, so each size writes its own pictures.
            const QString path = dir.filePath(QString("image%1_%2.png").arg(i).arg(size.height()));
            // Images are half the canvas in each dimension.
            patternImage(QSize(size.width() / 2, size.height() / 2), i).save(path);
            scene.imagePaths << path;
        }
        for (int i = 0; i < kVideos; ++i) {
            const QRectF b = videoBox(i);
            const QString path = dir.filePath(QString("video%1_%2.png").arg(i).arg(size.height()));
            // Video pictures are made at their box's pixel size, rounded.
            patternImage(QSize(qRound(b.width() * size.width()), qRound(b.height() * size.height())), 10 + i)
                .save(path);
            scene.videoPaths << path;
        }

        FramePool pool(18, size.width(), size.height());
        pool.setFrameSize(size.width(), size.height());
        VulkanCompositor compositor(&pool);
        OverlayManager om;
        buildModel(om, size, scene);
        // The doodle is rendered by the model after it is built, so ffmpeg overlays the same
        // strokes as one canvas-sized PNG.
        scene.doodlePath = dir.filePath(QString("doodle_%1.png").arg(size.height()));
        om.renderDoodle(size).save(scene.doodlePath);

        const FrameTokenPtr base = makeBase(pool, size);
        // An empty manager times the pass-through case. Its cost is small enough that 100,000
        // passes are averaged in nanoseconds.
        OverlayManager empty;
        const auto p0 = BenchClock::now();
        const int passes = 100000;
        for (int i = 0; i < passes; ++i)
            compositor.compose(base, &empty);
        const double passNs = std::chrono::duration<double, std::nano>(BenchClock::now() - p0).count() / passes;

        // With the variable unset, the first measurement takes the CPU path. It is set to 1 only
        // while timing the OpenGL path, and only when the compositor is GPU-ready. It is unset
        // again afterwards, so the next size starts on the CPU path.
        qunsetenv(VulkanCompositor::kGlEnvironmentVariable);
        const double cpuMs = composeMs(compositor, om, base, frames);
        double glMs = -1;
        bool glUsed = false;
        if (compositor.gpuReady()) {
            qputenv(VulkanCompositor::kGlEnvironmentVariable, "1");
            glMs = composeMs(compositor, om, base, frames, &glUsed);
            qunsetenv(VulkanCompositor::kGlEnvironmentVariable);
        }
        // The copy loop runs four times as many passes as the compose loop.
        const double copyMs = memcpyMs(size, frames * 4);
        int inputs = 0;
        const QString graph = ffmpegGraph(size, scene, &inputs);
        // ffmpeg is timed twice, once pinned to single filter threads and once with its default
        // threading.
        const double ffOneMs = ffmpegPerFrameMs(graph, frames, true);
        const double ffMs = ffmpegPerFrameMs(graph, frames, false);

        std::printf("\n%dx%d, %d frames\n", size.width(), size.height(), frames);
        std::printf("  memcpy of one frame          %8.3f ms\n", copyMs);
        std::printf("  ffmpeg graph, 1 thread       %8.3f ms/frame\n", ffOneMs);
        std::printf("  ffmpeg graph, default threads%8.3f ms/frame\n", ffMs);
        std::printf("  compose, CPU path            %8.3f ms/frame  = %5.2fx memcpy, %5.2fx ffmpeg(1 thread), "
                    "%5.2fx ffmpeg(default)\n",
                    cpuMs, cpuMs / copyMs, cpuMs / ffOneMs, cpuMs / ffMs);
        // The OpenGL figure is printed only when it was measured and every timed frame actually
        // used the GPU.
        if (glMs >= 0 && glUsed)
            std::printf("  compose, OpenGL read-back    %8.3f ms/frame  = %5.2fx memcpy, %5.2fx ffmpeg(1 thread), "
                        "%5.2fx ffmpeg(default)\n",
                        glMs, glMs / copyMs, glMs / ffOneMs, glMs / ffMs);
        else
            std::printf("  compose, OpenGL read-back    unavailable (no display or context)\n");
        // Dividing the nanoseconds by 1e6 turns them into milliseconds for the ratio against the
        // copy.
        std::printf("  pass-through (nothing shown) %8.1f ns/frame  = %7.5fx memcpy\n", passNs,
                    passNs / 1e6 / copyMs);
    }
    return 0;
}
