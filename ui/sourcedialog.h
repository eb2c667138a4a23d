#pragma once

// The modal chooser of what one input channel plays: a local file, a network
// URL, a camera (with an optional microphone), a whole monitor or a single
// window. Its only product is one source text, read after OK; the capture
// forms are URLs it builds itself ("dshow", "desktop", "wgc" with the host
// "capture"), which the channel decoders open.
//
// Threads: GUI thread only; the device, monitor and window lists are read
// synchronously in the constructor and the refresh slots.

#include "platform/toplevelwindows.h"

#include <QDialog>
#include <QList>
#include <QString>

class QComboBox;
class QLineEdit;
class QPushButton;
class QWidget;

// One capture device as a picker row: the text shown and the name written
// into the source text. Both are the device's description (its id as UTF-8
// when the description is empty).
struct MediaDeviceEntry {
    QString name;
    QString label;
};

// Cameras in the order Qt Multimedia reports them, then the registered fake
// cameras.
QList<MediaDeviceEntry> listVideoInputDevices();
// Microphones in the order Qt Multimedia reports them, then the registered
// fake microphones.
QList<MediaDeviceEntry> listAudioInputDevices();

// "scheme://capture?<item>=<value>[&audioSource=dshow://capture?audio=<mic>]",
// fully encoded. A device name or microphone comes back exact through the
// decoder's parsing, whatever characters it holds. An empty microphone
// (after trimming) writes no "audioSource" item.
QString buildCaptureSourceText(const QString& scheme, const QString& item, const QString& value,
                               const QString& microphone);

// The title a window is offered under, at most 383 characters; empty when
// the window is not worth offering (gone, hidden, minimised, on another
// desktop, owned by another window, or untitled).
QString windowPickerTitle(const TopLevelWindowInfo& window);
// The window list's row text: "<title>  [0x<handle in lower-case hex>]".
QString windowPickerRowText(const QString& title, quint64 handle);

class SourceDialog : public QDialog {
    Q_OBJECT

public:
    // Row index of the source-type list.
    enum SourceType { LocalFile = 0, NetworkUrl = 1, Camera = 2, Desktop = 3, Window = 4 };

    explicit SourceDialog(QWidget* parent = nullptr);

    // The source text for the current source type; empty when there is
    // nothing to open. Never opened, tested or validated here.
    QString selectedSource() const;

private slots:
    void browseFile();
    void sourceTypeChanged(int index);
    void refreshCaptureDevices();
    void refreshDxgiMonitors();
    void refreshWindowList();

private:
    QString buildCameraSourceUrl() const;
    QString buildDesktopSourceUrl() const;
    QString buildWindowSourceUrl() const;
    void fillMicrophoneCombo(const int* preferredIndex, QComboBox* list);
    QString microphoneOf(const QComboBox* list) const;

    QComboBox* sourceTypeList = nullptr;
    QWidget* filePage = nullptr;
    QLineEdit* filePathEdit = nullptr;
    QPushButton* browseButton = nullptr;
    QWidget* urlPage = nullptr;
    QLineEdit* urlEdit = nullptr;
    QWidget* cameraPage = nullptr;
    QComboBox* cameraList = nullptr;
    QComboBox* cameraMicrophoneList = nullptr;
    QPushButton* refreshDevicesButton = nullptr;
    QWidget* desktopPage = nullptr;
    QComboBox* displayList = nullptr;
    QPushButton* refreshDisplaysButton = nullptr;
    QComboBox* desktopMicrophoneList = nullptr;
    QWidget* windowPage = nullptr;
    QComboBox* windowList = nullptr;
    QPushButton* refreshWindowsButton = nullptr;
    QComboBox* windowMicrophoneList = nullptr;

    friend class SourceDialogTestAccess;
};
