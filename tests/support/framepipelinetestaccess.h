#pragma once

// Reaches the frame pipeline's members the way only a test or a benchmark
// needs to.

#include "show/framepipeline.h"
#include "engine/framepool.h"
#include "input/ffmpegvideodecoder.h"
#include "output/outputrouter.h"

#include <QCoreApplication>
#include <QSize>

#include <chrono>

#include <cstdint>

struct FramePipelineTestAccess {
    static FFmpegVideoDecoder* channelDecoder(FramePipeline& p, int j) { return p.channelDecoders[j].get(); }
    static FFmpegVideoDecoder* overlayDecoder(FramePipeline& p, int k) { return p.overlayDecoders[k].get(); }
    static std::uint64_t expectedGeneration(FramePipeline& p, int j) { return p.expectedGeneration[j].load(); }
    static FrameTokenPtr latest(FramePipeline& p, int j) { return p.latestFrames[j].latest(); }
    static QSize displaySize(FramePipeline& p, int j) { return p.displaySizes[j]; }
    static FramePool& channelPool(FramePipeline& p) { return *p.channelPool; }
    static FramePool& overlayPool(FramePipeline& p) { return *p.overlayPool; }
    static qint64 imageCanvasKey(FramePipeline& p) { return p.composer->imageCanvasKey(); }
    static OutputRouter& router(FramePipeline& p) { return *p.router; }
    // Lets what the window asked of the compose thread so far be composed
    // and reach the window's signals.
    static bool settleProgram(FramePipeline& p)
    {
        QCoreApplication::processEvents();
        // The compose thread runs a round's commands before the picture that
        // came with them: the second wait ends after that picture too.
        const bool composed = p.composer->waitForCommands(std::chrono::seconds(5))
            && p.composer->waitForCommands(std::chrono::seconds(5));
        QCoreApplication::processEvents();
        return composed;
    }
    static std::uint64_t publishedFrames(FramePipeline& p) { return p.composer->publishedFrames(); }
};
