#pragma once

// Puts the About dialog into the states the update service would lead it
// to, without the service: a test of what the dialog shows needs only the
// state.

#include "ui/aboutdialog.h"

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
        d.updateInfo.errorMessage.clear();
        d.refreshUpdateUi();
    }
    void showFailure(const QString& message) const
    {
        d.checkingUpdate = false;
        d.downloadingUpdate = false;
        d.updateInfo.errorMessage = message;
        d.refreshUpdateUi();
    }
};
