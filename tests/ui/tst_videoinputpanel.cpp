#include "ui/videoinputpanel.h"

#include "base/clock.h"
#include "engine/framepool.h"
#include "support/testpictures.h"
#include "support/testsupport.h"
#include "support/videoinputpaneltestaccess.h"
#include "ui/common/uitheme.h"
#include "ui/thumbnaillabel.h"

#include "uitestkit.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Every signal of a strip, in the order emitted.
class SignalLog {
public:
    explicit SignalLog(VideoInputPanel& p)
    {
        QObject::connect(&p, &VideoInputPanel::outputToPreviewToggled, &p,
                         [this](bool on) { add(QString("output(%1)").arg(on)); });
        QObject::connect(&p, &VideoInputPanel::programSeekRequested, &p,
                         [this](qint64 ms) { add(QString("seek(%1)").arg(ms)); });
        QObject::connect(&p, &VideoInputPanel::mediaSourceUnloaded, &p,
                         [this](int ch) { add(QString("unloaded(%1)").arg(ch)); });
        QObject::connect(&p, &VideoInputPanel::channelMediaChanged, &p,
                         [this](int ch) { add(QString("media(%1)").arg(ch)); });
        QObject::connect(&p, &VideoInputPanel::playbackStateChanged, &p,
                         [this](bool on) { add(QString("playing(%1)").arg(on)); });
        QObject::connect(&p, &VideoInputPanel::localChannelVolumeChanged, &p, [this] { add("volume"); });
    }
    // What was emitted since the last call.
    QStringList take() { return std::exchange(entries_, {}); }

private:
    void add(const QString& entry) { entries_ << entry; }
    QStringList entries_;
};

// A 1280x720 picture with red, green, blue and white quadrants.
// A token of the pool's size, its pixels drawn by `paint`.
FrameTokenPtr poolFrame(FramePool& pool, const std::function<void(QImage&)>& paint)
{
    FrameTokenPtr token = pool.acquire();
    token->width = pool.width();
    token->height = pool.height();
    token->bytesPerLine = token->width * 4;
    token->data.resize(qsizetype(token->bytesPerLine) * token->height);
    QImage image(reinterpret_cast<uchar*>(token->data.data()), token->width, token->height, token->bytesPerLine,
                 QImage::Format_RGBA8888);
    paint(image);
    return token;
}

FrameTokenPtr quadrantFrame(FramePool& pool)
{
    return poolFrame(pool, [](QImage& image) { testsupport::paintQuadrants(image); });
}

FrameTokenPtr solidFrame(FramePool& pool, const QColor& colour)
{
    return poolFrame(pool, [&colour](QImage& image) { image.fill(colour); });
}

bool near(QColor a, QColor b)
{
    return qAbs(a.red() - b.red()) < 8 && qAbs(a.green() - b.green()) < 8 && qAbs(a.blue() - b.blue()) < 8;
}

} // namespace

class TestVideoInputPanel : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void titleAndSeekSlider_data();
    void titleAndSeekSlider();
    void seekRequests_data();
    void seekRequests();
    void signalsThroughTheStates();
    void settersEmitNothing();
    void setSourceStoresEvenInvalidUrl();
    void sourceTextParsing_data();
    void sourceTextParsing();
    void noSignalShowsOverThePicture();
    void openingShowsForASlowOpenOnly_data();
    void openingShowsForASlowOpenOnly();
    void refusalShowsBoxWithValidatorText();
    void refusalWithoutTextIsSilent();
    void chooserResultIsLoaded();
    void frameIsLetterboxedAndReturned();
    void laterFramesReplaceTheKeptOne_data();
    void laterFramesReplaceTheKeptOne();
    void aNewFrameRepaintsTheThumbnailAlone();
    void malformedTokensChangeNothing_data();
    void malformedTokensChangeNothing();
    void theNewestFrameWaitingIsShown();
    void aThumbnailMadeBeforeAResizeFitsTheNewSize();
    void goesOrUnloadsWhileAThumbnailIsMade_data();
    void goesOrUnloadsWhileAThumbnailIsMade();
};

void TestVideoInputPanel::initTestCase()
{
    initQuorbelResources();
}

void TestVideoInputPanel::titleAndSeekSlider_data()
{
    QTest::addColumn<int>("channel");
    QTest::addColumn<qint64>("position");
    QTest::addColumn<qint64>("duration");
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("slider");

    QTest::newRow("start of a known duration") << 0 << 0ll << 90000ll << "CH1 | 00:00 / 01:30" << 0;
    QTest::newRow("hours dropped") << 1 << 3725000ll << 4000000ll << "CH2 | 02:05 / 06:40" << 931;
    QTest::newRow("half way") << 2 << 110000ll << 220000ll << "CH3 | 01:50 / 03:40" << 500;
    QTest::newRow("beyond the duration") << 3 << 9000ll << 4000ll << "CH4 | 00:09 / 00:04" << 1000;
    QTest::newRow("unknown duration") << 0 << 12999ll << -1ll << "CH1 | 00:12 / --:--" << 0;
    QTest::newRow("zero duration is unknown") << 0 << 5000ll << 0ll << "CH1 | 00:05 / --:--" << 0;
}

void TestVideoInputPanel::titleAndSeekSlider()
{
    QFETCH(int, channel);
    QFETCH(qint64, position);
    QFETCH(qint64, duration);
    QFETCH(QString, title);
    QFETCH(int, slider);

    VideoInputPanel panel(channel);
    VideoInputPanelTestAccess a(panel);
    QCOMPARE(a.title(), QString("CH%1 | 00:00 / 00:00").arg(channel + 1));
    SignalLog log(panel);
    panel.setDurationMs(duration);
    panel.onChannelFrame(nullptr, position);
    QCOMPARE(panel.positionMs(), position);
    // A frame without pixels leaves the title to the strip's timer.
    QTRY_COMPARE_WITH_TIMEOUT(a.title(), title, kEventuallyMs);
    QCOMPARE(a.seek()->value(), slider);
    QCOMPARE(log.take(), QStringList{});
}

void TestVideoInputPanel::seekRequests_data()
{
    QTest::addColumn<qint64>("duration");
    QTest::addColumn<int>("value");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<qint64>("position");

    QTest::newRow("cut to a thousandth") << 3001ll << 500 << QStringList{"seek(1500)"} << 1500ll;
    QTest::newRow("end") << 90000ll << 1000 << QStringList{"seek(90000)"} << 90000ll;
    QTest::newRow("start") << 90000ll << 0 << QStringList{"seek(0)"} << 0ll;
    QTest::newRow("unknown duration") << -1ll << 500 << QStringList{} << 7000ll;
}

void TestVideoInputPanel::seekRequests()
{
    QFETCH(qint64, duration);
    QFETCH(int, value);
    QFETCH(QStringList, expected);
    QFETCH(qint64, position);

    VideoInputPanel panel(0);
    VideoInputPanelTestAccess a(panel);
    panel.setDurationMs(duration);
    // Start away from the requested value so the move changes it.
    panel.onChannelFrame(nullptr, 7000);
    a.seek()->setValue(value == 500 ? 400 : 500);
    if (duration > 0)
        panel.onChannelFrame(nullptr, 7000);
    SignalLog log(panel);
    a.seek()->setValue(value);
    QCOMPARE(log.take(), expected);
    QCOMPARE(panel.positionMs(), position);
    // Releasing the handle asks again for the same place.
    emit a.seek()->sliderReleased();
    QCOMPARE(log.take(), expected);
}

void TestVideoInputPanel::signalsThroughTheStates()
{
    VideoInputPanel panel(2);
    VideoInputPanelTestAccess a(panel);
    SignalLog log(panel);

    // Play with nothing loaded flips the flag anyway.
    a.play()->click();
    QCOMPARE(log.take(), QStringList{"playing(1)"});
    QCOMPARE(a.play()->text(), QString("⏸"));
    a.play()->click();
    QCOMPARE(log.take(), QStringList{"playing(0)"});

    panel.setSource("  /tmp/clip one.mp4 ");
    QCOMPARE(log.take(), (QStringList{"media(2)", "playing(1)"}));
    QCOMPARE(panel.sourceUrl(), QUrl::fromLocalFile("/tmp/clip one.mp4"));
    QVERIFY(panel.isPlaying());
    QCOMPARE(a.title(), QString("CH3 | 00:00 / --:--"));

    a.play()->click(); // pause
    QCOMPARE(log.take(), QStringList{"playing(0)"});
    panel.onPlaybackEnded(); // not playing: nothing
    QCOMPARE(log.take(), QStringList{});
    a.play()->click();
    QCOMPARE(log.take(), QStringList{"playing(1)"});

    panel.setDurationMs(10000);
    panel.onChannelFrame(nullptr, 12000);
    panel.onPlaybackEnded();
    QCOMPARE(log.take(), QStringList{"playing(0)"});
    QCOMPARE(panel.positionMs(), 10000);
    QCOMPARE(a.title(), QString("CH3 | 00:10 / 00:10"));
    QCOMPARE(a.play()->text(), QString("▶"));
    // Frames after the end do not move the position until a seek.
    panel.onChannelFrame(nullptr, 3000);
    QCOMPARE(panel.positionMs(), 10000);
    a.seek()->setValue(200);
    QCOMPARE(log.take(), QStringList{"seek(2000)"});
    panel.onChannelFrame(nullptr, 2500);
    QCOMPARE(panel.positionMs(), 2500);

    // Loop and volume are the operator's own moves.
    a.loop()->click();
    a.volume()->setValue(40);
    QCOMPARE(log.take(), (QStringList{"media(2)", "volume"}));
    QVERIFY(panel.isLoopEnabled());
    QCOMPARE(panel.monitorVolume(), 40);

    // Unload while sent to the program.
    a.output()->click();
    QCOMPARE(log.take(), QStringList{"output(1)"});
    a.stop()->click();
    QCOMPARE(log.take(), (QStringList{"playing(0)", "output(0)", "unloaded(2)", "media(2)"}));
    QVERIFY(!a.output()->isChecked());
    QVERIFY(panel.sourceUrl().isEmpty());
    QCOMPARE(panel.positionMs(), 0);
    QCOMPARE(a.title(), QString("CH3 | 00:00 / 00:00"));
    QCOMPARE(a.seek()->value(), 0);
    // Loop and volume survive an unload.
    QVERIFY(panel.isLoopEnabled());
    QCOMPARE(panel.monitorVolume(), 40);

    // Unload with the toggle clear: no output signal.
    panel.setSource("rtmp://example.test/live");
    log.take();
    a.stop()->click();
    QCOMPARE(log.take(), (QStringList{"playing(0)", "unloaded(2)", "media(2)"}));
}

void TestVideoInputPanel::settersEmitNothing()
{
    VideoInputPanel panel(0);
    VideoInputPanelTestAccess a(panel);
    SignalLog log(panel);
    QCOMPARE(panel.monitorVolume(), 10);
    QVERIFY(!panel.isLoopEnabled());

    panel.setLoopEnabled(true);
    panel.setOutputToPreviewChecked(true);
    panel.setDurationMs(60000);
    panel.setProgramActive(true);
    panel.setChineseUi(true);
    QVERIFY(panel.isLoopEnabled());
    QVERIFY(a.output()->isChecked());
    panel.setLoopEnabled(false);
    panel.setOutputToPreviewChecked(false);
    QVERIFY(!panel.isLoopEnabled());
    QVERIFY(!a.output()->isChecked());
    QCOMPARE(log.take(), QStringList{});
    // Setters keep a caller's own blocking of the toggle.
    a.output()->blockSignals(true);
    panel.setOutputToPreviewChecked(true);
    QVERIFY(a.output()->signalsBlocked());
    a.output()->blockSignals(false);

    QCOMPARE(a.source()->toolTip(), QString("选择文件或 URL"));
    QCOMPARE(a.output()->toolTip(), QString("输出到主预览"));
    panel.setChineseUi(false);
    QCOMPARE(a.source()->toolTip(), QString("Select file or URL"));
    QCOMPARE(a.output()->toolTip(), QString("Send to output preview"));
}

void TestVideoInputPanel::setSourceStoresEvenInvalidUrl()
{
    VideoInputPanel panel(1);
    SignalLog log(panel);
    int validatorCalls = 0;
    panel.setSourceValidator([&](const QString&, QString*) {
        ++validatorCalls;
        return true;
    });

    panel.setSource("   ");
    QCOMPARE(validatorCalls, 0);
    QCOMPARE(log.take(), QStringList{});

    panel.setSource("dshow://capture?video=%zz");
    QVERIFY(!panel.sourceUrl().isValid());
    QVERIFY(!panel.sourceUrl().isEmpty());
    QVERIFY(panel.isPlaying());
    QCOMPARE(log.take(), (QStringList{"media(1)", "playing(1)"}));

    // Capture forms are parsed strictly in any letter case; others as user input.
    panel.setSource("DESKTOP://capture?monitor=1");
    QCOMPARE(panel.sourceUrl().scheme(), QString("desktop"));
    QCOMPARE(panel.sourceUrl().query(), QString("monitor=1"));
    panel.setSource("example.test/live.m3u8");
    QCOMPARE(panel.sourceUrl(), QUrl("http://example.test/live.m3u8"));
}

void TestVideoInputPanel::sourceTextParsing_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("stored"); // toString() of a valid URL
    QTest::newRow("local path becomes a file URL") << "/tmp/clip one.mp4" << true << "file:///tmp/clip one.mp4";
    QTest::newRow("host without scheme is a web address") << "example.test/live.m3u8" << true
                                                           << "http://example.test/live.m3u8";
    QTest::newRow("udp listening form kept") << "udp://@:1234" << true << "udp://@:1234";
    QTest::newRow("srt with query kept") << "srt://127.0.0.1:9000?mode=caller" << true
                                         << "srt://127.0.0.1:9000?mode=caller";
    // Never a guessed "http://srt//..." the operator did not write.
    QTest::newRow("srt port out of range stays invalid") << "srt://999.1.1.1:99999" << false << QString();
    QTest::newRow("udp port letters stay invalid") << "udp://@:abc" << false << QString();
    // The media library reads the user information up to the last "@"
    // before the host, and unescapes what it sends.
    QTest::newRow("@ in the password") << "rtsp://admin:p@ss@127.0.0.1:554/s" << true
                                       << "rtsp://admin:p%40ss@127.0.0.1:554/s";
    QTest::newRow("capture form, any case") << "DESKTOP://capture?monitor=1" << true
                                            << "desktop://capture?monitor=1";
}

void TestVideoInputPanel::sourceTextParsing()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(QString, stored);
    const QUrl url = parseChannelSource(text);
    QCOMPARE(url.isValid(), valid);
    if (valid)
        QCOMPARE(url.toString(), stored);
    QVERIFY(!url.toString().startsWith("http://srt") && !url.toString().startsWith("http://udp"));
}

void TestVideoInputPanel::noSignalShowsOverThePicture()
{
    VideoInputPanel panel(2);
    VideoInputPanelTestAccess a(panel);
    SignalLog log(panel);
    QVERIFY(!a.noSignal()->isVisibleTo(&panel));
    panel.setNoSignal(true);
    QVERIFY(a.noSignal()->isVisibleTo(&panel));
    QCOMPARE(a.noSignal()->text(), QString("No signal"));
    QVERIFY(a.video()->isAncestorOf(a.noSignal()));
    panel.setChineseUi(true);
    QCOMPARE(a.noSignal()->text(), QString("无信号"));
    panel.setNoSignal(false);
    QVERIFY(!a.noSignal()->isVisibleTo(&panel));
    QCOMPARE(log.take(), QStringList{});
}

// "Opening…" on a clock the test steps by hand: a source loaded shows it
// once 400 ms passed without a picture, whenever the strip's wait fires.
void TestVideoInputPanel::openingShowsForASlowOpenOnly_data()
{
    // Steps: "<n>" ms pass; "fire" (the strip's wait fires); "picture";
    // "failed" (the source could not be opened); "no signal" and "signal";
    // "load" (a source again).
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<bool>("opening");
    QTest::addColumn<bool>("noSignal");
    QTest::newRow("a first picture within 400 ms shows nothing")
        << QStringList{"399", "fire", "picture", "5000", "fire"} << false << false;
    QTest::newRow("400 ms without a picture") << QStringList{"400", "fire"} << true << false;
    QTest::newRow("a wait that fires early by the clock waits on")
        << QStringList{"100", "fire", "299", "fire"} << false << false;
    QTest::newRow("and shows when it fires again in time")
        << QStringList{"100", "fire", "300", "fire"} << true << false;
    QTest::newRow("the first picture ends it") << QStringList{"5000", "fire", "picture"} << false << false;
    QTest::newRow("a failure ends it") << QStringList{"5000", "fire", "failed"} << false << false;
    QTest::newRow("No signal takes its place") << QStringList{"5000", "fire", "no signal"} << false << true;
    QTest::newRow("signal again") << QStringList{"5000", "fire", "no signal", "signal"} << false << false;
    QTest::newRow("a source loaded again counts from then")
        << QStringList{"300", "load", "300", "fire"} << false << false;
    QTest::newRow("and shows 400 ms after it") << QStringList{"300", "load", "400", "fire"} << true << false;
}

void TestVideoInputPanel::openingShowsForASlowOpenOnly()
{
    QFETCH(QStringList, steps);
    QFETCH(bool, opening);
    QFETCH(bool, noSignal);
    ManualClock clock(3000000000);
    FramePool pool(2, 64, 36);
    VideoInputPanel panel(0);
    VideoInputPanelTestAccess a(panel);
    a.setClock(clock);
    panel.setSource("srt://127.0.0.1:9/live");
    for (const QString& step : steps) {
        if (step == "fire")
            a.openingWaitFires();
        else if (step == "picture")
            panel.onChannelFrame(solidFrame(pool, Qt::red), 0);
        else if (step == "failed")
            panel.onSourceFailed();
        else if (step == "no signal" || step == "signal")
            panel.setNoSignal(step == "no signal");
        else if (step == "load")
            panel.setSource("srt://127.0.0.1:9/other");
        else
            clock.advanceMs(step.toLongLong());
    }
    QCOMPARE(a.opening()->isVisibleTo(&panel), opening);
    QCOMPARE(a.noSignal()->isVisibleTo(&panel), noSignal);
}

void TestVideoInputPanel::refusalShowsBoxWithValidatorText()
{
    VideoInputPanel panel(0);
    VideoInputPanelTestAccess a(panel);
    panel.setSource("/tmp/first.mp4");
    SignalLog log(panel);
    QString seen;
    panel.setSourceValidator([&](const QString& source, QString* error) {
        seen = source;
        *error = "输入源不能与当前录制的输出文件相同。";
        return false;
    });

    QString title, text;
    int buttons = 0;
    QWidget* parent = nullptr;
    whenModal<QMessageBox>([&](QMessageBox* box) {
        title = box->windowTitle();
        text = box->text();
        buttons = box->buttons().size();
        parent = box->parentWidget();
        box->button(QMessageBox::Ok)->click();
    });
    panel.setSource("  /tmp/out.mp4  ");
    QCOMPARE(seen, QString("/tmp/out.mp4"));
    QCOMPARE(title, QString("Cannot Use This Source"));
    QCOMPARE(text, QString("输入源不能与当前录制的输出文件相同。"));
    QCOMPARE(buttons, 1);
    QCOMPARE(parent, &panel);
    QCOMPARE(panel.sourceUrl(), QUrl::fromLocalFile("/tmp/first.mp4"));
    QCOMPARE(log.take(), QStringList{});
}

void TestVideoInputPanel::refusalWithoutTextIsSilent()
{
    VideoInputPanel panel(0);
    SignalLog log(panel);
    panel.setSourceValidator([](const QString&, QString*) { return false; });
    bool boxShown = false;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (auto* w = QApplication::activeModalWidget()) {
            boxShown = true;
            w->close();
        }
    });
    probe.start(10);
    panel.setSource("/tmp/any.mp4");
    QTest::qWait(100);
    QVERIFY(!boxShown);
    QVERIFY(panel.sourceUrl().isEmpty());
    QCOMPARE(log.take(), QStringList{});
}

void TestVideoInputPanel::chooserResultIsLoaded()
{
    VideoInputPanel panel(3);
    VideoInputPanelTestAccess a(panel);
    SignalLog log(panel);
    QStringList validated;
    panel.setSourceValidator([&](const QString& source, QString*) {
        validated << source;
        return true;
    });

    whenModal<SourceDialog>([](SourceDialog* dialog) {
        SourceDialogTestAccess d(*dialog);
        d.sourceType()->setCurrentIndex(SourceDialog::NetworkUrl);
        d.url()->setText("  http://example.test/a.m3u8 ");
        dialog->accept();
    });
    a.source()->click();
    QCOMPARE(validated, QStringList{"http://example.test/a.m3u8"});
    QCOMPARE(panel.sourceUrl(), QUrl("http://example.test/a.m3u8"));
    QCOMPARE(log.take(), (QStringList{"media(3)", "playing(1)"}));

    // From the chooser an invalid URL is refused with a word, and the
    // channel keeps what it plays.
    QString refusal;
    whenModal<SourceDialog>([&refusal](SourceDialog* dialog) {
        SourceDialogTestAccess d(*dialog);
        d.filePath()->setText("wgc://capture?hwnd=%zz");
        whenModal<QMessageBox>([&refusal](QMessageBox* box) {
            refusal = box->text();
            box->close();
        });
        dialog->accept();
    });
    a.source()->click();
    QCOMPARE(refusal, QString("Cannot open wgc://capture?hwnd=%zz: the address is not a valid URL"));
    QCOMPARE(panel.sourceUrl(), QUrl("http://example.test/a.m3u8"));
    QCOMPARE(log.take(), QStringList{});

    // Cancelled, or nothing chosen: nothing happens, nothing is validated.
    validated.clear();
    whenModal<SourceDialog>([](SourceDialog* dialog) {
        SourceDialogTestAccess(*dialog).filePath()->setText("/tmp/x.mp4");
        dialog->reject();
    });
    a.source()->click();
    whenModal<SourceDialog>([](SourceDialog* dialog) { dialog->accept(); });
    a.source()->click();
    QCOMPARE(validated, QStringList{});
    QCOMPARE(log.take(), QStringList{});
}

void TestVideoInputPanel::frameIsLetterboxedAndReturned()
{
    VideoInputPanel panel(0);
    VideoInputPanelTestAccess a(panel);
    panel.resize(480, 420);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    const QSize area = a.video()->size();
    QVERIFY2(area.width() >= 320 && area.height() > area.width() * 9 / 16 + 20,
             qPrintable(QString("label %1x%2").arg(area.width()).arg(area.height())));

    FramePool pool(2, 1280, 720);
    {
        FrameTokenPtr frame = quadrantFrame(pool);
        panel.onChannelFrame(frame, 4321);
    }
    QVERIFY(a.waitForThumbnail());
    QCOMPARE(pool.inUse(), 0);
    QCOMPARE(panel.positionMs(), 4321);
    QVERIFY(a.lastFrame().width() <= 640 && a.lastFrame().height() <= 360);

    const QImage shot = a.video()->grab().toImage();
    QCOMPARE(shot.size(), area);
    const int picH = area.width() * 9 / 16;
    const int top = (area.height() - picH) / 2;
    const int x1 = area.width() / 4, x2 = area.width() * 3 / 4;
    const int y1 = top + picH / 4, y2 = top + picH * 3 / 4;
    QVERIFY(near(shot.pixelColor(x1, y1), Qt::red));
    QVERIFY(near(shot.pixelColor(x2, y1), Qt::green));
    QVERIFY(near(shot.pixelColor(x1, y2), Qt::blue));
    QVERIFY(near(shot.pixelColor(x2, y2), Qt::white));
    // Black bars above and below.
    QVERIFY(near(shot.pixelColor(x1, top / 2), Qt::black));
    QVERIFY(near(shot.pixelColor(x2, area.height() - 1 - top / 2), Qt::black));

    // Unloading clears the picture at once.
    a.stop()->click();
    QVERIFY(a.shown().isNull());
}

void TestVideoInputPanel::laterFramesReplaceTheKeptOne_data()
{
    QTest::addColumn<QSize>("first");
    QTest::addColumn<QSize>("second");
    QTest::addColumn<int>("padding"); // bytes after each row of the second
    QTest::newRow("same size") << QSize(640, 360) << QSize(640, 360) << 0;
    QTest::newRow("same size, padded rows") << QSize(320, 180) << QSize(320, 180) << 64;
    QTest::newRow("smaller") << QSize(640, 360) << QSize(160, 90) << 0;
    QTest::newRow("larger") << QSize(160, 90) << QSize(640, 360) << 0;
}

// The panel keeps its own copy of the newest thumbnail: each frame's
// pixels, whatever the one before was, and none of the tokens.
void TestVideoInputPanel::laterFramesReplaceTheKeptOne()
{
    QFETCH(QSize, first);
    QFETCH(QSize, second);
    QFETCH(int, padding);

    const auto blackFrame = [&] {
        auto frame = std::make_shared<FrameToken>();
        frame->width = first.width();
        frame->height = first.height();
        frame->bytesPerLine = first.width() * 4;
        frame->data = QByteArray(frame->bytesPerLine * first.height(), '\0');
        return frame;
    };
    const QImage picture = testsupport::quadrants(second);
    const auto pictureFrame = [&] {
        auto frame = std::make_shared<FrameToken>();
        frame->width = second.width();
        frame->height = second.height();
        frame->bytesPerLine = second.width() * 4 + padding;
        frame->data = testsupport::rowsWithPadding(picture, padding);
        return frame;
    };

    VideoInputPanel panel(0);
    VideoInputPanelTestAccess a(panel);
    panel.onChannelFrame(blackFrame(), 1000);
    QVERIFY(a.waitForThumbnail());
    FrameTokenPtr frame = pictureFrame();
    const std::weak_ptr<FrameToken> handed = frame;
    panel.onChannelFrame(frame, 2000);
    frame.reset();
    QVERIFY(a.waitForThumbnail());
    QVERIFY(handed.expired());

    const QImage kept = a.lastFrame();
    QCOMPARE(kept.size(), second);
    const int w = second.width(), h = second.height();
    QCOMPARE(kept.pixelColor(w / 4, h / 4), QColor(Qt::red));
    QCOMPARE(kept.pixelColor(w * 3 / 4, h / 4), QColor(Qt::green));
    QCOMPARE(kept.pixelColor(w / 4, h * 3 / 4), QColor(Qt::blue));
    QCOMPARE(kept.pixelColor(w - 1, h - 1), QColor(Qt::white));

    // The label shows the newest frame while the ones before come and go
    // (its canvases take turns).
    for (int round = 0; round < 3; ++round) {
        const QImage shown = a.shown().toImage();
        const int sw = shown.width(), sh = shown.height();
        QVERIFY2(near(shown.pixelColor(sw / 4, sh / 4), Qt::red) && near(shown.pixelColor(sw * 3 / 4, sh * 3 / 4), Qt::white),
                 qPrintable(QString("round %1").arg(round)));
        panel.onChannelFrame(blackFrame(), 3000 + round);
        QVERIFY(a.waitForThumbnail());
        QVERIFY(near(a.shown().toImage().pixelColor(sw / 4, sh / 4), Qt::black));
        panel.onChannelFrame(pictureFrame(), 4000 + round);
        QVERIFY(a.waitForThumbnail());
    }
}

// While it shows a picture, the thumbnail covers its whole area: a new frame
// repaints it and not the panel under it, and lays out nothing again.
// Unloaded, it shows its own background again.
void TestVideoInputPanel::aNewFrameRepaintsTheThumbnailAlone()
{
    VideoInputPanel panel(0);
    VideoInputPanelTestAccess a(panel);
    panel.resize(480, 420);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    FramePool pool(4, 640, 360);
    panel.onChannelFrame(quadrantFrame(pool), 2000); // the title shows 00:02 from here on
    QVERIFY(a.waitForThumbnail());
    QTest::qWait(50);

    testsupport::EventCount label(a.video());
    testsupport::EventCount under(a.video()->parentWidget());
    testsupport::EventCount panelPaints(&panel);
    // Nor does a new picture lay out the frame or the strip again (the
    // title stays "00:02").
    testsupport::EventCount frameLayouts(a.video()->parentWidget(), QEvent::LayoutRequest);
    testsupport::EventCount panelLayouts(&panel, QEvent::LayoutRequest);
    for (int k = 0; k < 3; ++k) {
        panel.onChannelFrame(quadrantFrame(pool), 2000 + k * 33);
        QVERIFY(a.waitForThumbnail());
        QTest::qWait(40);
    }
    QVERIFY(label.count >= 3);
    QCOMPARE(under.count, 0);
    QCOMPARE(panelPaints.count, 0);
    QCOMPARE(frameLayouts.count, 0);
    QCOMPARE(panelLayouts.count, 0);

    a.stop()->click();
    const QImage shown = a.video()->grab().toImage();
    QCOMPARE(shown.pixelColor(shown.width() / 2, shown.height() / 2), QColor(QLatin1String(uitheme::kBgVideo)));
}

void TestVideoInputPanel::malformedTokensChangeNothing_data()
{
    QTest::addColumn<int>("bytesPerLine");
    QTest::addColumn<int>("bytes");
    QTest::newRow("short stride") << 1280 * 4 - 4 << 1280 * 4 * 720;
    QTest::newRow("short buffer") << 1280 * 4 << 1280 * 4 * 719;
    QTest::newRow("no pixels") << 1280 * 4 << 0;
}

void TestVideoInputPanel::malformedTokensChangeNothing()
{
    QFETCH(int, bytesPerLine);
    QFETCH(int, bytes);

    VideoInputPanel panel(0);
    VideoInputPanelTestAccess a(panel);
    FramePool pool(2, 1280, 720);
    panel.onChannelFrame(quadrantFrame(pool), 1000);
    QVERIFY(a.waitForThumbnail());
    const qint64 before = a.shown().cacheKey();

    auto bad = std::make_shared<FrameToken>();
    bad->width = 1280;
    bad->height = 720;
    bad->bytesPerLine = bytesPerLine;
    bad->data = QByteArray(bytes, '\x7f');
    panel.onChannelFrame(bad, 2000);
    QVERIFY(a.waitForThumbnail());
    QCOMPARE(panel.positionMs(), 2000);
    QCOMPARE(a.shown().cacheKey(), before);
    QCOMPARE(a.lastFrame().pixelColor(10, 10), QColor(Qt::red));
}

// Frames that come faster than thumbnails are made: the position follows
// each at once, the thumbnail shows the newest, and every frame goes back
// to its pool.
void TestVideoInputPanel::theNewestFrameWaitingIsShown()
{
    VideoInputPanel panel(0);
    VideoInputPanelTestAccess a(panel);
    FramePool pool(6, 640, 360);
    const QColor colours[] = {Qt::red, Qt::green, Qt::blue, Qt::yellow, Qt::cyan};
    qint64 positionMs = 0;
    for (const QColor& colour : colours) {
        panel.onChannelFrame(solidFrame(pool, colour), positionMs += 40);
        QCOMPARE(panel.positionMs(), positionMs);
    }
    QVERIFY(a.waitForThumbnail());
    QCOMPARE(pool.inUse(), 0);
    const QImage shown = a.shown().toImage();
    QVERIFY(near(shown.pixelColor(shown.width() / 2, shown.height() / 2), Qt::cyan));
    QVERIFY(near(a.lastFrame().pixelColor(10, 10), Qt::cyan));
}

// The thumbnailer draws for the label's size when the frame is handed over;
// a strip resized before the thumbnail is shown shows it at its new size.
void TestVideoInputPanel::aThumbnailMadeBeforeAResizeFitsTheNewSize()
{
    VideoInputPanel panel(0);
    VideoInputPanelTestAccess a(panel);
    panel.resize(480, 420);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    const QSize before = a.video()->size();
    FramePool pool(2, 640, 360);
    panel.onChannelFrame(solidFrame(pool, Qt::red), 1000);
    panel.resize(720, 520);
    QVERIFY(a.waitForThumbnail());
    QTRY_VERIFY(a.video()->size() != before);
    QTRY_COMPARE(a.shown().size(), a.video()->size());
    const QImage shown = a.shown().toImage();
    QVERIFY(near(shown.pixelColor(shown.width() / 2, shown.height() / 2), Qt::red));
}

void TestVideoInputPanel::goesOrUnloadsWhileAThumbnailIsMade_data()
{
    QTest::addColumn<bool>("unload");
    QTest::newRow("unloaded") << true;
    QTest::newRow("destroyed") << false;
}

// A thumbnail still being made when the strip is unloaded is never shown,
// and a strip destroyed meanwhile gives its frames back.
void TestVideoInputPanel::goesOrUnloadsWhileAThumbnailIsMade()
{
    QFETCH(bool, unload);
    FramePool pool(4, 640, 360);
    auto panel = std::make_unique<VideoInputPanel>(0);
    VideoInputPanelTestAccess a(*panel);
    // One frame with the thumbnailer, one waiting.
    panel->onChannelFrame(solidFrame(pool, Qt::red), 1000);
    panel->onChannelFrame(solidFrame(pool, Qt::green), 1040);
    if (unload) {
        a.stop()->click();
        QVERIFY(a.waitForThumbnail());
        QTest::qWait(20);
        QVERIFY(a.shown().isNull());
        QVERIFY(a.lastFrame().isNull());
    } else {
        panel.reset();
    }
    QCOMPARE(pool.inUse(), 0);
}

QUORB_TEST_MAIN(TestVideoInputPanel)
#include "tst_videoinputpanel.moc"
