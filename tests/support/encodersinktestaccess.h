#pragma once

// The one friend the encoder sink (and its media clock) grants the tests and
// benchmarks: reads of its settings and encoders, and the encode thread's
// private steps driven one at a time. Calls run on the caller's thread, so a
// test uses them only while no encode thread drives the same sink.

#include "output/ffmpegencodersink.h"
#include "output/muxtarget.h"
#include "output/recordingfile.h"
#include "output/recordingwriter.h"
#include "output/streampublisher.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

struct EncoderSinkTestAccess {
    // Settings as the sink keeps them.
    static QList<int> encodingParams(const FfmpegEncoderSink& s)
    {
        const EncoderOptions& o = s.encoderOptions;
        return {o.videoBitrateKbps, o.keyframeIntervalSeconds, o.encoderMode, o.qualityPreset};
    }
    static QList<qint64> sizeAndSegments(const FfmpegEncoderSink& s)
    {
        return {s.outputWidth, s.outputHeight, s.segmentOptions.durationMs, s.segmentOptions.sizeBytes};
    }
    static bool live(const FfmpegEncoderSink& s) { return s.live; }
    static QString segmentFileName(const FfmpegEncoderSink& s, int index)
    {
        return RecordingFile::segmentFileName(s.recordPath, s.segmentOptions, index);
    }

    // The opened video encoder; null before the probe or the first frame.
    static AVCodecContext* videoCodec(const FfmpegEncoderSink& s) { return s.videoCodec.get(); }
    static AVRational videoTimeBase(const FfmpegEncoderSink& s) { return s.videoCodec->time_base; }
    static bool keyframeRequested(const FfmpegEncoderSink& s) { return s.keyframeRequested.load(); }

    // The encode thread's steps.
    static bool ensureOpen(FfmpegEncoderSink& s, int width, int height) { return s.ensureOpen(width, height); }
    static bool convert(FfmpegEncoderSink& s, const FrameToken& token) { return s.convertFrame(token); }
    // The picture is on its way to the recording's file once this returns,
    // and what the writer found about it (a segment due) reached the sink.
    static void routeVideo(FfmpegEncoderSink& s, AVPacket* packet)
    {
        s.routePacket(packet, s.videoCodec.get(), true);
        if (s.recordingWriter) {
            s.recordingWriter->waitUntilWritten();
            s.takeRecordingReports();
        }
    }
    // Opens target as a container for the sink's encoded streams.
    static bool openMux(const FfmpegEncoderSink& s, MuxTarget& target, const QString& path)
    {
        return target.open(path.toUtf8(), {}, s.muxStreams(), {});
    }
    // The program sound taken so far (pulled or made up), in sample frames.
    static std::int64_t audioFramesTaken(const FfmpegEncoderSink& s) { return s.audioFramesTaken(); }
    static std::int64_t mediaMs(const FfmpegEncoderSink& s) { return s.mediaClock.mediaMs(); }
    static void setMediaClockMs(FfmpegEncoderSink& s, std::int64_t ms)
    {
        s.mediaClock.mediaTimeMs = ms;
        s.mediaClock.wallMs = ms;
    }
    // The run's stream destinations (encode thread).
    static const std::vector<std::unique_ptr<StreamPublisher>>& publishers(const FfmpegEncoderSink& s)
    {
        return s.publishers;
    }
    // Runs on the encode thread in close, after the drain and just before
    // the recording's trailer.
    static void setBeforeTrailerHook(FfmpegEncoderSink& s, std::function<void()> hook)
    {
        s.beforeTrailerHook = std::move(hook);
    }
};
