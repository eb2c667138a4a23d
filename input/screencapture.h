#pragma once

#include "input/sourcecontext.h"

#include <QString>

#include <cstdint>
#include <functional>

// A monitor or window capture played as a source: the capture library's
// window or monitor capture, or the display's own duplicator for a monitor,
// driven by one loop that follows the owner's requests and hands each
// picture out stamped with its time since the capture began.
//
// Threads: the decode thread alone, and for a capture through the capture
// library the capture call thread, which makes the library's calls and
// keeps what they touch alive (see CaptureLibraryCalls).
class ScreenCapture {
public:
    // What one turn of the capture loop got from its source: a packed BGRA
    // picture (stride width x 4, stamped in µs on the clock the decoder's
    // clock stands for: the steady clock in the program), a wait before
    // the next turn, or the end of the capture.
    struct Turn {
        enum Kind { Picture, Wait, End };
        Kind kind = Wait;
        const std::uint8_t* bgra = nullptr; // not owned; valid until the next turn
        int width = 0;
        int height = 0;
        std::int64_t timestampUs = 0;
        int waitUs = 0; // Wait: 0 takes the next turn at once

        static Turn picture(const std::uint8_t* bgra, int width, int height, std::int64_t timestampUs)
        {
            return {Picture, bgra, width, height, timestampUs, 0};
        }
        static Turn waitFor(int us) { return {Wait, nullptr, 0, 0, 0, us}; }
        static Turn end() { return {End, nullptr, 0, 0, 0, 0}; }
    };

    // The capture begins now, by the context's clock: its pictures' media
    // time counts from here.
    ScreenCapture(const SourceContext& context, const QString& source);

    void runDesktop();
    void runWindow();

    // The loop every capture runs: it follows stop, pause (calling
    // whilePaused, if set, each paused turn), seek and sound flush, takes
    // the source's turns from grab, and hands out each picture stamped with
    // its time since the capture began unless it is dropped against the
    // sound's clock.
    void runLoop(const std::function<Turn()>& grab, const std::function<void()>& whilePaused = {});

private:
    // How a capture through the capture library ended: stopped or with its
    // failure reported, without a handle from the library (nothing
    // reported), or because the window or monitor is gone (nothing
    // reported).
    enum class LibraryEnd { Ended, NoHandle, SourceGone };
    // Captures through runLoop from a capture library handle made for the
    // window or, when `monitor`, the monitor `target`. The library's calls
    // run on a thread of their own (CaptureLibraryCalls), which destroys the
    // handle after the last: a stop, and so the decoder's shutdown, never
    // waits for a call blocked in the library. A picture beyond
    // capacityBytes ends it, reported as a failure to read source.
    LibraryEnd runLibraryCapture(bool monitor, std::uintptr_t target, int capacityBytes);

    const SourceContext& context;
    const QString source;
    const std::int64_t startUs; // on the context's clock
};
