#pragma once

// How many threads a decoder gives a source's pictures, by their size and
// the cores this process may run on. Pure functions; any thread.
namespace decodethreads {

// The most frame threads a decoder gets: a file larger than 1080p on 2
// cores.
constexpr int kMostFrameThreads = 12;

// Decoding threads for a picture of width x height on a machine with
// `cores` logical cores (files, or live network sources when `live`).
int videoDecoderThreads(int width, int height, bool live, int cores);
// Threads, the decode thread included, that convert a picture of
// width x height to RGBA.
int conversionThreads(int width, int height, int cores);
// Cores this process may run on (a CPU affinity mask counts, the machine's
// total does not).
int usableCores();

} // namespace decodethreads
