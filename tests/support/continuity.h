#pragma once

// What an operator hears and sees of a show, read back from its files: holes
// in a continuous tone, stamps further apart than a frame interval allows,
// and a frame counter burnt into the clips' pictures that tells a picture
// shown twice or passed over. Used by the tests and the continuity
// benchmark alike; every figure comes from the file alone.

#include <QString>

#include <vector>

namespace continuity {

// A clip of `seconds` at `fps` (29.97 and the like as their NTSC fractions)
// with a continuous 440 Hz tone and its frame number, plus counterBase,
// burnt in as 16 binary cells across the top of the picture (ffmpeg CLI;
// H.264 and AAC). The picture below is grey.
bool makeCounterClip(const QString& path, int width, int height, double fps, int seconds, int counterBase);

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

// Steps between the file's consecutive picture stamps longer than one
// interval at fps (a millisecond of rounding allowed); the first step
// is left out (the MP4 muxer moves the pictures after the first by the
// sound's priming). -1 when the file has no video.
int stampHoles(const QString& path, double fps);

// The counter of every picture of the file, in order (-1 where none can be
// read); empty when it cannot be decoded.
std::vector<int> counters(const QString& path, int width, int height);

struct CounterFaults {
    int repeats = 0; // a picture shown twice or three times in a row
    int skips = 0;   // a picture of the same clip passed over
    int held = 0;    // pictures of a longer hold: the last picture of a source that sends nothing
    QString where;   // the first faults with the counters around them, for failure messages
    std::vector<std::size_t> at; // the picture of each repeat and skip, in order
};

// Judges consecutive counters. A clip's counters are base..base+clipFrames-1;
// a step from one clip's range to another's is a cut, a step from a clip's
// last picture to its first a loop seam, and the step after a hold is where
// the program came back: none of them count.
CounterFaults judgeCounters(const std::vector<int>& values, int clipFrames);

// One source, at one rate, through an output at another, read from the
// output's pictures in order: each source picture is held for the whole
// slots nearest its own length (slotsPerPicture: the output's rate over the
// source's; 30 into 60 is 2, 2, 2; 24 into 30 is 1 or 2), and a faster
// source is passed over evenly (60 into 30: every second picture).
struct Cadence {
    int pictures = 0; // the output's pictures, one a slot
    int repeats = 0; // slots that show the picture of the slot before
    int shown = 0;   // source pictures shown
    int errors = 0;  // a hold or a step other than the cadence's
    int back = 0;    // the counter going back
    QString where;   // the first faults, for failure messages
    std::vector<std::size_t> errorsAt; // where each error and going back begins (an index into the values)
};
// A loop's seam (the clip's last picture to its first) is one step; the
// first and last holds, cut short by the recording, are not judged.
Cadence judgeCadence(const std::vector<int>& values, double slotsPerPicture, int clipFrames);

} // namespace continuity
