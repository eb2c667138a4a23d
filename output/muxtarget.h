#pragma once

#include "avglue/avptr.h"
#include "avglue/mediafailure.h"
#include "net/socksmediabridge.h"
#include "output/srtpeerwatch.h"
#include "output/tcppeerwatch.h"

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class Clock;
class SocksTcpRelay;

// One encoded packet on its way to a target, with what is needed to stamp
// it there. `packet` is the clone a stream destination's queue owns; a
// direct write leaves it null.
struct QueuedPacket {
    av::PacketPtr packet;
    bool isVideo = false;
    AVRational timeBase{0, 1};  // the encoder's
    int codecId = AV_CODEC_ID_NONE;
    AVRational frameRate{0, 1};
    int sampleRate = 0;
    int frameSize = 0;          // samples per audio frame

    // The stamping facts of a packet from this encoder, without the packet.
    static QueuedPacket describe(const AVCodecContext* codec, bool isVideo);
};

// What a new container's streams are made of: copies of the encoders'
// parameters, so a stream destination reopens on its own thread while the
// encoders go on.
struct MuxStreams {
    av::CodecParametersPtr video;
    av::CodecParametersPtr audio; // null: video only
    AVRational videoTimeBase{0, 1};
    AVRational videoFrameRate{0, 1};
    int audioSampleRate = 0;

    // Null video parameters when they cannot be copied.
    static MuxStreams fromEncoders(const AVCodecContext* video, const AVCodecContext* audio);
    MuxStreams copy() const;
};

// How one open goes.
struct MuxOpenOptions {
    // Stream destinations: FFmpeg's blocking I/O ends once this is set.
    const std::atomic<bool>* interrupt = nullptr;
    // Asked between the slow steps of an open; true gives the open up.
    std::function<bool()> cancelled;
    // How long a stream destination's I/O may wait for the server.
    std::int64_t ioTimeoutUs = 5000000;
    // Stream destinations: the time a write blocked on a receiver that
    // takes nothing is judged by (not owned; outlives the target).
    const Clock* clock = nullptr;
};

// Where a stream is really published: the RTMPS twin of a known ingest,
// through a local SOCKS relay when the proxy settings ask for one.
struct PublishRoute {
    QByteArray upgraded; // the URL after the ingest upgrade
    QByteArray url;      // what FFmpeg opens
    SocksMediaBridge bridge;
    bool relayed = false;
};
PublishRoute publishRouteFor(const QByteArray& url);

// FFmpeg's options for a stream destination's connection to `url` along
// `route`: what the open hands on besides the address.
void addPublishOptions(av::Dictionary& options, const QByteArray& url, const PublishRoute& route,
                       const MuxOpenOptions& open);

// One muxed output: the recording file (or one of its segments) or one
// connection to a stream destination. It opens the container (through a
// local SOCKS relay when the proxy settings ask for one), stamps each packet
// for its stream (FLV fix-ups, decoding times that always increase, MP4
// durations), writes it, and writes the trailer.
//
// Threads: one at a time; the encode thread for the recording file, the
// destination's worker for a stream (see StreamPublisher).
class MuxTarget {
public:
    MuxTarget();
    ~MuxTarget();
    MuxTarget(const MuxTarget&) = delete;
    MuxTarget& operator=(const MuxTarget&) = delete;

    // Opens url (a file or a stream URL) with the named muxer, or the one
    // the URL suggests when `muxer` is empty. Logs why when it fails.
    bool open(const QByteArray& url, const QByteArray& muxer, const MuxStreams& streams,
              const MuxOpenOptions& options);
    // Stamps and writes one packet (in the descriptor's time base). The
    // FFmpeg result: < 0 when the write failed, the output's I/O error too.
    int write(AVPacket* packet, const QueuedPacket& descriptor);
    // Ends the container, with the trailer when asked, and its connection.
    void close(bool writeTrailer);
    // Ends a file whose writes failed, without a trailer: on a full disk a
    // trailer cannot be written, and the MP4 one would move the data that
    // is there. A file written a packet at a time (the MP4 family) is cut
    // back to the last packet that reached the disk whole, so it plays and
    // decodes to its end.
    void abandon();
    // Why the last open failed (an FFmpeg error code); 0 after a success.
    int openError() const { return lastOpenError; }
    // What the library's lines about the last failed open say of it
    // (failureReasonFromLog); Other after a success.
    FailureReason openLogReason() const { return lastOpenLogReason; }
    // How an RTMP server refused the stream in the last write that failed
    // (rtmpRefusalFromLog); Other when it did not say.
    FailureReason writeLogReason() const { return lastWriteLogReason; }

    bool isOpen() const { return formatContext != nullptr; }
    // An open stream destination whose receiver no longer acknowledges
    // what it is sent (see SrtPeerWatch and TcpPeerWatch); false for every
    // other target. A write that blocks on such a receiver is ended by the
    // interrupt callback and fails.
    bool peerLost(std::int64_t nowNs)
    {
        if (peerWatch.peerLost(nowNs) || tcpWatch.peerLost(nowNs))
            interrupt.receiverGone = true;
        return interrupt.receiverGone;
    }
    // Ends a connection whose receiver is gone at once, without waiting
    // for what it will never acknowledge.
    void closeLost()
    {
        peerWatch.forgetUnsent();
        interrupt.receiverGone = true;
        close(false);
    }
    // Whether the open connection's receiver was found gone (by peerLost
    // or inside a write, which then failed).
    bool receiverGone() const { return interrupt.receiverGone; }
    // Hands what the file's I/O buffered to the system (files only).
    void flush();
    // Bytes written so far; 0 when there is no I/O.
    std::int64_t bytesWritten() const;

private:
    // The open, while what the library logs on this thread is kept.
    bool openCapturing(const QByteArray& url, const QByteArray& muxer, const MuxStreams& streams,
                       const MuxOpenOptions& options);
    void fixFlvStamps(AVPacket* packet, bool isVideo, int codecId);
    void keepVideoDtsIncreasing(AVPacket* packet);

    av::OutputFormatContextPtr formatContext; // null = not open
    AVStream* videoStream = nullptr;          // owned by formatContext
    AVStream* audioStream = nullptr;          // null when there is no audio
    std::unique_ptr<SocksTcpRelay> relay;     // local SOCKS tunnel of an RTMP destination
    SrtPeerWatch peerWatch;                   // watches an SRT destination's receiver
    TcpPeerWatch tcpWatch;                    // watches a TCP, HTTP or RTMP destination's receiver
    // What FFmpeg's interrupt callback reads: the stop flag, and the watch
    // with its clock while the connection is open. A receiver found gone
    // stays gone until the next open, so that the close does not wait on it
    // either. Its address is the callback's, so the target never moves.
    struct Interrupt {
        const std::atomic<bool>* flag = nullptr;
        TcpPeerWatch* watch = nullptr;
        const Clock* clock = nullptr;
        bool receiverGone = false;
    };
    Interrupt interrupt;
    static int interruptCallback(void* interrupt);
    bool fixTimestamps = false;               // FLV
    bool mp4Family = false;
    // The last stamps written, per kind (FLV fix-ups), and the last video
    // dts in the stream's time base.
    bool hasLastVideoPts = false;
    std::int64_t lastVideoPts = 0;
    bool hasLastAudioPts = false;
    std::int64_t lastAudioPts = 0;
    bool hasLastVideoDts = false;
    std::int64_t lastVideoDts = 0;
    int lastOpenError = 0;
    FailureReason lastOpenLogReason = FailureReason::Other;
    FailureReason lastWriteLogReason = FailureReason::Other;
    // Files: the path, and the length known to be on the disk whole after
    // the last write that was handed to the system completely (-1: none).
    QByteArray filePath;
    std::int64_t wholeBytes = -1;
};

// FFmpeg's interrupt callback over an atomic flag.
int muxInterruptCallback(void* flag);
// Muxers of the MP4 family (their packets need durations).
bool isMp4FamilyMuxer(const char* name);
