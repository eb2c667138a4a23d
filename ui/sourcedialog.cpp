#include "ui/sourcedialog.h"

#include "base/exitdrainedpool.h"
#include "base/handedrun.h"
#include "ui/common/filechooser.h"
#include "base/settingsstore.h"
#include "platform/capturedevices.h"
#include "platform/displaylist.h"
#include "platform/threadpriority.h"
#include "ui/common/uitheme.h"
#include "ui/common/uitranslation.h"

#include <QAudioDevice>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMediaDevices>
#include <QPushButton>
#include <QSettings>
#include <QThreadPool>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

using uitranslation::storedLanguageIsChinese;
using uitranslation::uiText;

namespace {

constexpr int kMaxWindowTitle = 383;
const QString kCaptureHost = QStringLiteral("capture");
const QString kLastMediaDirectoryKey = QStringLiteral("source/lastMediaDirectory");

QString noMicrophoneText() { return uiText(storedLanguageIsChinese(), "(No microphone)", "（不使用麦克风）"); }
// Shown in the camera list once a read found none; the list itself stays
// empty, so the page still yields no source.
QString noCameraText() { return uiText(storedLanguageIsChinese(), "No camera found", "未找到摄像头"); }

// QUrlQuery reads "%XX" in a value as an escape already made, so a device
// name holding "%41" or a "%" before other text would come back as another
// name; a literal "%" has to go in as "%25".
QString escapePercent(QString text) { return text.replace(QLatin1Char('%'), QStringLiteral("%25")); }

QString captureUrlText(const QString& scheme, const QList<QPair<QString, QString>>& items,
                       QUrl::ComponentFormattingOptions format)
{
    QUrl url;
    url.setScheme(scheme);
    url.setHost(kCaptureHost, QUrl::DecodedMode);
    QUrlQuery query;
    for (const auto& [key, value] : items)
        query.addQueryItem(key, value);
    url.setQuery(query);
    return url.toString(format);
}

// The current row's data of a list, as text and trimmed.
QString currentDataText(const QComboBox* list)
{
    if (!list || list->currentIndex() < 0)
        return {};
    return list->currentData().toString().trimmed();
}

void appendDeviceRows(QComboBox* list, const QList<MediaDeviceEntry>& devices)
{
    for (const MediaDeviceEntry& device : devices)
        list->addItem(device.name, device.label);
}

MediaDeviceEntry entryFor(const QString& description, const QByteArray& id)
{
    const QString text = description.isEmpty() ? QString::fromUtf8(id) : description;
    return {text, text};
}

// The one thread that reads the capture lists, so reads answer in the order
// they were asked. It lives as long as the program and is drained at its end;
// a read still asking a wedged device then is left behind, not waited for
// (base/exitdrainedpool.h).
QThreadPool& captureReadPool()
{
    // Thread owner: ui/sourcedialog.cpp
    static QThreadPool* pool = exitdrainedpool::create("capture-list reads", 1, -1);
    return *pool;
}

QList<MediaDeviceEntry> withFakes(QList<MediaDeviceEntry> devices, CaptureDeviceKind kind)
{
    for (const QString& name : fakeCaptureDeviceNames(kind))
        devices.append({name, name});
    return devices;
}

// A capture page: what to capture on the upper row, the microphone on the
// lower one, and a refresh button ending one of the two rows. The lists and
// the button come back through the last three arguments.
enum class RefreshRow { Capture, Microphone };

QWidget* buildCapturePage(QWidget* parent, const QString& captureLabel, int captureWidth,
                          const QString& microphoneLabel, int microphoneWidth, const QString& refreshText,
                          RefreshRow refreshRow, QComboBox*& captureList, QComboBox*& microphoneList,
                          QPushButton*& refreshButton)
{
    auto* page = new QWidget(parent);
    auto* rows = new QVBoxLayout(page);
    rows->setContentsMargins(0, 0, 0, 0);
    // The refresh button is made right after the list of its row, so the
    // tab order runs along the rows.
    const auto addRow = [&](const QString& label, int width, bool withRefresh) {
        auto* row = new QHBoxLayout;
        auto* list = new QComboBox(page);
        list->setMinimumContentsLength(width);
        row->addWidget(new QLabel(label, page));
        row->addWidget(list, 1);
        if (withRefresh) {
            refreshButton = new QPushButton(refreshText, page);
            row->addWidget(refreshButton);
        }
        rows->addLayout(row);
        return list;
    };
    captureList = addRow(captureLabel, captureWidth, refreshRow == RefreshRow::Capture);
    microphoneList = addRow(microphoneLabel, microphoneWidth, refreshRow == RefreshRow::Microphone);
    return page;
}

} // namespace

QList<MediaDeviceEntry> listVideoInputDevices()
{
    QList<MediaDeviceEntry> devices;
    for (const QString& camera : listCameraNames())
        devices.append({camera, camera});
    return withFakes(devices, CaptureDeviceKind::Camera);
}

QList<MediaDeviceEntry> listAudioInputDevices()
{
    QList<MediaDeviceEntry> devices;
    for (const QAudioDevice& microphone : QMediaDevices::audioInputs())
        devices.append(entryFor(microphone.description(), microphone.id()));
    return withFakes(devices, CaptureDeviceKind::Microphone);
}

CaptureChoices readCaptureChoices(CaptureLists lists)
{
    CaptureChoices choices;
    if (lists & CaptureList::Devices) {
        choices.cameras = listVideoInputDevices();
        choices.microphones = listAudioInputDevices();
    }
    if (lists & CaptureList::Displays)
        choices.displays = listDisplays();
    if (lists & CaptureList::Windows)
        choices.windows = enumerateTopLevelWindows();
    return choices;
}

QString buildCaptureSourceText(const QString& scheme, const QString& item, const QString& value,
                               const QString& microphone)
{
    QList<QPair<QString, QString>> items{{item, escapePercent(value)}};
    const QString mic = microphone.trimmed();
    if (!mic.isEmpty()) {
        // The decoder percent-decodes the pretty-decoded "audioSource" value
        // once more, so every "%" of the rendered microphone URL (its own
        // escapes included) is escaped again.
        const QString micUrl =
            captureUrlText(QStringLiteral("dshow"), {{QStringLiteral("audio"), escapePercent(mic)}}, QUrl::PrettyDecoded);
        items.append({QStringLiteral("audioSource"), escapePercent(micUrl)});
    }
    return captureUrlText(scheme, items, QUrl::FullyEncoded);
}

QString windowPickerTitle(const TopLevelWindowInfo& window)
{
    if (!window.exists || !window.visible || window.minimized || window.cloaked || window.owned)
        return {};
    QString title = window.title.left(kMaxWindowTitle);
    // Never leave half of a character that needs two UTF-16 units.
    if (title.size() == kMaxWindowTitle && title.back().isHighSurrogate())
        title.chop(1);
    return title;
}

QString windowPickerRowText(const QString& title, quint64 handle)
{
    return QStringLiteral("%1  [0x%2]").arg(title, QString::number(handle, 16));
}

SourceDialog::SourceDialog(QWidget* parent, CaptureChoicesReader reader)
    : QDialog(parent)
    , readChoices(std::move(reader))
{
    // The texts follow the language the window last stored.
    const bool zh = storedLanguageIsChinese();
    setWindowTitle(uiText(zh, "Select source", "选择源"));
    setModal(true);
    resize(560, 280);
    setStyleSheet(QStringLiteral(
        "QDialog { background:%1; color:white; }"
        // Style sheet colours do not pass to children: without this the
        // labels keep the palette's dark text on the dark background.
        "QLabel { color:white; }"
        "QLineEdit { background:%2; color:white; padding:5px; border-radius:4px; }"
        "QComboBox { background:%2; color:white; padding:5px; }")
        .arg(QLatin1String(uitheme::kGrey20), QLatin1String(uitheme::kGrey2B))
        + uitheme::greyButtonStyleSheet("padding:5px 10px; border-radius:4px;"));

    sourceTypeList = new QComboBox(this);
    sourceTypeList->addItem(uiText(zh, "Local file", "本地文件"));
    sourceTypeList->addItem(uiText(zh, "URL / network stream", "URL / 网络流"));
    sourceTypeList->addItem(uiText(zh, "Camera / microphone", "摄像头 / 麦克风"));
    sourceTypeList->addItem(uiText(zh, "Desktop (DXGI)", "桌面 (DXGI)"));
    sourceTypeList->addItem(uiText(zh, "Window (WGC)", "窗口 (WGC)"));

    const QString microphoneLabel = uiText(zh, "Microphone:", "麦克风：");

    filePage = new QWidget(this);
    {
        auto* row = new QHBoxLayout(filePage);
        row->setContentsMargins(0, 0, 0, 0);
        filePathEdit = new QLineEdit(filePage);
        browseButton = new QPushButton(uiText(zh, "Browse…", "浏览…"), filePage);
        row->addWidget(filePathEdit);
        row->addWidget(browseButton);
    }

    urlPage = new QWidget(this);
    {
        auto* row = new QHBoxLayout(urlPage);
        row->setContentsMargins(0, 0, 0, 0);
        urlEdit = new QLineEdit(urlPage);
        urlEdit->setPlaceholderText(QStringLiteral("rtmp://  http://  rtsp:// …"));
        row->addWidget(urlEdit);
    }

    cameraPage = buildCapturePage(this, uiText(zh, "Camera:", "摄像头："), 28, microphoneLabel,
                                   28, uiText(zh, "Refresh devices", "刷新设备"),
                                   RefreshRow::Microphone, cameraList, cameraMicrophoneList, refreshDevicesButton);
    desktopPage = buildCapturePage(this, uiText(zh, "Display:", "显示器："), 26,
                                    microphoneLabel, 26,
                                    uiText(zh, "Refresh displays", "刷新显示器"),
                                    RefreshRow::Capture, displayList, desktopMicrophoneList, refreshDisplaysButton);
    windowPage = buildCapturePage(this, uiText(zh, "Window:", "窗口："), 28, microphoneLabel,
                                   26, uiText(zh, "Refresh windows", "刷新窗口"),
                                   RefreshRow::Capture, windowList, windowMicrophoneList, refreshWindowsButton);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(uiText(zh, "OK", "确定"));
    buttons->button(QDialogButtonBox::Cancel)->setText(uiText(zh, "Cancel", "取消"));
    // Some desktop styles give standard buttons icons; this dialog has none.
    buttons->button(QDialogButtonBox::Ok)->setIcon(QIcon());
    buttons->button(QDialogButtonBox::Cancel)->setIcon(QIcon());

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(uiText(zh, "Source type:", "源类型："), this));
    layout->addWidget(sourceTypeList);
    layout->addSpacing(10);
    for (QWidget* page : {filePage, urlPage, cameraPage, desktopPage, windowPage})
        layout->addWidget(page);
    // Room the pages do not take goes below them, not between the label
    // and the list it names.
    layout->addStretch(1);
    layout->addSpacing(10);
    layout->addWidget(buttons);

    connect(browseButton, &QPushButton::clicked, this, &SourceDialog::browseFile);
    connect(refreshDevicesButton, &QPushButton::clicked, this, &SourceDialog::refreshCaptureDevices);
    connect(refreshDisplaysButton, &QPushButton::clicked, this, &SourceDialog::refreshDxgiMonitors);
    connect(refreshWindowsButton, &QPushButton::clicked, this, &SourceDialog::refreshWindowList);
    connect(sourceTypeList, &QComboBox::currentIndexChanged, this, &SourceDialog::sourceTypeChanged);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    sourceTypeChanged(LocalFile);
    // Going without a microphone needs no read.
    for (QComboBox* microphones : {cameraMicrophoneList, desktopMicrophoneList, windowMicrophoneList})
        microphones->addItem(noMicrophoneText(), QString());
    startRead(CaptureList::Devices | CaptureList::Displays | CaptureList::Windows);
}

QString SourceDialog::selectedSource() const
{
    if (!sourceTypeList)
        return {};
    switch (sourceTypeList->currentIndex()) {
    case LocalFile:
        return filePathEdit->text().trimmed();
    case NetworkUrl:
        return urlEdit->text().trimmed();
    case Camera:
        return buildCameraSourceUrl();
    case Desktop:
        return buildDesktopSourceUrl();
    case Window:
        return buildWindowSourceUrl();
    default:
        return {};
    }
}

SourceDialog::SourceType SourceDialog::selectedType() const
{
    return sourceTypeList ? SourceType(sourceTypeList->currentIndex()) : LocalFile;
}

void SourceDialog::browseFile()
{
    QSettings settings(settingsstore::kOrganisation, settingsstore::kApplication);
    QString folder = settings.value(kLastMediaDirectoryKey, QDir::homePath()).toString();
    if (!QDir(folder).exists())
        folder = QDir::homePath();
    const QString path = filechooser::openFileName(
        this, uiText(storedLanguageIsChinese(), "Select media file", "选择媒体文件"), folder,
        uiText(storedLanguageIsChinese(), "Media (*.mp4 *.mov *.mkv *.avi *.mp3 *.wav);;All files (*)",
               "媒体文件 (*.mp4 *.mov *.mkv *.avi *.mp3 *.wav);;所有文件 (*)"));
    if (path.isEmpty())
        return;
    filePathEdit->setText(path);
    settings.setValue(kLastMediaDirectoryKey, QFileInfo(path).absolutePath());
}

void SourceDialog::sourceTypeChanged(int index)
{
    QWidget* const pages[] = {filePage, urlPage, cameraPage, desktopPage, windowPage};
    for (int type = LocalFile; type <= Window; ++type)
        pages[type]->setVisible(type == index);
}

void SourceDialog::refreshCaptureDevices() { startRead(CaptureList::Devices); }

void SourceDialog::refreshDxgiMonitors() { startRead(CaptureList::Displays); }

void SourceDialog::refreshWindowList() { startRead(CaptureList::Windows); }

void SourceDialog::startRead(CaptureLists lists)
{
    ++readsPending;
    // A child of the dialog: a dialog closed before the answer never sees
    // it. One read thread answers in the order asked, so the newest read of
    // a list is the one whose rows stay.
    auto* watcher = new QFutureWatcher<Handed<CaptureChoices>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, lists] {
        --readsPending;
        applyRead(lists, watcher->result().get());
        watcher->deleteLater();
    });
    // Thread owner: ui/sourcedialog.cpp
    watcher->setFuture(runHandedOver<CaptureChoices>(&captureReadPool(), [reader = readChoices, lists] {
        platform::applyThreadRole(platform::ThreadRole::Background);
        return reader(lists);
    }));
}

void SourceDialog::applyRead(CaptureLists lists, const CaptureChoices& choices)
{
    if (lists & CaptureList::Devices)
        fillDeviceLists(choices);
    if (lists & CaptureList::Displays)
        fillDisplayList(choices.displays);
    if (lists & CaptureList::Windows)
        fillWindowList(choices.windows);
}

void SourceDialog::fillDeviceLists(const CaptureChoices& choices)
{
    const int cameraRow = cameraList->currentIndex();
    const int microphoneRow = cameraMicrophoneList->currentIndex();
    cameraList->clear();
    cameraMicrophoneList->clear();

    // A list with a placeholder selects no row by itself: the placeholder
    // goes before rows come in and is set only when none did.
    cameraList->setPlaceholderText(QString());
    appendDeviceRows(cameraList, choices.cameras);
    if (cameraList->count() == 0)
        cameraList->setPlaceholderText(noCameraText());
    cameraMicrophoneList->addItem(noMicrophoneText(), QString());
    appendDeviceRows(cameraMicrophoneList, choices.microphones);

    if (cameraRow >= 0 && cameraRow < cameraList->count())
        cameraList->setCurrentIndex(cameraRow);
    if (microphoneRow >= 0 && microphoneRow < cameraMicrophoneList->count())
        cameraMicrophoneList->setCurrentIndex(microphoneRow);

    fillMicrophoneCombo(&microphoneRow, desktopMicrophoneList, choices.microphones);
    fillMicrophoneCombo(&microphoneRow, windowMicrophoneList, choices.microphones);
}

void SourceDialog::fillMicrophoneCombo(const int* preferredIndex, QComboBox* list,
                                       const QList<MediaDeviceEntry>& microphones)
{
    const int previousRow = list->currentIndex();
    list->clear();
    list->addItem(noMicrophoneText(), QString());
    appendDeviceRows(list, microphones);
    const auto inRange = [list](int row) { return row >= 0 && row < list->count(); };
    if (preferredIndex && inRange(*preferredIndex))
        list->setCurrentIndex(*preferredIndex);
    else if (inRange(previousRow))
        list->setCurrentIndex(previousRow);
}

void SourceDialog::fillDisplayList(const QList<DisplayInfo>& displays)
{
    const int previousRow = displayList->currentIndex();
    displayList->clear();
    for (const DisplayInfo& display : displays)
        displayList->addItem(display.label, display.outputIndex);
    if (displayList->count() == 0)
        displayList->addItem(uiText(storedLanguageIsChinese(), "(No display detected)", "（未检测到显示器）"), 0);
    if (previousRow >= 0 && previousRow < displayList->count())
        displayList->setCurrentIndex(previousRow);
}

void SourceDialog::fillWindowList(const QList<TopLevelWindowInfo>& windows)
{
    const int previousRow = windowList->currentIndex();
    windowList->clear();
    for (const TopLevelWindowInfo& window : windows) {
        const QString title = windowPickerTitle(window);
        if (!title.isEmpty())
            windowList->addItem(windowPickerRowText(title, window.handle), qulonglong(window.handle));
    }
    if (windowList->count() == 0) {
        windowList->addItem(uiText(storedLanguageIsChinese(), "(No windows — click Refresh)", "（无可用窗口，点刷新）"),
                             qulonglong(0));
    }
    if (previousRow >= 0 && previousRow < windowList->count())
        windowList->setCurrentIndex(previousRow);
}

QString SourceDialog::microphoneOf(const QComboBox* list) const
{
    // Row 0 is "(No microphone)" with empty data, so the data test covers it.
    return currentDataText(list);
}

QString SourceDialog::buildCameraSourceUrl() const
{
    if (!cameraList || cameraList->count() == 0)
        return {};
    const QString camera = currentDataText(cameraList);
    if (camera.isEmpty())
        return {};
    return buildCaptureSourceText(QStringLiteral("dshow"), QStringLiteral("video"), camera,
                                  microphoneOf(cameraMicrophoneList));
}

QString SourceDialog::buildDesktopSourceUrl() const
{
    if (!displayList || displayList->count() == 0)
        return {};
    const int output = displayList->currentData().toInt();
    return buildCaptureSourceText(QStringLiteral("desktop"), QStringLiteral("monitor"), QString::number(output),
                                  microphoneOf(desktopMicrophoneList));
}

QString SourceDialog::buildWindowSourceUrl() const
{
    if (!windowList || windowList->count() == 0)
        return {};
    const qulonglong handle = windowList->currentData().toULongLong();
    if (handle == 0)
        return {};
    return buildCaptureSourceText(QStringLiteral("wgc"), QStringLiteral("hwnd"),
                                  QStringLiteral("0x") + QString::number(handle, 16),
                                  microphoneOf(windowMicrophoneList));
}
