// GUI-thread cost of one channel picture in a channel strip for 640x360 and
// 1920x1080 frames into a 480x270 thumbnail: the GUI thread's CPU time from
// handing the picture over until its thumbnail is shown (the time label, the
// hand-over and showing the result; the strip's thumbnailer makes the copy
// and draws the thumbnail), and the time until it is shown, beside a memcpy
// of the same frame, and the share of a 60 fps frame interval (16.7 ms) that
// four strips take of the GUI thread.

#include "engine/framepool.h"
#include "ui/common/uitheme.h"
#include "ui/thumbnaillabel.h"
#include "ui/videoinputpanel.h"

#include <QApplication>
#include <QLabel>
#include <QStackedWidget>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;

double usSince(SteadyClock::time_point t0, int n)
{
    return std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count() / n;
}

double threadCpuUs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

FrameTokenPtr gradientFrame(FramePool& pool, int w, int h)
{
    FrameTokenPtr t = pool.acquire();
    t->width = w;
    t->height = h;
    t->bytesPerLine = w * 4;
    t->data.resize(qsizetype(w) * h * 4);
    uchar* p = reinterpret_cast<uchar*>(t->data.data());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uchar* px = p + qsizetype(y) * t->bytesPerLine + x * 4;
            px[0] = uchar(x);
            px[1] = uchar(y);
            px[2] = uchar(x + y);
            px[3] = 255;
        }
    }
    return t;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    initQuorbelResources();

    VideoInputPanel panel(0);
    auto* frame = panel.findChild<QStackedWidget*>(QStringLiteral("channelVideoFrame"));
    auto* label = static_cast<ThumbnailLabel*>(frame->currentWidget());
    label->resize(480, 270);
    // Hands the picture over and waits, without spinning, until its
    // thumbnail is shown.
    const auto showOne = [&panel, label](const FrameTokenPtr& token, qint64 positionMs) {
        const qint64 before = label->picture().cacheKey();
        panel.onChannelFrame(token, positionMs);
        while (label->picture().cacheKey() == before)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    };

    constexpr double kFrameIntervalUs = 1e6 / 60.0;
    constexpr int kIterations = 300;
    std::printf("%-10s %14s %14s %14s %8s %22s\n", "frame", "GUI us/frame", "shown after us", "memcpy us", "ratio",
                "4 strips of 16.7 ms");
    for (const auto& [w, h] : {std::pair{640, 360}, std::pair{1920, 1080}}) {
        FramePool pool(2, w, h);
        const FrameTokenPtr token = gradientFrame(pool, w, h);
        for (int i = 0; i < 20; ++i)
            showOne(token, i);
        auto t0 = SteadyClock::now();
        const double cpu0 = threadCpuUs();
        for (int i = 0; i < kIterations; ++i)
            showOne(token, i * 16);
        const double stripUs = (threadCpuUs() - cpu0) / kIterations;
        const double shownUs = usSince(t0, kIterations);

        std::vector<char> copy(size_t(token->data.size()));
        t0 = SteadyClock::now();
        for (int i = 0; i < kIterations; ++i) {
            std::memcpy(copy.data(), token->data.constData(), copy.size());
            asm volatile("" : : "r"(copy.data()) : "memory");
        }
        const double memcpyUs = usSince(t0, kIterations);

        std::printf("%4dx%-5d %14.1f %14.1f %14.1f %8.2f %21.1f%%\n", w, h, stripUs, shownUs, memcpyUs, stripUs / memcpyUs,
                    100.0 * 4 * stripUs / kFrameIntervalUs);
    }
    return 0;
}
