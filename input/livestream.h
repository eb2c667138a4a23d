#pragma once

#include "avglue/avptr.h"
#include "input/sourcecontext.h"
#include "input/sourcesession.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

// A live source (a network stream or a camera) played as it comes: the
// newest picture decoded goes out at once, unless it is dropped to keep it
// with its sound (LiveSoundSync). A camera whose sound comes in its own
// stream is read by a packet reader of its own, so that a slow decode
// never holds up the device. A network stream that ends or fails is opened
// again (ReopenBackOff) until it plays, is replaced or is stopped; the
// signal watch tells the loss meanwhile.
//
// Threads: the decode thread runs it; the packet-reader thread reads the
// input into readerQueue (guarded by readerMutex, with readerBytes) while a
// session plays.
class LiveStream {
public:
    // Reader queue bounds.
    static constexpr std::size_t kReaderQueueMaxPackets = 300;
    static constexpr std::uint64_t kReaderQueueMaxBytes = 14680064;

    LiveStream(const SourceContext& context, std::unique_ptr<SourceSession> session);
    ~LiveStream();
    LiveStream(const LiveStream&) = delete;
    LiveStream& operator=(const LiveStream&) = delete;

    // Plays until the decoder stops or the source fails for good.
    void run();

    // Appends to a reader queue, dropping the oldest packets beyond its
    // bounds (a single larger packet is still queued).
    static void appendBounded(std::deque<av::PacketPtr>& queue, std::uint64_t& bytes, av::PacketPtr packet);

private:
    // Plays the open session; true when its connection was lost.
    bool play();
    // New sessions are opened until one opens (returned) or the decoder
    // stops (null).
    std::unique_ptr<SourceSession> reopenAfterLoss();
    void showPausedPosition();
    // A jump: what the decoders and the sound queue hold is dropped.
    void jump();
    // The end of a stream that does not come back by itself (a camera's):
    // played again when looping, otherwise reported once.
    void finishPlaythrough();
    int readPacket(AVPacket* out);
    void receivePictures();
    void drainVideoDecoder();
    void readerLoop();
    void stopReader();

    const SourceContext& context;
    std::unique_ptr<SourceSession> session;
    av::FramePtr newest; // the newest picture decoded in one turn

    bool readerUsed = false;
    std::mutex readerMutex;
    std::condition_variable readerCondition;
    std::deque<av::PacketPtr> readerQueue; // guarded by readerMutex
    std::uint64_t readerBytes = 0;         // guarded by readerMutex
    std::thread reader;
};
