#pragma once

// The About dialog: the installed and the latest version, a check of the
// update feed when it opens, and "Update now" when the feed has a newer
// version.
//
// Threads: GUI thread only. The dialog is the context of every request it
// starts, so deleting it ends them and nothing arrives once it is gone.

#include "app/updateclient.h"

#include <QDialog>

class QLabel;
class QNetworkAccessManager;
class QPushButton;

class AboutDialog : public QDialog {
    Q_OBJECT
public:
    // network: not owned; outlives the dialog. The check of the feed
    // starts at once.
    AboutDialog(QNetworkAccessManager* network, bool chineseUi, QWidget* parent);

    // The language of the texts set from now on; the texts shown are
    // converted by the window that switches the language.
    void setChineseUi(bool chinese);

private:
    friend class AboutDialogTestAccess;

    void refreshUpdateUi();
    void growToFitContents();
    void onCheckForUpdatesClicked();
    void onUpdateNowClicked();

    QNetworkAccessManager* network; // not owned
    bool chineseUi;
    QLabel* installedVersionLabel = nullptr;
    QLabel* latestVersionLabel = nullptr;
    QLabel* newVersionLabel = nullptr;
    QLabel* upToDateLabel = nullptr;
    QLabel* updateErrorLabel = nullptr;
    QPushButton* checkUpdatesButton = nullptr;
    QPushButton* updateNowButton = nullptr;
    bool checkingUpdate = false;
    bool downloadingUpdate = false;
    AppUpdateInfo updateInfo;
};
