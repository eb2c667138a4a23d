#pragma once

// Puts the About dialog into the states the update service would lead it
// to, without the service: a test of what the dialog shows needs only the
// state.

#include "ui/aboutdialog.h"

#include <QLabel>
#include <QString>

class AboutDialogTestAccess {
public:
    explicit AboutDialogTestAccess(AboutDialog& d) : d(d) {}
    AboutDialog& d;

    void showChecking() const
    {
        d.checkingUpdate = true;
        d.downloadingUpdate = false;
        d.refreshUpdateUi();
    }
    void showDownloading(const QString& latestVersion) const
    {
        d.checkingUpdate = false;
        d.downloadingUpdate = true;
        d.updateInfo.latestVersion = latestVersion;
        d.updateInfo.updateAvailable = true;
        d.updateInfo.failure = UpdateFailure();
        d.refreshUpdateUi();
    }
    // A failed download, shown with `message` in place of the dialog's own
    // wording, so a test can choose how long the message is.
    void showFailure(const QString& message) const
    {
        d.checkingUpdate = false;
        d.downloadingUpdate = false;
        d.updateInfo.failure.task = UpdateTask::Download;
        d.updateInfo.failure.problem = UpdateProblem::Network;
        d.refreshUpdateUi();
        d.updateErrorLabel->setText(message);
        d.growToFitContents();
    }
};
