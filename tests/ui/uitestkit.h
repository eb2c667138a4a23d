#pragma once

// What the widget tests of the chooser and the strip share: the chooser's
// widgets, reached without clicking through its layout, and a way to answer
// a modal box from inside its event loop.

#include "ui/sourcedialog.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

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
        return QTest::qWaitFor([this] { return d.readsPending == 0; }, timeoutMs);
    }

private:
    SourceDialog& d;
};

// Runs fn on the next modal widget of type T once it is shown.
template <typename T>
void whenModal(std::function<void(T*)> fn)
{
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, fn] {
        if (auto* w = qobject_cast<T*>(QApplication::activeModalWidget())) {
            timer->stop();
            timer->deleteLater();
            fn(w);
        }
    });
    timer->start();
}
