// The program director's view of the window: the channel strips as it reads
// them, the strips' program marks and the overlay items' previews that follow
// what it decides, and its operations under the window's own names.

#include "ui/mainwindow.h"

#include "show/programdirector.h"
#include "ui/mediaoverlaywidget.h"
#include "ui/previewwidget.h"
#include "ui/videoinputpanel.h"
#include "ui/videooverlaywidget.h"

#include <QUrl>

// Returns an empty string for a channel outside 0–3, a missing strip, or a strip with no source
// URL. A local-file URL comes back as a filesystem path, for example "/media/a.mp4", and any other
// URL comes back in its full string form.
QString MainWindow::channelSourceText(int channel) const
{
    if (channel < 0 || channel >= 4 || !channelPanels[channel])
        return {};
    const QUrl url = channelPanels[channel]->sourceUrl();
    if (url.isEmpty())
        return {};
    return url.isLocalFile() ? url.toLocalFile() : url.toString();
}

// Uses the same 0–3 and missing-strip checks as channelSourceText, and gives a default-constructed
// status when they fail. The program director reads channels through this method, by way of the
// reader that setupPipeline installs.
ProgramChannelStatus MainWindow::channelStatus(int channel) const
{
    if (channel < 0 || channel >= 4 || !channelPanels[channel])
        return {};
    const VideoInputPanel* strip = channelPanels[channel];
    return {channelSourceText(channel), strip->isPlaying(), strip->positionMs()};
}

// Sets both the preview check and the program mark on the chosen strip and clears them on every
// other strip. An index outside 0–3, such as -1, clears them on all strips.
void MainWindow::showProgramChannel(int channel)
{
    for (int i = 0; i < 4; ++i) {
        if (!channelPanels[i])
            continue;
        channelPanels[i]->setOutputToPreviewChecked(i == channel);
        channelPanels[i]->setProgramActive(i == channel);
    }
}

void MainWindow::onOverlayFrameReady(int mediaId, qint64 ptsMs, const QImage& image)
{
    if (VideoOverlayWidget* item = videoOverlayItemFor(mediaId))
        item->setPreviewFrame(image, ptsMs);
}

// Gives -1 while no director exists.
int MainWindow::programChannelIndex() const
{
    return programDirector ? programDirector->programChannelIndex() : -1;
}

// The request is dropped without a report unless both the program preview and the director exist.
void MainWindow::startImagePlayback(const QStringList& paths, int intervalMs, bool resetClock, bool loop)
{
    if (programPreview && programDirector)
        programDirector->startImagePlayback(paths, intervalMs, resetClock, loop);
}

void MainWindow::stopImagePlayback(bool resetClock)
{
    if (programDirector)
        programDirector->stopImagePlayback(resetClock);
}

void MainWindow::switchProgramToChannel(int channel, bool followPanel)
{
    // Only a channel from 0 to 3 whose strip exists reaches the director.
    if (!programPreview || !programDirector || channel < 0 || channel >= 4 || !channelPanels[channel])
        return;
    programDirector->switchProgramToChannel(channel, followPanel);
}

void MainWindow::scheduleProgramRefresh()
{
    if (programDirector)
        programDirector->scheduleProgramRefresh();
}
