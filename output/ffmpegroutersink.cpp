/*
 * Adapts the real encoder sink to the router's interface: each call passes unchanged to one
 * FfmpegEncoderSink built in the constructor and owned by nobody else, so that sink's thread rules
 * hold for these calls too.
 */
#include "output/ffmpegroutersink.h"

#include "output/ffmpegencodersink.h"

FfmpegRouterSink::FfmpegRouterSink()
    : sink(std::make_unique<FfmpegEncoderSink>())
{
}

// Defined here, where FfmpegEncoderSink is a complete type, since the unique_ptr's deleter needs
// its full definition.
FfmpegRouterSink::~FfmpegRouterSink() = default;

bool FfmpegRouterSink::configure(const QString& recordPath, const std::vector<StreamTarget>& targets, double fps)
{
    return sink->configure(recordPath, targets, fps);
}

void FfmpegRouterSink::setOutputSize(int width, int height) { sink->setOutputSize(width, height); }

void FfmpegRouterSink::setEncoderOptions(const EncoderOptions& options) { sink->setEncoderOptions(options); }

void FfmpegRouterSink::setSegmentation(const SegmentOptions& options) { sink->setSegmentation(options); }

bool FfmpegRouterSink::probeEncoder(int width, int height) { return sink->probeEncoder(width, height); }

void FfmpegRouterSink::setRecordingFileList(std::shared_ptr<RecordingFileList> files)
{
    sink->setRecordingFileList(std::move(files));
}

void FfmpegRouterSink::setPictureTime(std::int64_t steadyNs) { sink->setPictureTime(steadyNs); }

void FfmpegRouterSink::setAudioPullCallback(AudioPull callback) { sink->setAudioPullCallback(std::move(callback)); }

void FfmpegRouterSink::setFatalErrorCallback(std::function<void()> callback)
{
    sink->setFatalErrorCallback(std::move(callback));
}

void FfmpegRouterSink::setStatusCallback(StatusCallback callback) { sink->setStatusCallback(std::move(callback)); }

void FfmpegRouterSink::setRecordingFailedCallback(std::function<void(const RecordingFailure&)> callback)
{
    sink->setRecordingFailedCallback(std::move(callback));
}

void FfmpegRouterSink::encodeFrame(FrameTokenPtr& frame, const std::int16_t* audio, int audioFrames,
                                   std::int64_t generation)
{
    // The router's generation number becomes the encoder sink's seq argument.
    sink->encodeFrame(frame, audio, audioFrames, generation);
}

// Runs on any thread, without the sink mutex, so a stop can interrupt blocked I/O.
void FfmpegRouterSink::abort() { sink->abort(); }

// GUI thread, without the sink mutex: the encoder sink touches only atomics here, so a cut never
// waits for an encode.
void FfmpegRouterSink::startNewSession() { sink->startNewSession(); }

// Through the interface, as the encode worker ends a run.
void FfmpegRouterSink::close() { static_cast<IEncoderSink*>(sink.get())->close(); }

// Each call builds a fresh encoder sink, so runs share no encoder state.
std::shared_ptr<RouterSink> makeFfmpegRouterSink() { return std::make_shared<FfmpegRouterSink>(); }
