#pragma once

#include "avglue/avptr.h"
#include "avglue/mediafailure.h"
#include "input/interruptflags.h"
#include "input/pictureoutlet.h"
#include "input/sounddecoder.h"
#include "input/sourcecontext.h"
#include "net/sockstcprelay.h"

#include <QSize>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

// One source opened for decoding (a file, a network stream or a camera):
// its input (through a SOCKS relay where needed, or a capture device), its
// video decoder (AV1 in hardware when a device takes it, else software)
// and its sound decoder, with the frames and the packet the decode loop
// works with. A file's playback or a live stream runs it.
//
// Threads: the decode thread opens and uses it; a live camera's packet
// reader reads its input (see LiveStream), and the interrupt callback reads
// the stop flags on whichever thread is inside FFmpeg. Members are declared
// so that they are destroyed in the right order: decoders and frames first,
// then the input, then the relay that carries it, then the flags its
// interrupt callback reads.
class SourceSession {
public:
    // reopening: opened again after a loss, so a failed open is not told
    // (the loss is); reopenFailure says why.
    SourceSession(const SourceContext& context, const QString& source, const QString& microphone,
                  bool reopening = false);
    ~SourceSession();
    SourceSession(const SourceSession&) = delete;
    SourceSession& operator=(const SourceSession&) = delete;

    // Opens the input and its decoders; false (told, unless reopening) when
    // it cannot.
    bool open();
    // The input could not be read any further (error: av_read_frame's).
    void tellReadFailure(int error);
    // Drops what the decoders hold (a jump).
    void flushDecoders();
    // Delivers the first picture decoded from the packets `read` gives
    // (the position a paused source shows); read returns as av_read_frame.
    void scrub(const std::function<int(AVPacket*)>& read);

    const QString source;     // as received
    const QString microphone; // "audioSource" value
    const QString openString; // without "audioSource"
    const bool reopening;
    MediaFailure reopenFailure; // why the last open failed while reopening
    // Set by open().
    bool live = false;
    bool isDshow = false;

    // Read by the interrupt callback; a live camera's reader is told to end
    // with it.
    std::atomic<bool> readerStop{false};

private:
    const InterruptFlags interruptFlags;

public:
    // The SOCKS relay of a bridged input, declared before the input so that
    // it stops after the input is closed.
    std::unique_ptr<SocksTcpRelay> relay;
    av::InputPtr input;

    int videoIndex = -1;
    AVStream* videoStream = nullptr; // owned by the input
    av::BufferRefPtr hwDevice;
    AVPixelFormat hwPixelFormat = AV_PIX_FMT_NONE; // the video context's opaque points here
    av::CodecContextPtr video;
    int audioIndex = -1;
    SoundDecoder sound; // open when the source's sound is decoded

    av::FramePtr decoded;
    av::PacketPtr packet;
    PictureOutlet::Conversion conversion;

private:
    void tellOpenFailure(const MediaFailure& failure);
    bool openInput();
    bool openVideoDecoder();
    void openSoundDecoder();

    const SourceContext& context;
};
