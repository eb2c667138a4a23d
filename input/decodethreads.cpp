#include "input/decodethreads.h"

#include <algorithm>
#include <cstdint>
#include <thread>

#include <sched.h>

namespace decodethreads {

int videoDecoderThreads(int width, int height, bool live, int cores)
{
    // One software thread decodes up to about 720p in real time; the work
    // grows with the pixels, so 1080p gets 2 threads. Up to 1080p no
    // decoder takes more than half the machine: four channels and four
    // overlays share it with the compositor and the encoder. A file larger
    // than that (a phone's 4K clip) may take the whole machine: with half,
    // it decoded at half the ffmpeg CLI's rate.
    //
    // Each frame thread holds one picture sent ahead of the one waiting for
    // its time, and decodes it while that one waits: the frame threads are
    // the lead of decoded pictures a clip has over its pacing. A 4K clip's
    // key picture takes about eight intervals on one core, and the pictures
    // after it are decoded only as it is. From 3 cores on, two threads a
    // core (at most 8) carry a 4K clip over it, and the decoder's surplus
    // catches up within a few pictures. On 2 cores such a clip decodes
    // near real time beside the program's own encoder: with 4 threads,
    // every key picture at a loop's seam used up the lead, the pictures
    // after it were late and left out, and a loop of it showed 0.84 of the
    // CLI's rate; with 12, most passes show every picture, at about 0.92.
    // Each thread costs memory (a picture of its own, about 36 MB for a
    // 10-bit 4K clip, and one more kept while a file's timeline starts,
    // which the decoder's buffer pool keeps from then on) and delays the
    // first picture after an open or a seek
    // (the decoder gives none before each thread has a packet, and they
    // all share the cores with the first): 0.8 s with 4 threads, 1.6 s
    // with 12 on 2 cores; a file's timeline then starts once each thread
    // has given its first picture (see FilePass::picturesBeforeTimeline). Frame threads add one picture of delay each,
    // which a file hides behind its pacing; a live source keeps at most 2.
    const std::int64_t pixels = std::int64_t(std::max(width, 1)) * std::max(height, 1);
    if (pixels > 1920 * 1080 && !live)
        return cores == 2 ? kMostFrameThreads : std::clamp(2 * cores, 2, 8);
    return pixels <= 1280 * 720 ? 1 : 2;
}

int conversionThreads(int width, int height, int cores)
{
    // The conversion is bound by memory more than by arithmetic: a 1080p
    // picture alone on the decode thread costs about a seventh of its
    // decode, and one helper hides most of it. More helpers do not pay on
    // a busy machine: a helper preempted inside its band holds the picture
    // back (a 4K60 channel delivered fewer pictures with three). Like the
    // decoder's threads, never more than half the machine, so a small
    // machine keeps converting on the decode thread alone.
    const std::int64_t pixels = std::int64_t(std::max(width, 1)) * std::max(height, 1);
    const int wanted = pixels <= 1280 * 720 ? 1 : 2;
    return std::clamp(std::max(cores, 1) / 2, 1, wanted);
}

int usableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return std::max(1, int(std::thread::hardware_concurrency()));
}

} // namespace decodethreads
