#pragma once

#include <QStringList>
#include <QtGlobal>

class OverlayManager;

// What a scheduler may do to the program: its clock, its source and the
// overlay model. The program director implements it; a scheduler holds it so
// that a test can stand in for the program. GUI thread only.
class ProgramControl {
public:
    virtual ~ProgramControl() = default;

    // The overlay model, or null.
    virtual OverlayManager* overlayModel() = 0;

    // Program clock at 0 and running, its tick measure restarted.
    virtual void restartProgramClock() = 0;
    virtual void setProgramClockPosition(qint64 ms) = 0;

    // A still-image slideshow becomes the program source; the program clock
    // goes back to 0 only when resetClock is set.
    virtual void startImagePlayback(const QStringList& paths, int intervalMs, bool resetClock, bool loop) = 0;

    // The channel decoder's looping flag.
    virtual void setChannelLooping(int channel, bool loop) = 0;

    // The channel becomes the program source. With followChannel the program
    // clock takes the channel's position and running state; without, the
    // channel is sent to the clock's, which is left alone. The program keeps
    // its current picture until the channel's first one; a channel with
    // nothing loaded leaves the program on nothing, the channel still chosen.
    virtual void switchProgramToChannel(int channel, bool followChannel) = 0;
};
