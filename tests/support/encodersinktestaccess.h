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
    static bool flvDestination(const FfmpegEncoderSink& s) { return s.flvDestination; }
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
    static std::int64_t mediaNs(const FfmpegEncoderSink& s) { return s.mediaClock.mediaNs(); }
    static void setMediaClockNs(FfmpegEncoderSink& s, std::int64_t ns)
    {
        s.mediaClock.mediaTimeNs = ns;
        s.mediaClock.wallNs = ns;
    }
    // The media clock as if the run had begun at startNs and its last
    // picture had taken slot `lastSlot` on time; the encoder is open (after
    // the probe).
    static void placeMediaClock(FfmpegEncoderSink& s, OutputRate rate, std::int64_t startNs, std::int64_t lastSlot)
    {
        MediaClock& c = s.mediaClock;
        c.hasStarted = true;
        c.wallNs = rate.slotNs(0, lastSlot);
        c.lastNs = startNs + c.wallNs;
        c.mediaTimeNs = c.wallNs;
        c.hasLastSlot = true;
        c.lastSlot = lastSlot;
        c.lastPicturePts = rate.slotStamp(lastSlot, s.videoCodec->time_base.num, s.videoCodec->time_base.den);
    }
    // The stamp the last picture was handed to the encoder with.
    static std::int64_t lastPts(const FfmpegEncoderSink& s) { return s.mediaClock.lastPts(); }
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
