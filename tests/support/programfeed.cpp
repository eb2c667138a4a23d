/*
 * Drives a FramePipeline for tests. One helper makes a clip the looping program source on channel
 * 0 and waits until program frames arrive. The other starts the outputs, waits for the recording
 * file, records for a while, stops the outputs and reports timings and the stop count.
 */
#include "support/programfeed.h"

#include "engine/compositioncontroller.h"
#include "show/framepipeline.h"

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QSignalSpy>
#include <QTest>

namespace testsupport {

bool playClipAsProgram(FramePipeline& pipeline, OverlayManager* overlays, const QString& clip, int timeoutMs)
{
    ProgramState state;
    state.programSource = 1;
    state.sourceText = clip;
    pipeline.applyProgramState(state, overlays);
    // Only the first of the four channels gets the clip; the others stay empty.
    const QString sources[4] = {clip, QString(), QString(), QString()};
    pipeline.setChannelSources(sources);
    pipeline.setChannelLooping(0, true);
    pipeline.setChannelPlayback(0, 0, true);
    int programFrames = 0;
    // counter is the connection's context, so the connection ends when the function returns,
    // before programFrames goes out of scope.
    QObject counter;
    QObject::connect(&pipeline, &FramePipeline::programFrameReady, &counter,
                     [&programFrames](FrameTokenPtr) { ++programFrames; });
    // True once a sixth program frame has arrived.
    return QTest::qWaitFor([&] { return programFrames > 5; }, timeoutMs);
}

ProgramRecording recordProgramFor(FramePipeline& pipeline, const QString& recordingPath, int recordMs)
{
    ProgramRecording result;
    QElapsedTimer startCall;
    startCall.start();
    result.started = pipeline.startOutputs();
    // Times the startOutputs call alone.
    result.startSeconds = startCall.elapsed() / 1000.0;
    if (!result.started)
        return result;
    QElapsedTimer recorded;
    recorded.start();
    while (!QFile::exists(recordingPath) && recorded.elapsed() < 20000)
        QTest::qWait(5);
    result.fileOpened = QFile::exists(recordingPath);
    if (!result.fileOpened)
        return result;
    QTest::qWait(recordMs);
    // The spy is created before the stop call so that a signal emitted during the call is not
    // missed.
    QSignalSpy stopped(&pipeline, &FramePipeline::programOutputStopped);
    pipeline.stopOutputsAsync();
    // Counted from when the file wait began, so it covers that wait, recordMs and the stop call.
    result.recordedSeconds = recorded.elapsed() / 1000.0;
    // A stop that never comes shows as stops == 0 to the caller.
    (void)QTest::qWaitFor([&stopped] { return !stopped.isEmpty(); }, 15000);
    result.stops = int(stopped.size());
    return result;
}

} // namespace testsupport
