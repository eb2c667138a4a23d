#pragma once

#include <atomic>

// What the interrupt callback of an input reads. One callback per input,
// installed before the open and never swapped: it answers "abort" once the
// decoder stops or the input's reader is told to end, so no open, probe or
// read outlives a stop request by much. The flags outlive the input; the
// callback runs on whichever thread is inside FFmpeg.
struct InterruptFlags {
    const std::atomic<bool>* stop = nullptr;
    const std::atomic<bool>* readerStop = nullptr; // may be null

    // An input's interrupt_callback.callback, its opaque an InterruptFlags.
    static int requested(void* opaque)
    {
        const auto* flags = static_cast<const InterruptFlags*>(opaque);
        return (flags->stop->load() || (flags->readerStop && flags->readerStop->load())) ? 1 : 0;
    }
};
