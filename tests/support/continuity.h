#pragma once

// What an operator hears and sees of a show, read back from its files: holes
// in a continuous tone, stamps further apart than a frame interval allows,
// and a frame counter burnt into the clips' pictures that tells a picture
// shown twice or passed over. Used by the tests and the continuity
// benchmark alike; every figure comes from the file alone.

#include <QString>

#include <vector>

namespace continuity {

// A clip of `seconds` at `fps` with a continuous 440 Hz tone and its frame
// number, plus counterBase, burnt in as 16 binary cells across the top of
// the picture (ffmpeg CLI; H.264 and AAC). The picture below is grey.
bool makeCounterClip(const QString& path, int width, int height, int fps, int seconds, int counterBase);

struct Dropouts {
    bool ok = false;
    int count = 0;
    double longestMs = 0;
    struct Run {
        double startSeconds = 0;
        double ms = 0;
    };
    std::vector<Run> runs; // every dropout, in order
};

// The file's first audio stream, mono, in 2 ms windows: a run of windows
// whose level is under 10 % of the median window's is one dropout. The
// first and last skipSeconds are left out (the sound's start and the stop).
Dropouts audioDropouts(const QString& path, double skipSeconds = 0.3);
// The same judgement of 48 kHz mono samples (a tone read from a decoder).
Dropouts dropoutsIn(const std::vector<float>& mono, double skipSeconds = 0.3);

// Video packets further apart than 1.5 frame intervals (by their decoding
// stamps), -1 when the file has no video.
int packetGaps(const QString& path, double fps);

// The counter of every picture of the file, in order (-1 where none can be
// read); empty when it cannot be decoded.
std::vector<int> counters(const QString& path, int width, int height);

struct CounterFaults {
    int repeats = 0; // a picture shown twice or three times in a row
    int skips = 0;   // a picture of the same clip passed over
    int held = 0;    // pictures of a longer hold: the last picture of a source that sends nothing
    QString where;   // the first faults with the counters around them, for failure messages
};

// Judges consecutive counters. A clip's counters are base..base+clipFrames-1;
// a step from one clip's range to another's is a cut, a step from a clip's
// last picture to its first a loop seam, and the step after a hold is where
// the program came back: none of them count.
CounterFaults judgeCounters(const std::vector<int>& values, int clipFrames);

} // namespace continuity
