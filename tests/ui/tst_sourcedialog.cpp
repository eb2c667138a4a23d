/*
 * Qt tests for the source dialog and the capture-source strings it produces. They check that
 * device names come back exactly after being built into capture URLs, that the language is taken
 * from stored settings, and how the window picker filters windows and cuts titles. They also cover
 * rows and placeholders with and without an X display, list reading off the GUI thread, refresh
 * keeping choices, typed text surviving page switches, and Browse remembering its folder. The last
 * test opens a chosen camera and microphone in the decoder. initTestCase builds a private sound
 * server with two fake microphones and registers two fake cameras; init clears the stored language
 * and DISPLAY before each test. Tests reach the dialog's widgets through SourceDialogTestAccess
 * and wait for its lists with waitForLists.
 */
#include "ui/sourcedialog.h"

#include "base/settingsstore.h"
#include "input/inputsource.h"
#include "platform/capturedevices.h"
#include "support/filechoice.h"
#include "support/pulseserver.h"
#include "support/testwindows.h"
#include "support/xvfb.h"
#include "support/testsupport.h"
#include "ui/common/uitheme.h"
#include "ui/common/uitranslation.h"
#include "ui/videoinputpanel.h"

#include "uitestkit.h"
#include "../input/decodertestkit.h"

#include <QAudioDevice>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMediaDevices>
#include <QPushButton>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSettings>
#include <QThread>
#include <QUrlQuery>
#include <QtTest>

#include <atomic>
#include <memory>

// Lets TopLevelWindowInfo travel in a QVariant, which QTest needs to use it as a data column type.
Q_DECLARE_METATYPE(TopLevelWindowInfo)

using uitranslation::storedLanguageIsChinese;
using uitranslation::uiText;

namespace {

// Joins every row's text with " | " so a whole combo box can be checked with one comparison. An
// empty box gives an empty string.
QString rowTexts(const QComboBox* list)
{
    QStringList texts;
    for (int i = 0; i < list->count(); ++i)
        texts << list->itemText(i);
    return texts.join(" | ");
}

} // namespace

class TestSourceDialog : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void captureStringsComeBackExact_data();
    void captureStringsComeBackExact();
    void captureStringExamples_data();
    void captureStringExamples();
    void languageFromSettings_data();
    void languageFromSettings();
    void windowPickerAcceptance_data();
    void windowPickerAcceptance();

    void rowsAndPlaceholders();
    void opensBeforeTheListsAreRead_data();
    void opensBeforeTheListsAreRead();
    void displayAndWindowRowsFromX();
    void refreshKeepsAndCarriesRows();
    void typedTextSurvivesPageSwitches();
    void browseStoresFolderAndFallsBackToHome();
    void chosenCameraAndMicrophoneOpenInDecoder();

private:
    // The private sound server that the fake microphones live on. It is kept as a member so it
    // stays up for the whole test case.
    testsupport::PulseServer pulse_;
    // Microphone descriptions in the order Qt reports them, read once after the remapped sources
    // load. The dialog's microphone rows are expected in this order after its "(No microphone)"
    // row.
    QStringList microphones_;
};

void TestSourceDialog::initTestCase()
{
    initQuorbelResources();
    // Every pactl call below talks to this server, so it has to be running first. On failure its
    // error text becomes the message.
    QVERIFY2(pulse_.start(), qPrintable(pulse_.errorString()));
    QByteArray out;
    // Qt lists no monitor sources: two remapped sources stand in for microphones.
    QVERIFY2(testsupport::runProgram("pactl", {"load-module", "module-null-sink", "sink_name=mic_feed"}, &out) == 0,
             out.constData());
    // The description carries spaces and an ampersand, so later tests can check that such a name
    // survives being built into a capture URL and parsed back.
    QVERIFY2(testsupport::runProgram("pactl", {"load-module", "module-remap-source", "master=mic_feed.monitor",
                                               "source_name=desk_mic",
                                               "source_properties=device.description=\"Desk\\ Mic\\ &\\ Line\""},
                                     &out) == 0,
             out.constData());
    QVERIFY2(testsupport::runProgram("pactl", {"load-module", "module-remap-source", "master=mic_feed.monitor",
                                               "source_name=second_mic",
                                               "source_properties=device.description=\"Second\\ Mic\""},
                                     &out) == 0,
             out.constData());
    // Read only after both sources are loaded, so Qt's list already contains them.
    for (const QAudioDevice& d : QMediaDevices::audioInputs())
        microphones_ << d.description();
    QVERIFY2(microphones_.contains("Desk Mic & Line") && microphones_.contains("Second Mic"),
             qPrintable(microphones_.join(", ")));
    // Two fake cameras that differ only in name. The dialog is expected to show them as "Fake Cam
    // A | Fake Cam B".
    registerFakeCaptureDevice(CaptureDeviceKind::Camera, "Fake Cam A", "testsrc2=size=320x180:rate=10");
    registerFakeCaptureDevice(CaptureDeviceKind::Camera, "Fake Cam B", "testsrc2=size=320x180:rate=10");
}

void TestSourceDialog::init()
{
    // An empty stored language means English here, and with no DISPLAY the dialog finds no X
    // server. Tests that need Chinese or an X display set these themselves.
    testsupport::storeUiLanguage({});
    qunsetenv("DISPLAY");
}

void TestSourceDialog::captureStringsComeBackExact_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("microphone");

    // The names mix characters that mean something inside a URL ('&', '#', '=', '+', '?', '%'),
    // percent sequences such as "%41" that must not be decoded, a colon and non-ASCII text. Each
    // name is tried three ways: as camera, as camera beside a microphone, and as microphone.
    const QStringList names{"USB Camera", "Mic & Line", "Mic #2", "a=b", "a+b", "100% gain", "%41", "C:cam", "摄像头 一号",
                            "x%2", "%", "?&=#"};
    for (const QString& name : names) {
        QTest::addRow("camera %s", qPrintable(name)) << name << QString();
        QTest::addRow("camera %s with microphone", qPrintable(name)) << name << "Desk Mic & Line";
        QTest::addRow("microphone %s", qPrintable(name)) << "USB Camera" << name;
    }
}

void TestSourceDialog::captureStringsComeBackExact()
{
    QFETCH(QString, device);
    QFETCH(QString, microphone);

    // The "dshow" scheme with the "video" item mirrors what the camera page builds.
    const QString built = buildCaptureSourceText("dshow", "video", device, microphone);
    // The strip stores a parsed URL, and the main window hands its default
    // rendering to the decoder.
    const QUrl stored = parseChannelSource(built);
    QVERIFY2(stored.isValid(), qPrintable(built));
    // The default QUrl rendering, which is what the decoder receives.
    const QString handed = stored.toString();

    const QList<QPair<QString, QString>> items = QUrlQuery(stored).queryItems();
    QCOMPARE(items.first().first, QString("video"));
    // There is one query item without a microphone, and a second one, audioSource, when a
    // microphone is given.
    QCOMPARE(items.size(), microphone.isEmpty() ? 1 : 2);

    QString video, audio;
    // The camera name must come back character for character from the handed string, and that
    // string must name no audio device.
    QVERIFY(parseDshowUrl(openStringOf(handed), &video, &audio));
    QCOMPARE(video, device);
    QVERIFY(audio.isEmpty());

    // The microphone travels as a nested URL inside audioSource. It is empty when no microphone
    // was chosen.
    const QString micSource = audioSourceOf(handed);
    if (microphone.isEmpty()) {
        QVERIFY(micSource.isEmpty());
        return;
    }
    QCOMPARE(items.last().first, QString("audioSource"));
    // The nested URL names only the audio device, never a video one.
    QVERIFY(parseDshowUrl(micSource, &video, &audio));
    QCOMPARE(audio, microphone);
    QVERIFY(video.isEmpty());
}

void TestSourceDialog::captureStringExamples_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("microphone");
    QTest::addColumn<QString>("expected");

    QTest::newRow("camera") << "dshow" << "video" << "USB Camera" << "" << "dshow://capture?video=USB%20Camera";
    // The microphone URL is nested as the audioSource value. Its '=' is escaped as %3D so the
    // outer query keeps just two items.
    QTest::newRow("camera with microphone")
        << "dshow" << "video" << "USB Camera" << "USB Mic"
        << "dshow://capture?video=USB%20Camera&audioSource=dshow://capture?audio%3DUSB%20Mic";
    // A microphone of only spaces counts as no microphone.
    QTest::newRow("blank microphone writes none")
        << "dshow" << "video" << "USB Camera" << "   " << "dshow://capture?video=USB%20Camera";
    QTest::newRow("monitor") << "desktop" << "monitor" << "1" << "" << "desktop://capture?monitor=1";
    QTest::newRow("monitor with microphone")
        << "desktop" << "monitor" << "0" << "USB Mic"
        << "desktop://capture?monitor=0&audioSource=dshow://capture?audio%3DUSB%20Mic";
    // The window handle is written exactly as the hex text given.
    QTest::newRow("window") << "wgc" << "hwnd" << "0x3e0a52" << "" << "wgc://capture?hwnd=0x3e0a52";
}

void TestSourceDialog::captureStringExamples()
{
    QFETCH(QString, scheme);
    QFETCH(QString, item);
    QFETCH(QString, value);
    QFETCH(QString, microphone);
    QFETCH(QString, expected);
    QCOMPARE(buildCaptureSourceText(scheme, item, value, microphone), expected);
}

void TestSourceDialog::languageFromSettings_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<bool>("chinese");
    QTest::newRow("zh") << QVariant("zh") << true;
    // Per these rows, "ZH_CN" counts as Chinese while "zh-cn" does not.
    QTest::newRow("ZH_CN") << QVariant("ZH_CN") << true;
    QTest::newRow("zh-cn") << QVariant("zh-cn") << false;
    QTest::newRow("en") << QVariant("en") << false;
    QTest::newRow("no key") << QVariant() << false;
}

void TestSourceDialog::languageFromSettings()
{
    QFETCH(QVariant, stored);
    QFETCH(bool, chinese);
    testsupport::storeUiLanguage(stored);
    // uiText returns its second text when the flag is true.
    QCOMPARE(uiText(storedLanguageIsChinese(), "Select source", "选择源"),
             chinese ? QString("选择源") : QString("Select source"));
    SourceDialog dialog;
    QCOMPARE(dialog.windowTitle(), chinese ? QString("选择源") : QString("Select source"));
    // An open dialog keeps the language it was built with.
    testsupport::storeUiLanguage(chinese ? "en" : "zh");
    QCOMPARE(uiText(storedLanguageIsChinese(), "a", "b"), chinese ? QString("a") : QString("b"));
    SourceDialogTestAccess access(dialog);
    QCOMPARE(access.cameraMic()->itemText(0), chinese ? QString("（不使用麦克风）") : QString("(No microphone)"));
}

void TestSourceDialog::windowPickerAcceptance_data()
{
    QTest::addColumn<TopLevelWindowInfo>("window");
    QTest::addColumn<QString>("title");

    TopLevelWindowInfo good;
    good.handle = 0x3e0a52;
    good.title = "Editor";
    good.exists = good.visible = true;
    QTest::newRow("visible titled") << good << "Editor";

    // Copies the accepted window and applies one change, so each row differs from the "visible
    // titled" case in exactly one field.
    auto with = [&](auto change) {
        TopLevelWindowInfo w = good;
        change(w);
        return w;
    };
    // An empty expected title means the picker rejects the window.
    QTest::newRow("gone") << with([](auto& w) { w.exists = false; }) << "";
    QTest::newRow("hidden") << with([](auto& w) { w.visible = false; }) << "";
    QTest::newRow("minimised") << with([](auto& w) { w.minimized = true; }) << "";
    QTest::newRow("other desktop") << with([](auto& w) { w.cloaked = true; }) << "";
    QTest::newRow("owned") << with([](auto& w) { w.owned = true; }) << "";
    QTest::newRow("untitled") << with([](auto& w) { w.title.clear(); }) << "";
    // A title of 383 UTF-16 units is kept whole, while 400 units are cut to 383.
    QTest::newRow("383 characters") << with([](auto& w) { w.title = QString(383, 'x'); }) << QString(383, 'x');
    QTest::newRow("400 characters cut") << with([](auto& w) { w.title = QString(400, QChar(0x7A97)); })
                                        << QString(383, QChar(0x7A97));
    // An emoji across the cut is dropped whole, not halved.
    QTest::newRow("pair across the cut") << with([](auto& w) { w.title = QString(382, 'x') + QString::fromUtf8("😀yz"); })
                                         << QString(382, 'x');
}

void TestSourceDialog::windowPickerAcceptance()
{
    QFETCH(TopLevelWindowInfo, window);
    QFETCH(QString, title);
    QCOMPARE(windowPickerTitle(window), title);
}

void TestSourceDialog::rowsAndPlaceholders()
{
    SourceDialog dialog;
    SourceDialogTestAccess a(dialog);
    QVERIFY(a.waitForLists());
    QCOMPARE(rowTexts(a.sourceType()),
             QString("Local file | URL / network stream | Camera / microphone | Desktop (DXGI) | Window (WGC)"));
    // Local file is the first of the five source types and is selected when the dialog opens.
    QCOMPARE(a.sourceType()->currentIndex(), 0);

    QCOMPARE(rowTexts(a.cameras()), QString("Fake Cam A | Fake Cam B"));
    // Camera rows carry the camera name as string data, which is what goes into the URL.
    QCOMPARE(a.cameras()->itemData(1).typeId(), QMetaType::QString);
    QCOMPARE(a.cameras()->itemData(1).toString(), QString("Fake Cam B"));

    // The same check runs on the camera, desktop and window pages' microphone boxes.
    for (QComboBox* mic : {a.cameraMic(), a.desktopMic(), a.windowMic()}) {
        QCOMPARE(mic->count(), 1 + microphones_.size());
        QCOMPARE(mic->itemText(0), QString("(No microphone)"));
        QCOMPARE(mic->itemData(0).typeId(), QMetaType::QString);
        QVERIFY(mic->itemData(0).toString().isEmpty());
        QCOMPARE(mic->currentIndex(), 0);
        for (int i = 0; i < microphones_.size(); ++i)
            QCOMPARE(mic->itemData(i + 1).toString(), microphones_[i]);
    }

    // Without an X display: one placeholder each.
    QCOMPARE(rowTexts(a.displays()), QString("(No display detected)"));
    // The display placeholder carries monitor 0, so the Desktop page still yields a source.
    QCOMPARE(a.displays()->itemData(0).typeId(), QMetaType::Int);
    QCOMPARE(a.displays()->itemData(0).toInt(), 0);
    QCOMPARE(rowTexts(a.windows()), QString("(No windows — click Refresh)"));
    // The window placeholder carries handle 0, for which the Window page yields an empty source.
    QCOMPARE(a.windows()->itemData(0).typeId(), QMetaType::ULongLong);
    QCOMPARE(a.windows()->itemData(0).toULongLong(), 0ull);

    a.sourceType()->setCurrentIndex(SourceDialog::Desktop);
    QCOMPARE(dialog.selectedSource(), QString("desktop://capture?monitor=0"));
    a.sourceType()->setCurrentIndex(SourceDialog::Window);
    QCOMPARE(dialog.selectedSource(), QString());

    a.sourceType()->setCurrentIndex(SourceDialog::Camera);
    a.cameras()->setCurrentIndex(1);
    QCOMPARE(dialog.selectedSource(), QString("dshow://capture?video=Fake%20Cam%20B"));
    // Microphone rows are found by their data, the device description.
    a.cameraMic()->setCurrentIndex(a.cameraMic()->findData("Desk Mic & Line"));
    const QString withMic = dialog.selectedSource();
    QString video, audio;
    // Renders the URL the same way the main window does before handing it to the decoder.
    QVERIFY(parseDshowUrl(audioSourceOf(QUrl(withMic).toString()), &video, &audio));
    QCOMPARE(audio, QString("Desk Mic & Line"));
    // The microphone of another page is not this page's.
    a.sourceType()->setCurrentIndex(SourceDialog::Desktop);
    // The desktop microphone box is still on "(No microphone)", so no audioSource item is added.
    QCOMPARE(dialog.selectedSource(), QString("desktop://capture?monitor=0"));
}

void TestSourceDialog::opensBeforeTheListsAreRead_data()
{
    QTest::addColumn<bool>("readerWaits");
    // The system's read asks the cameras, the sound server and the X server.
    QTest::newRow("the system's read") << false;
    QTest::newRow("a read that answers only when the test lets it") << true;
}

void TestSourceDialog::opensBeforeTheListsAreRead()
{
    QFETCH(bool, readerWaits);
    // Shared with the read thread, which may still wait on it if the test
    // stops early; released on every way out.
    auto answer = std::make_shared<QSemaphore>();
    // Releases 100 permits, more than the one the waiting reader takes, so the reader returns at
    // once whenever the scope ends.
    const auto releaseReader = qScopeGuard([answer] { answer->release(100); });
    // The thread each read ran on. Read on the GUI thread, the lists would
    // hold the window for as long as the cameras, the sound server and the X
    // server take to answer (half a second and more); the waiting read would
    // hold the dialog's opening until it gives up.
    auto readOn = std::make_shared<std::atomic<QThread*>>(nullptr);
    // The default reader only records its thread and then calls the system read.
    CaptureChoicesReader reader = [readOn](CaptureLists lists) {
        readOn->store(QThread::currentThread());
        return readCaptureChoices(lists);
    };
    if (readerWaits) {
        reader = [answer, readOn](CaptureLists) {
            readOn->store(QThread::currentThread());
            // Waits up to 60 seconds for the test's permit. It returns the late lists either way.
            answer->tryAcquire(1, 60000);
            CaptureChoices choices;
            choices.cameras = {{"Late Cam", "Late Cam"}};
            choices.microphones = {{"Late Mic", "Late Mic"}};
            choices.displays = {{0, "Display — 640×480", QRect(0, 0, 640, 480)}};
            TopLevelWindowInfo window;
            window.handle = 0x2a;
            window.title = "Late window";
            window.exists = window.visible = true;
            choices.windows = {window};
            return choices;
        };
    }

    // The dialog takes the reader and is shown before any list has arrived.
    SourceDialog dialog(nullptr, reader);
    dialog.show();
    SourceDialogTestAccess a(dialog);

    if (readerWaits) {
        // Nothing to offer yet but going without a microphone, and nothing
        // a click on OK could open.
        for (QComboBox* mic : {a.cameraMic(), a.desktopMic(), a.windowMic()})
            QCOMPARE(rowTexts(mic), QString("(No microphone)"));
        // Before the read returns, these boxes are empty, with not even their placeholders.
        QCOMPARE(a.cameras()->count(), 0);
        QCOMPARE(a.displays()->count(), 0);
        QCOMPARE(a.windows()->count(), 0);
        // Every capture page must yield an empty source while its list is still missing.
        for (const int type : {SourceDialog::Camera, SourceDialog::Desktop, SourceDialog::Window}) {
            a.sourceType()->setCurrentIndex(type);
            QCOMPARE(dialog.selectedSource(), QString());
        }
        // One permit lets the waiting reader return its lists.
        answer->release();
    }
    QVERIFY(a.waitForLists());
    // A recorded thread proves the reader actually ran.
    QVERIFY(readOn->load() != nullptr);
    QVERIFY2(readOn->load() != QThread::currentThread(), "the lists were read on the GUI thread");

    if (readerWaits) {
        QCOMPARE(rowTexts(a.cameras()), QString("Late Cam"));
        for (QComboBox* mic : {a.cameraMic(), a.desktopMic(), a.windowMic()})
            QCOMPARE(rowTexts(mic), QString("(No microphone) | Late Mic"));
        QCOMPARE(rowTexts(a.displays()), QString("Display — 640×480"));
        // A window row is its title, two spaces, then the handle in hex inside brackets.
        QCOMPARE(rowTexts(a.windows()), QString("Late window  [0x2a]"));
        a.sourceType()->setCurrentIndex(SourceDialog::Window);
        QCOMPARE(dialog.selectedSource(), QString("wgc://capture?hwnd=0x2a"));
    } else {
        QCOMPARE(rowTexts(a.cameras()), QString("Fake Cam A | Fake Cam B"));
        QCOMPARE(a.cameraMic()->count(), 1 + microphones_.size());
        // No DISPLAY is set, so only the display placeholder appears.
        QCOMPARE(rowTexts(a.displays()), QString("(No display detected)"));
    }
}

void TestSourceDialog::displayAndWindowRowsFromX()
{
    testsupport::PeerProcess xvfb;
    QString error;
    // Screen 0 is 800×600 and screen 1 is 1024×768, joined with Xinerama so the dialog sees two
    // displays.
    const QString display =
        testsupport::startXvfb(xvfb, &error, "800x600x24", {"-screen", "1", "1024x768x24", "+xinerama"});
    QVERIFY2(!display.isEmpty(), qPrintable("needs Xvfb (package xvfb): " + error));
    testsupport::TestWindows windows(display);
    QVERIFY(windows.ok());
    const xcb_window_t editor = windows.create("Editor — 文档");
    // Created not visible, so it is not offered.
    windows.create("Hidden", {}, XCB_WINDOW_NONE, false);
    windows.create("Find", {}, editor); // owned: not offered
    // DISPLAY is set only after the windows exist, so the dialog's first read finds them.
    qputenv("DISPLAY", display.toUtf8());

    SourceDialog dialog;
    SourceDialogTestAccess a(dialog);
    QVERIFY(a.waitForLists());
    QCOMPARE(rowTexts(a.displays()), QString("Display — 800×600 | Display — 1024×768"));
    QCOMPARE(a.displays()->itemData(1).typeId(), QMetaType::Int);
    QCOMPARE(a.displays()->itemData(1).toInt(), 1);
    // The handle is written in lowercase hex without padding.
    const QString editorRow = QString("Editor — 文档  [0x%1]").arg(editor, 0, 16);
    QCOMPARE(rowTexts(a.windows()), editorRow);
    QCOMPARE(a.windows()->itemData(0).typeId(), QMetaType::ULongLong);
    QCOMPARE(a.windows()->itemData(0).toULongLong(), qulonglong(editor));

    a.sourceType()->setCurrentIndex(SourceDialog::Desktop);
    a.displays()->setCurrentIndex(1);
    a.desktopMic()->setCurrentIndex(a.desktopMic()->findData("Second Mic"));
    // Desktop page with monitor 1 and its own microphone choice.
    QCOMPARE(dialog.selectedSource(), QString("desktop://capture?monitor=1&audioSource=dshow://capture?audio%3DSecond%20Mic"));
    a.sourceType()->setCurrentIndex(SourceDialog::Window);
    // The window page's microphone box is still at "(No microphone)", so its source has no
    // audioSource item.
    QCOMPARE(dialog.selectedSource(), QString("wgc://capture?hwnd=0x%1").arg(editor, 0, 16));

    // Refreshing keeps the chosen rows while they exist; a window list
    // that empties falls back to its placeholder.
    const xcb_window_t later = windows.create("Later");
    a.windows()->setCurrentIndex(0);
    // The refresh slots are called by name through the meta-object system.
    QMetaObject::invokeMethod(&dialog, "refreshDxgiMonitors");
    QMetaObject::invokeMethod(&dialog, "refreshWindowList");
    QVERIFY(a.waitForLists());
    QCOMPARE(a.displays()->currentIndex(), 1);
    QCOMPARE(a.windows()->count(), 2);
    // The new window is added after the kept row, and the selection stays on the editor.
    QCOMPARE(a.windows()->itemData(1).toULongLong(), qulonglong(later));
    QCOMPARE(a.windows()->currentIndex(), 0);

    // Without DISPLAY both refreshes fall back to placeholders. The Window page then yields
    // nothing, and the Desktop page falls back to monitor 0 while keeping its microphone.
    qunsetenv("DISPLAY");
    QMetaObject::invokeMethod(&dialog, "refreshDxgiMonitors");
    QMetaObject::invokeMethod(&dialog, "refreshWindowList");
    QVERIFY(a.waitForLists());
    QCOMPARE(rowTexts(a.displays()), QString("(No display detected)"));
    QCOMPARE(rowTexts(a.windows()), QString("(No windows — click Refresh)"));
    QCOMPARE(dialog.selectedSource(), QString());
    a.sourceType()->setCurrentIndex(SourceDialog::Desktop);
    QCOMPARE(dialog.selectedSource(), QString("desktop://capture?monitor=0&audioSource=dshow://capture?audio%3DSecond%20Mic"));
}

void TestSourceDialog::refreshKeepsAndCarriesRows()
{
    const QString lastMic = "Zz Fake Mic";
    // This fake microphone stays registered until it is removed later in this test. Its row is
    // expected to be the last one.
    registerFakeCaptureDevice(CaptureDeviceKind::Microphone, lastMic, "sine=f=1000");
    SourceDialog dialog;
    SourceDialogTestAccess a(dialog);
    QVERIFY(a.waitForLists());
    const int lastRow = a.cameraMic()->findData(lastMic);
    QCOMPARE(lastRow, a.cameraMic()->count() - 1);

    // The camera page's microphone goes to the other two pages.
    a.cameras()->setCurrentIndex(1);
    a.cameraMic()->setCurrentIndex(2);
    a.desktopMic()->setCurrentIndex(1);
    a.windowMic()->setCurrentIndex(lastRow);
    a.refreshDevices()->click();
    QVERIFY(a.waitForLists());
    QCOMPARE(a.cameras()->currentIndex(), 1);
    QCOMPARE(a.cameraMic()->currentIndex(), 2);
    QCOMPARE(a.desktopMic()->currentIndex(), 2);
    QCOMPARE(a.windowMic()->currentIndex(), 2);

    // A camera-page row that no longer exists leaves the other pages' own
    // choices alone.
    a.cameraMic()->setCurrentIndex(lastRow);
    a.desktopMic()->setCurrentIndex(1);
    a.windowMic()->setCurrentIndex(0);
    unregisterFakeCaptureDevice(CaptureDeviceKind::Microphone, lastMic);
    unregisterFakeCaptureDevice(CaptureDeviceKind::Camera, "Fake Cam B");
    // After this refresh only Fake Cam A is left, the camera page's microphone drops to "(No
    // microphone)", and the other pages keep their own rows.
    a.refreshDevices()->click();
    QVERIFY(a.waitForLists());
    // Registered again only after the refresh, so the lists checked below still lack it while
    // later tests see two cameras.
    registerFakeCaptureDevice(CaptureDeviceKind::Camera, "Fake Cam B", "testsrc2=size=320x180:rate=10");
    QCOMPARE(a.cameras()->count(), 1);
    QCOMPARE(a.cameras()->currentIndex(), 0);
    QCOMPARE(a.cameraMic()->currentIndex(), 0);
    QCOMPARE(a.desktopMic()->currentIndex(), 1);
    QCOMPARE(a.windowMic()->currentIndex(), 0);
}

void TestSourceDialog::typedTextSurvivesPageSwitches()
{
    SourceDialog dialog;
    SourceDialogTestAccess a(dialog);
    dialog.show();
    // Indices of the five pages currently shown. Exactly one is expected at a time.
    const auto visiblePages = [&] {
        QList<int> shown;
        for (int i = 0; i < 5; ++i) {
            if (a.pages()[i]->isVisible())
                shown << i;
        }
        return shown;
    };
    QCOMPARE(visiblePages(), QList<int>{0});
    // The surrounding spaces and tab are trimmed when the source is read back.
    a.filePath()->setText("  /media/clip one.mp4 \t");
    a.sourceType()->setCurrentIndex(SourceDialog::NetworkUrl);
    QCOMPARE(visiblePages(), QList<int>{1});
    a.url()->setText(" rtmp://example.test/live/key ");
    QCOMPARE(dialog.selectedSource(), QString("rtmp://example.test/live/key"));
    a.sourceType()->setCurrentIndex(SourceDialog::Window);
    QCOMPARE(visiblePages(), QList<int>{4});
    a.sourceType()->setCurrentIndex(SourceDialog::LocalFile);
    QCOMPARE(dialog.selectedSource(), QString("/media/clip one.mp4"));
    a.sourceType()->setCurrentIndex(SourceDialog::NetworkUrl);
    QCOMPARE(dialog.selectedSource(), QString("rtmp://example.test/live/key"));
}

void TestSourceDialog::browseStoresFolderAndFallsBackToHome()
{
    // The folder sits under home and its name holds a space.
    const QString folder = QDir::homePath() + "/media folder";
    QVERIFY(QDir().mkpath(folder));
    QFile clip(folder + "/clip.mp4");
    QVERIFY(clip.open(QIODevice::WriteOnly));
    clip.close();

    SourceDialog dialog;
    SourceDialogTestAccess a(dialog);
    QString shownFolder;
    // The handler runs on the next QFileDialog that opens modally. It records the starting folder
    // and then picks the clip.
    whenModal<QFileDialog>([&](QFileDialog* files) {
        shownFolder = files->directory().absolutePath();
        testsupport::chooseInFileDialog(files, folder + "/clip.mp4");
    });
    a.browse()->click();
    // The first Browse starts in the home folder.
    QCOMPARE(shownFolder, QDir::homePath());
    QCOMPARE(a.filePath()->text(), folder + "/clip.mp4");
    {
        // The chosen file's folder is stored under source/lastMediaDirectory.
        QSettings s(settingsstore::kOrganisation, settingsstore::kApplication);
        QCOMPARE(s.value("source/lastMediaDirectory").toString(), folder);
    }

    // The stored folder is where the next Browse starts; cancelling keeps the text.
    whenModal<QFileDialog>([&](QFileDialog* files) {
        shownFolder = files->directory().absolutePath();
        files->reject();
    });
    a.browse()->click();
    QCOMPARE(shownFolder, folder);
    QCOMPARE(a.filePath()->text(), folder + "/clip.mp4");

    // A stored folder that is gone falls back to home.
    QVERIFY(QDir(folder).removeRecursively());
    whenModal<QFileDialog>([&](QFileDialog* files) {
        shownFolder = files->directory().absolutePath();
        files->reject();
    });
    a.browse()->click();
    QCOMPARE(shownFolder, QDir::homePath());
}

void TestSourceDialog::chosenCameraAndMicrophoneOpenInDecoder()
{
    // The tone reaches "Desk Mic & Line" through the sink it remaps.
    const QString tone = testsupport::toneWav(30, 1000);
    QVERIFY(!tone.isEmpty());
    testsupport::PeerProcess player;
    // paplay writes into the null sink, whose monitor feeds the "Desk Mic & Line" remapped source.
    QVERIFY2(player.start("paplay", {"-d", "mic_feed", tone}, 0, testsupport::PeerProcess::Wait::None),
             qPrintable(player.errorString()));
    // The camera name carries '#', '&' and spaces, so URL escaping is exercised end to end.
    const QString camera = "E2E Cam #1 & Co";
    registerFakeCaptureDevice(CaptureDeviceKind::Camera, camera, "testsrc2=size=320x180:rate=30,realtime");

    VideoInputPanel panel(0);
    // When the panel opens its SourceDialog, this handler waits for the lists, picks the camera
    // and microphone, then accepts.
    whenModal<SourceDialog>([&](SourceDialog* dialog) {
        SourceDialogTestAccess d(*dialog);
        QVERIFY(d.waitForLists());
        d.sourceType()->setCurrentIndex(SourceDialog::Camera);
        d.cameras()->setCurrentIndex(d.cameras()->findData(camera));
        d.cameraMic()->setCurrentIndex(d.cameraMic()->findData("Desk Mic & Line"));
        dialog->accept();
    });
    panel.findChild<QPushButton*>()->click(); // the source button comes first
    const QString source = panel.sourceUrl().toString();
    // The panel must pass on a camera URL built by the dialog.
    QVERIFY2(source.startsWith("dshow://capture?video="), qPrintable(source));

    {
        // The rig is scoped so the decoder is gone before the fake camera is removed.
        DecoderRig rig(QSize(320, 180));
        rig.open(source);
        QVERIFY2(QTest::qWaitFor([&] { return rig.pictures.count() >= 10; }, 15000),
                 qPrintable(rig.recorder.errors.join("; ")));
        QVERIFY(decodertest::audioArrives(rig.decoder, 10000));

        // Half a second of the microphone read in one piece, so that no gap
        // of an empty queue lies inside: count the left channel's zero
        // crossings.
        constexpr int kFrames = FFmpegVideoDecoder::kOutputSampleRate / 2;
        QVERIFY(QTest::qWaitFor([&] { return FFmpegVideoDecoderProbe::queuedAudioFrames(rig.decoder) >= kFrames; },
                                10000));
        // Samples come interleaved in two channels, so the buffer holds 2 × kFrames floats and the
        // left channel sits at even indices.
        std::vector<float> buffer(2 * kFrames);
        rig.decoder.readAudio(buffer.data(), kFrames);
        std::vector<float> samples(kFrames);
        for (int i = 0; i < kFrames; ++i)
            samples[i] = buffer[2 * i];
        int crossings = 0;
        // Each sign change counts once, and a sine changes sign twice per period. For 1000 Hz over
        // 0.5 s there are 500 periods, so 1000 crossings, and 1000 / 2 / 0.5 gives 1000 Hz.
        for (int i = 1; i < kFrames; ++i)
            crossings += (samples[i - 1] < 0) != (samples[i] < 0);
        const double hz = crossings / 2.0 / 0.5;
        QVERIFY2(hz > 950 && hz < 1050, qPrintable(QString("%1 Hz").arg(hz)));
        QVERIFY2(rig.recorder.errors.isEmpty(), qPrintable(rig.recorder.errors.join("; ")));
    }
    unregisterFakeCaptureDevice(CaptureDeviceKind::Camera, camera);
}

QUORB_TEST_MAIN(TestSourceDialog)
#include "tst_sourcedialog.moc"
