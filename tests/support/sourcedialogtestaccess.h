/*
 * Hands a test the SourceDialog's type list, path and URL fields, device and microphone lists,
 * buttons and pages by reading its members directly, and lets it wait until the dialog's pending
 * list reads reach zero.
 */
#pragma once

// Reaches the source chooser's widgets without clicking through its layout.

#include "ui/sourcedialog.h"

#include <QComboBox>
#include <QLineEdit>
#include <QList>
#include <QPushButton>
#include <QTest>
#include <QWidget>

class SourceDialogTestAccess {
public:
    explicit SourceDialogTestAccess(SourceDialog& d) : d(d) {}
    QComboBox* sourceType() const { return d.sourceTypeList; }
    QLineEdit* filePath() const { return d.filePathEdit; }
    QLineEdit* url() const { return d.urlEdit; }
    QComboBox* cameras() const { return d.cameraList; }
    QComboBox* cameraMic() const { return d.cameraMicrophoneList; }
    QComboBox* displays() const { return d.displayList; }
    QComboBox* desktopMic() const { return d.desktopMicrophoneList; }
    QComboBox* windows() const { return d.windowList; }
    QComboBox* windowMic() const { return d.windowMicrophoneList; }
    QPushButton* browse() const { return d.browseButton; }
    QPushButton* refreshDevices() const { return d.refreshDevicesButton; }
    QList<QWidget*> pages() const { return {d.filePage, d.urlPage, d.cameraPage, d.desktopPage, d.windowPage}; }
    // Waits until every list read the dialog started has put its rows in.
    bool waitForLists(int timeoutMs = 10000) const
    {
        // qWaitFor keeps processing events between checks; false when readsPending is still not
        // zero after timeoutMs.
        return QTest::qWaitFor([this] { return d.readsPending == 0; }, timeoutMs);
    }

private:
    // Held by reference: the accessor must not outlive the dialog it was made for.
    SourceDialog& d;
};
