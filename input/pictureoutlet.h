#pragma once

#include "avglue/avptr.h"
#include "base/clock.h"
#include "engine/frametoken.h"

#include <QSize>
#include <QtGlobal>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

extern "C" {
#include <libavformat/avformat.h>
}

class BandWorkers;
class FramePool;

// Where a decoder's pictures leave it: each decoded or captured picture
// converted into a pooled RGBA8888 token of the requested size, stamped with
// its source time, its due time on the decoder's clock and the source
// generation, and handed to the frame callback; the source's picture size
// is published on the way.
//
// Threads: the GUI thread sets the clock, the callback and the reports
// before the first source, and the requested size at any time; the control
// thread resets the source's size; the worker threads (decode, conversion
// helpers inside a conversion) convert and hand out. Shared fields are
// atomics, one 64-bit word per size so a pair is always read consistently.
class PictureOutlet {
public:
    // What one source converts its decoded pictures with, kept between its
    // pictures. Decode thread.
    struct Conversion {
        const AVStream* stream = nullptr; // owned by the input; null for none
        av::FramePtr software{av_frame_alloc()}; // a picture in a device's memory, copied
        av::SwsPtr scaler;                       // cached between pictures
        // Helpers that take bands of a picture's conversion; null converts
        // on the calling thread alone.
        std::unique_ptr<BandWorkers> bands;
        Conversion();
        ~Conversion();
        Conversion(const Conversion&) = delete;
        Conversion& operator=(const Conversion&) = delete;
    };

    // generation: the decoder's, stamped on every picture; shownMs: told
    // the media time of each picture handed out. Both outlive the outlet.
    PictureOutlet(FramePool* pool, const std::atomic<std::uint64_t>& generation, std::atomic<qint64>& shownMs);

    // GUI thread, before the first source; the clock outlives the outlet.
    void setClock(const Clock& time) { clock = &time; }
    void setFrameCallback(std::function<void(FrameTokenPtr)>&& callback) { frameCallback = std::move(callback); }
    // Called on a worker thread when the source's picture size changes.
    void setSourceInfoReport(std::function<void(int, int, int, int)>&& report) { sourceInfo = std::move(report); }

    FramePool* framePool() const { return pool; }
    void setOutputSize(int width, int height);
    QSize effectiveOutputSize() const;
    QSize codedSourceSize() const;
    QSize displaySourceSize() const;
    // Control thread, while no worker runs: a new source's size is unknown.
    void forgetSourceSize();

    // The conversion alone: the picture ready to hand out, null when none
    // could be made. dueNs: its due time on the clock (0: now, as it is
    // taken up). standsFor: the pictureId of the picture this one hands out
    // again.
    FrameTokenPtr convert(AVFrame* frame, Conversion& with, QSize target, bool blockingAcquire,
                          std::int64_t dueNs = 0, std::uint64_t standsFor = 0);
    // Converts and hands out; returns the pictureId handed out, 0 for none.
    std::uint64_t convertAndDeliver(AVFrame* frame, Conversion& with, QSize target, bool blockingAcquire,
                                    std::int64_t dueNs = 0, std::uint64_t standsFor = 0);
    // Scales a packed BGRA picture into the target as an RGBA token with
    // black bars, stamped ptsUs; silent when the picture or the pool cannot
    // be used.
    void deliverCaptured(const std::uint8_t* bgra, int width, int height, int stride, av::SwsPtr& scaler,
                         QSize target, std::int64_t ptsUs);
    // Hands a converted picture out (a null one too: the callback hears it).
    void deliver(FrameTokenPtr&& frame);

    // A picture came from the source, shown or not: the signal watch's
    // measure (µs of the clock; 0 before one).
    void pictureCame() { lastPictureUs = clock->nowUs(); }
    std::int64_t lastPictureCameUs() const { return lastPictureUs.load(); }

private:
    void updateSourceInfo(int codedWidth, int codedHeight, int displayWidth, int displayHeight);

    FramePool* const pool; // not owned; outlives the outlet
    const Clock* clock = &Clock::steady(); // not owned; set before the first source
    const std::atomic<std::uint64_t>& generation;
    std::atomic<qint64>& shownMs;
    // Set once before the first source; called on the workers.
    std::function<void(FrameTokenPtr)> frameCallback;
    std::function<void(int, int, int, int)> sourceInfo;

    // Written by the GUI thread, read by the workers.
    std::atomic<std::uint64_t> requestedSize{0};
    // Published by the worker threads, reset by the control thread.
    std::atomic<std::uint64_t> codedSize{0};
    std::atomic<std::uint64_t> displaySize{0};
    // Written by the worker threads, read by the signal watch.
    std::atomic<std::int64_t> lastPictureUs{0};
};
