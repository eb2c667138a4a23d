#pragma once

// The modal chooser of what one input channel plays: a local file, a network
// URL, a camera (with an optional microphone), a whole monitor or a single
// window. Its only product is one source text, read after OK; the capture
// forms are URLs it builds itself ("dshow", "desktop", "wgc" with the host
// "capture"), which the channel decoders open.
//
// Threads: the dialog lives on the GUI thread. The device, monitor and
// window lists are read on a thread of their own (asking the cameras, the
// sound server and the X server takes long enough to freeze the program
// picture); the constructor and the refresh slots only start the read, and
// the rows go in when it answers.

#include "platform/displaylist.h"
#include "platform/toplevelwindows.h"

#include <QDialog>
#include <QFlags>
#include <QList>
#include <QString>

#include <functional>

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

// Cameras as listCameraNames gives them, then the registered fake cameras.
QList<MediaDeviceEntry> listVideoInputDevices();
// Microphones in the order Qt Multimedia reports them, then the registered
// fake microphones.
QList<MediaDeviceEntry> listAudioInputDevices();

// Which capture lists one read fills.
enum class CaptureList { Devices = 0x1, Displays = 0x2, Windows = 0x4 };
Q_DECLARE_FLAGS(CaptureLists, CaptureList)
Q_DECLARE_OPERATORS_FOR_FLAGS(CaptureLists)

// What the capture pages offer; only the lists a read was asked for are
// filled.
struct CaptureChoices {
    QList<MediaDeviceEntry> cameras;
    QList<MediaDeviceEntry> microphones;
    QList<DisplayInfo> displays;
    QList<TopLevelWindowInfo> windows;
};

// Any thread: reads the asked lists from the system (cameras and
// microphones as listVideoInputDevices and listAudioInputDevices give them).
CaptureChoices readCaptureChoices(CaptureLists lists);
using CaptureChoicesReader = std::function<CaptureChoices(CaptureLists)>;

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

    // reader runs on a pool thread, once per read; it must not reach back
    // into the dialog.
    explicit SourceDialog(QWidget* parent = nullptr, CaptureChoicesReader reader = readCaptureChoices);

    // The source text for the current source type; empty when there is
    // nothing to open. Never opened, tested or validated here.
    QString selectedSource() const;
    // The page it was typed or picked on: a text from the file page is a
    // path, whatever it looks like.
    SourceType selectedType() const;

private slots:
    void browseFile();
    void sourceTypeChanged(int index);
    void refreshCaptureDevices();
    void refreshDxgiMonitors();
    void refreshWindowList();

private:
    // Starts a read of lists on the read thread.
    void startRead(CaptureLists lists);
    void applyRead(CaptureLists lists, const CaptureChoices& choices);
    void fillDeviceLists(const CaptureChoices& choices);
    void fillDisplayList(const QList<DisplayInfo>& displays);
    void fillWindowList(const QList<TopLevelWindowInfo>& windows);
    QString buildCameraSourceUrl() const;
    QString buildDesktopSourceUrl() const;
    QString buildWindowSourceUrl() const;
    void fillMicrophoneCombo(const int* preferredIndex, QComboBox* list,
                             const QList<MediaDeviceEntry>& microphones);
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

    CaptureChoicesReader readChoices;
    int readsPending = 0; // reads not answered yet

    friend class SourceDialogTestAccess;
};
