#pragma once

#include "avglue/avptr.h"
#include "input/filepass.h"
#include "input/passtimeline.h"
#include "input/sourcecontext.h"
#include "input/sourcesession.h"

#include <QSize>
#include <QtGlobal>

#include <cstdint>
#include <deque>
#include <memory>

// A file played pass after pass: each picture paced to its time on the
// decoder's clock, late ones shown or passed over, the pictures read ahead
// jumped over to a key frame to catch up with the sound, the file's sound
// read ahead of its pictures and heard by their clock, and a loop's seam
// (run on into the next pass, or started over). FilePass takes the
// decisions; this class does what they say to the open file.
//
// Threads: the decode thread alone; it reads the owner's requests and
// hands pictures and sound on through the SourceContext.
class FilePlayback {
public:
    // Video packets read ahead while a picture waits, at most.
    static constexpr std::size_t kHeldBackLimit = 200;

    FilePlayback(const SourceContext& context, std::unique_ptr<SourceSession> session);
    ~FilePlayback();
    FilePlayback(const FilePlayback&) = delete;
    FilePlayback& operator=(const FilePlayback&) = delete;

    // Plays until the decoder stops or the file cannot be read any further.
    void run();

private:
    // Paused: shows the picture at the requested position once each time
    // it changes, and otherwise idles.
    void showPausedPosition();
    // The end of the file: starts again when looping, otherwise reports the
    // end once and idles until told otherwise.
    void finishPlaythrough();
    // A looping file's end: the next pass follows on along the timeline,
    // its sound after the last sample of this one.
    void startNextPass();
    // A looping file's input ended, and its video decoder can run on into
    // the next pass without being drained: the input is back at its start,
    // read on along the timeline. False when it cannot (the pass then ends
    // as startNextPass says, once the pictures read are played).
    bool runOnIntoNextPass();
    // The next picture anchors the pacing anew; the sound waits for it.
    void restartPacing();
    // The decoder is flushed: its next pictures, and the sound, are of the
    // pass with this offset.
    void setPassOffset(std::int64_t us);
    // A jump in the file: the sound queued so far is dropped and faded in
    // again after it, unless `keepSound` (a loop's seam, whose sound runs on).
    void seekTo(qint64 positionMs, bool keepSound = false);
    // Moves the input to positionMs; false when it cannot.
    bool seekInput(qint64 positionMs, bool keepSound);
    // The next packet: a held-back one first, else the file's.
    int readPacket(AVPacket* out);
    // The file's next packet, its video packets on the timeline; at a
    // looping file's end, the next pass's first, when the decoder runs on
    // into it.
    int readFilePacket(AVPacket* out);
    bool receivePictures();
    bool drainVideoDecoder();
    // Takes up the pictures kept before the timeline started, oldest first.
    bool showKeptPictures();
    bool showPicture(AVFrame* frame);
    // Hands the last picture out again when the requested size changed
    // since it was converted, while the next picture waits.
    void showAgainIfResized();
    // Keeps the sound queue fed while a picture waits for waitUs.
    void readAheadWhileWaiting(std::int64_t waitUs);
    // Drops the held-back packets before the newest key frame among them
    // whose time is notAfterUs at the latest.
    void skipHeldBackToKeyFrame(std::int64_t notAfterUs);
    // Late pictures after the input's end: passes over the rest of the pass
    // when decoding it would outlast the sound already read.
    void passOverPassEndIfLate();

    const SourceContext& context;
    const std::unique_ptr<SourceSession> session;
    FilePass pass; // the pacing and late pictures
    PassTimeline timeline;

    std::deque<av::PacketPtr> heldBack; // video packets read ahead while waiting
    // Pictures decoded before the timeline starts, while the decoder's frame
    // threads each decode their first (see FilePass::picturesBeforeTimeline).
    // Cleared by a seek.
    std::deque<av::FramePtr> keptPictures;
    // The input's end was read while pictures waited: what is held back is
    // the rest of the pass. Cleared by a seek.
    bool inputEnded = false;
    // The time on the pass's timeline of the newest picture given to the
    // decoder; PassTimeline::kNoTime before one.
    std::int64_t lastVideoPacketUs = PassTimeline::kNoTime;

    // The last picture handed out, in system memory, the size it was
    // converted at and the time it was due: when the channel's size changes
    // (it is cut to the program, or taken off it) while the next picture
    // waits for its time, this one goes out again at the new size at once.
    av::FramePtr shown;
    QSize shownSize;
    std::int64_t shownDueNs = 0;
    std::uint64_t shownPictureId = 0; // what it was handed out as last
};
