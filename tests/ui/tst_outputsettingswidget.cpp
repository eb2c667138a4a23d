// The output settings panel on its real widgets: what it restores from the
// settings store and writes back, the 8K and locking rules, the signals the
// main window receives, and what the operator reads in both languages.

#include "base/settingsstore.h"
#include "support/filechoice.h"
#include "support/outputsettingswidgettestaccess.h"
#include "support/testsupport.h"
#include "ui/outputsettingsrules.h"
#include "ui/outputsettingswidget.h"
#include "ui/common/uitheme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QToolButton>

extern "C" {
#include <libavutil/error.h>
}

#include <cerrno>
#include <memory>

// Tests OutputSettingsWidget through its real child widgets, reached via
// OutputSettingsWidgetTestAccess, and the pure outputrules functions behind it. init clears the
// settings store before each test; tests then often seed it with putStore, build a panel, and
// check its state with observe and compareObserved, what it wrote back with compareStored, and
// which signals it emitted, in order, with SignalLog. Data-driven cases cover restore rules,
// bitrate following, the 8K encoder lock, canvas sizes, output states and both UI languages. The
// file dialog tests answer the modal dialog from a zero-delay timer running inside its event loop.
// FailureReason is declared as a metatype so it can be a test data column.
Q_DECLARE_METATYPE(FailureReason)

using W = OutputSettingsWidget;

using Access = OutputSettingsWidgetTestAccess;

namespace {

// Every signal of the panel in the order it arrived, with its arguments.
struct SignalLog {
    // Kept index-aligned with args: names[i] arrived with args[i], and signals without arguments
    // get an empty list.
    QStringList names;
    QList<QVariantList> args;

    // Each connection uses the panel as its context object, so it is dropped when the panel is
    // destroyed.
    explicit SignalLog(W* w)
    {
        QObject::connect(w, &W::outputFileChanged, w, [this](QString f) { add("outputFileChanged", {f}); });
        QObject::connect(w, &W::streamSettingsChanged, w, [this] { add("streamSettingsChanged"); });
        QObject::connect(w, &W::outputDimensionsChanged, w,
                         [this](int wd, int ht) { add("outputDimensionsChanged", {wd, ht}); });
        QObject::connect(w, &W::startOutputRequested, w, [this] { add("startOutputRequested"); });
        QObject::connect(w, &W::stopOutputRequested, w, [this] { add("stopOutputRequested"); });
        QObject::connect(w, &W::outputTargetsChanged, w, [this] { add("outputTargetsChanged"); });
        QObject::connect(w, &W::programRecordLinearGainChanged, w,
                         [this](float g) { add("programRecordLinearGainChanged", {g}); });
        QObject::connect(w, &W::encodingSettingsChanged, w, [this] { add("encodingSettingsChanged"); });
    }
    // The default empty list keeps args the same length as names for argument-less signals.
    void add(const char* name, QVariantList a = {})
    {
        names << QLatin1String(name);
        args << a;
    }
    // Used between phases of a test so the next check sees only signals emitted after that point.
    void clear()
    {
        names.clear();
        args.clear();
    }
};

// Reads a key straight from the QSettings file the panel writes, bypassing the widget; a missing
// key gives an invalid QVariant.
QVariant stored(const QString& key)
{
    QSettings s(settingsstore::kOrganisation, settingsstore::kApplication);
    return s.value(key);
}

// Seeds the store before a panel is built; sync writes the file so the constructor's reads find
// the values.
void putStore(const QVariantMap& values)
{
    QSettings s(settingsstore::kOrganisation, settingsstore::kApplication);
    for (auto it = values.begin(); it != values.end(); ++it)
        s.setValue(it.key(), it.value());
    s.sync();
}

// The store reads values back as text; compare in the expected value's type.
void compareStored(const QString& key, const QVariant& expected)
{
    QSettings s(settingsstore::kOrganisation, settingsstore::kApplication);
    // An invalid expected value means the key must be absent, the form restore_data uses for keys
    // a constructor must not write.
    if (!expected.isValid()) {
        QVERIFY2(!s.contains(key), qPrintable(key + " should not be stored, holds " + s.value(key).toString()));
        return;
    }
    QVERIFY2(s.contains(key), qPrintable(key + " is not stored"));
    QVariant actual = s.value(key);
    // Converting the stored text to the expected type, e.g. "30" to int 30, lets QCOMPARE match; a
    // failed conversion fails with the key name.
    QVERIFY2(actual.convert(expected.metaType()), qPrintable(key));
    QCOMPARE(actual, expected);
}

// The recording folder of a first start in the isolated home (no XDG user
// dirs file, so movies are ~/Videos).
QString expectedDefaultPath()
{
    return QDir::homePath() + "/Videos/Orvane/quOrbel Pro/output.mp4";
}

// Gathers public getters and child widget states under short names, so data rows can name only the
// observations they care about.
QVariantMap observe(W& w)
{
    Access a(w);
    return {
        {"filePath", w.outputFilePath()},
        {"fileRecordingEnabled", w.fileRecordingEnabled()},
        {"fileChecked", a.fileCheck()->isChecked()},
        {"fileBoxEnabled", a.fileCheck()->isEnabled()},
        {"segmentEnabled", w.segmentEnabled()},
        {"segmentDurationMs", w.segmentDurationMs()},
        {"segmentSizeBytes", w.segmentSizeBytes()},
        {"segmentListsEnabled", a.minutes()->isEnabled() && a.gib()->isEnabled()},
        {"outputSize", QSize(w.outputWidth(), w.outputHeight())},
        {"gain", w.programRecordLinearGain()},
        {"gainText", a.gainValue()->text()},
        {"fps", w.outputFps()},
        {"bitrate", w.videoBitrateKbps()},
        {"follows", a.follows()},
        {"followChecked", a.follow()->isChecked()},
        {"bitrateSpinEnabled", a.bitrate()->isEnabled()},
        {"keyframe", w.keyframeIntervalSeconds()},
        {"encoder", w.encoderMode()},
        {"preset", w.qualityPreset()},
        {"protocol0", w.streamProtocol(0)},
        {"url0", w.streamUrl(0)},
        {"stream0Checked", a.streamCheck(0)->isChecked()},
        {"stream0BoxEnabled", a.streamCheck(0)->isEnabled()},
        {"stream0Enabled", w.streamDestinationEnabled(0)},
        {"startEnabled", a.startStop()->isEnabled()},
    };
}

void compareObserved(W& w, const QVariantMap& expected)
{
    const QVariantMap seen = observe(w);
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        // A misspelled key in a data row fails here instead of being silently skipped.
        QVERIFY2(seen.contains(it.key()), qPrintable("no observable " + it.key()));
        QVariant actual = seen.value(it.key());
        QVariant want = it.value();
        // Data rows write plain ints and doubles; each is converted to the observed value's type
        // before comparing, e.g. 4294967296LL to the size getter's type.
        if (want.metaType() != actual.metaType())
            want.convert(actual.metaType());
        QVERIFY2(actual == want, qPrintable(QStringLiteral("%1: got %2, expected %3")
                                                .arg(it.key(), actual.toString(), want.toString())));
    }
}

} // namespace

class TestOutputSettingsWidget : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { initQuorbelResources(); }
    // Every test function starts from an empty store, so values written in one case cannot shape
    // the next panel's defaults.
    void init()
    {
        QSettings s(settingsstore::kOrganisation, settingsstore::kApplication);
        s.clear();
        s.sync();
    }

    // --- pure rules ----------------------------------------------------------

    void statusWords_data();
    void statusWords();
    void protocolTexts_data();
    void protocolTexts();
    void gainText_data();
    void gainText();
    void storedValueRules();

    // --- restoring and saving --------------------------------------------------

    void restore_data();
    void restore();
    void roundTripThroughTheStore();
    void storeFolderIsPrivate();

    // --- rules on the panel -----------------------------------------------------

    void bitrateFollowing();
    void eightK_data();
    void eightK();
    void eightKSelectionIsNotUndone();
    void canvasSize_data();
    void canvasSize();
    void outputStates_data();
    void outputStates();
    void gainStaysFreeWhileActive();
    void gainSavesOnceTheSliderRests();
    void clearingTheOnlyUrlDisablesStart();
    void startStopRequests();
    void settersEmitNothingOfTheirOwn();

    // --- texts and display ------------------------------------------------------

    void statusDisplay_data();
    void statusDisplay();
    void statusToolTipSaysWhy_data();
    void statusToolTipSaysWhy();
    void protocolChangeResetsStatus();
    void languageTable_data();
    void languageTable();
    void protocolPlaceholders_data();
    void protocolPlaceholders();
    void languageSwitchKeepsSelections();
    void arrowSpinBox_data();
    void arrowSpinBox();
    void saveDialogAnswer();
    void saveDialogCancel();
    void screenshot();
};

// --- pure rules ----------------------------------------------------------------

void TestOutputSettingsWidget::statusWords_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("colour");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("chinese");
    QTest::newRow("online") << "online" << "#55c878" << "Online" << "在线";
    QTest::newRow("connecting") << "connecting" << "#9aa0aa" << "Connecting" << "连接中";
    QTest::newRow("reconnecting") << "reconnecting" << "#e6b84a" << "Retrying" << "重连中";
    QTest::newRow("congested") << "congested" << "#ff9f43" << "Congested" << "拥塞";
    QTest::newRow("stopped") << "stopped" << "#9aa0aa" << "Stopped" << "已停止";
    QTest::newRow("idle") << "idle" << "#9aa0aa" << "Idle" << "空闲";
    // Matching is case-sensitive: an upper-case word falls to the Idle text and idle colour like
    // any unknown word.
    QTest::newRow("upper case is not a word") << "ONLINE" << "#9aa0aa" << "Idle" << "空闲";
    QTest::newRow("unknown word") << "buffering" << "#9aa0aa" << "Idle" << "空闲";
    QTest::newRow("empty") << "" << "#9aa0aa" << "Idle" << "空闲";
}

void TestOutputSettingsWidget::statusWords()
{
    QFETCH(QString, word);
    QFETCH(QString, colour);
    QFETCH(QString, english);
    QFETCH(QString, chinese);
    // The colour, the English text and the Chinese text are looked up from the same word
    // independently.
    QCOMPARE(outputrules::statusColor(word), colour);
    QCOMPARE(outputrules::statusText(word, false), english);
    QCOMPARE(outputrules::statusText(word, true), chinese);
}

void TestOutputSettingsWidget::protocolTexts_data()
{
    // The expected tool tips fall into three groups: protocols that can use a manual SOCKS5 proxy,
    // those that need a system-level tunnel, and everything else, which gets the HTTP proxy text.
    const QString socksEn = "Manual SOCKS5 proxy is supported for this protocol.";
    const QString socksZh = "此协议支持手动 SOCKS5 代理。";
    const QString tunEn = "For proxy routing, enable TUN mode in v2rayN; manual SOCKS5 TCP relay does not carry "
                          "this protocol.";
    const QString tunZh = "如需代理转发，请开启 v2rayN 的 TUN 模式；手动 SOCKS5 TCP 转发不承载此协议。";
    const QString httpEn = "Uses the configured HTTP proxy when supported by FFmpeg.";
    const QString httpZh = "FFmpeg 支持时使用已配置的 HTTP 代理。";

    QTest::addColumn<QString>("protocol");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("chinese");
    QTest::newRow("RTMP") << "RTMP" << socksEn << socksZh;
    QTest::newRow("RTMPS") << "RTMPS" << socksEn << socksZh;
    QTest::newRow("TCP") << "TCP" << socksEn << socksZh;
    // Protocol lookup ignores case here, unlike the status words.
    QTest::newRow("lower-case rtmps") << "rtmps" << socksEn << socksZh;
    QTest::newRow("SRT") << "SRT" << tunEn << tunZh;
    QTest::newRow("RIST") << "RIST" << tunEn << tunZh;
    QTest::newRow("UDP") << "UDP" << tunEn << tunZh;
    QTest::newRow("RTP") << "RTP" << tunEn << tunZh;
    QTest::newRow("HTTP") << "HTTP" << httpEn << httpZh;
    // An unlisted protocol gets the HTTP text, not an empty tip.
    QTest::newRow("anything else") << "QUIC" << httpEn << httpZh;
}

void TestOutputSettingsWidget::protocolTexts()
{
    QFETCH(QString, protocol);
    QFETCH(QString, english);
    QFETCH(QString, chinese);
    QCOMPARE(outputrules::protocolToolTip(protocol, false), english);
    QCOMPARE(outputrules::protocolToolTip(protocol, true), chinese);
}

void TestOutputSettingsWidget::gainText_data()
{
    QTest::addColumn<int>("percent");
    QTest::addColumn<QString>("text");
    // The text is percent divided by 100 with two decimals and an x, e.g. 137 gives 1.37x; 25 and
    // 400 are the slider's range ends.
    QTest::newRow("default") << 100 << "1.00x";
    QTest::newRow("lowest") << 25 << "0.25x";
    QTest::newRow("highest") << 400 << "4.00x";
    QTest::newRow("odd") << 137 << "1.37x";
}

void TestOutputSettingsWidget::gainText()
{
    QFETCH(int, percent);
    QFETCH(QString, text);
    QCOMPARE(outputrules::gainText(percent), text);
}

void TestOutputSettingsWidget::storedValueRules()
{
    // Following: an explicit flag wins; without it only the 1080p30
    // recommendation (or no stored bitrate) means following.
    QCOMPARE(outputrules::bitrateFollowsFromStore(false, 0, false, false), true);
    QCOMPARE(outputrules::bitrateFollowsFromStore(true, 7500, false, false), true);
    QCOMPARE(outputrules::bitrateFollowsFromStore(true, 9000, false, false), false);
    QCOMPARE(outputrules::bitrateFollowsFromStore(true, 7500, true, false), false);
    QCOMPARE(outputrules::bitrateFollowsFromStore(true, 9000, true, true), true);

    // 59.0 and above selects index 1, which restores as 60 fps; 58.99 and 50 fall to index 0,
    // restored as 30 fps.
    QCOMPARE(outputrules::fpsIndexForStored(59.94), 1);
    QCOMPARE(outputrules::fpsIndexForStored(59.0), 1);
    QCOMPARE(outputrules::fpsIndexForStored(58.99), 0);
    QCOMPARE(outputrules::fpsIndexForStored(50.0), 0);

    // Arguments are index, list size and fallback: 2 of 3 is kept, while 3 of 3 and -1 are out of
    // range and give the fallback.
    QCOMPARE(outputrules::listIndexOrDefault(2, 3, 1), 2);
    QCOMPARE(outputrules::listIndexOrDefault(3, 3, 1), 1);
    QCOMPARE(outputrules::listIndexOrDefault(-1, 3, 0), 0);
}

// --- restoring and saving --------------------------------------------------------

void TestOutputSettingsWidget::restore_data()
{
    QTest::addColumn<QVariantMap>("store");
    QTest::addColumn<QVariantMap>("expected");
    QTest::addColumn<QVariantMap>("written"); // invalid value: not written during construction

    const QString appDir = QCoreApplication::applicationDirPath();
    const QString def = expectedDefaultPath();

    // Defaults: 30-minute segments are 1800000 ms, 4 GiB is 4294967296 bytes, and bitrate 7500
    // follows the 1080p30 recommendation, so its spin box is disabled. Keys listed with an invalid
    // value must not be written by the constructor, while stream rows 0 and 3 show that stream
    // keys are.
    QTest::newRow("empty store")
        << QVariantMap{}
        << QVariantMap{{"filePath", def},         {"fileRecordingEnabled", true}, {"fileBoxEnabled", true},
                       {"segmentEnabled", true},  {"segmentDurationMs", 1800000}, {"segmentSizeBytes", 4294967296LL},
                       {"segmentListsEnabled", true}, {"outputSize", QSize(0, 0)}, {"gain", 1.0f},
                       {"gainText", "1.00x"},      {"fps", 30.0},                  {"bitrate", 7500},
                       {"follows", true},          {"followChecked", true},        {"bitrateSpinEnabled", false},
                       {"keyframe", 2},            {"encoder", 0},                 {"preset", 1},
                       {"protocol0", "RTMP"},      {"url0", ""},                   {"stream0Checked", false},
                       {"stream0BoxEnabled", false}, {"startEnabled", true}}
        << QVariantMap{{"output/filePath", def},
                       {"output/fileEnabled", true},
                       {"output/segmentEnabled", true},
                       {"output/segmentMinutes", 30},
                       {"output/segmentGiB", 4},
                       {"output/streams/0/protocol", "RTMP"},
                       {"output/streams/3/protocol", "RTMP"},
                       {"output/streams/3/url", ""},
                       {"output/streams/3/enabled", false},
                       {"output/resolution", QVariant()},
                       {"output/gainPercent", QVariant()},
                       {"output/bitrateKbps", QVariant()},
                       {"output/encoderMode", QVariant()}};

    QTest::newRow("bitrate 7500 without follow key")
        << QVariantMap{{"output/bitrateKbps", 7500}}
        << QVariantMap{{"follows", true}, {"bitrate", 7500}, {"bitrateSpinEnabled", false}} << QVariantMap{};
    // 9000 is not the recommendation, so without a flag the panel stops following and unlocks the
    // spin box.
    QTest::newRow("bitrate 9000 without follow key")
        << QVariantMap{{"output/bitrateKbps", 9000}}
        << QVariantMap{{"follows", false}, {"followChecked", false}, {"bitrate", 9000}, {"bitrateSpinEnabled", true}}
        << QVariantMap{};
    // At 1280x720 and the default 30 fps the recommendation is 4500, and it replaces the stored
    // 9000 because the flag says follow.
    QTest::newRow("following replaces a stored bitrate")
        << QVariantMap{{"output/bitrateKbps", 9000}, {"output/bitrateFollowsPreset", true},
                       {"output/resolution", QSize(1280, 720)}}
        << QVariantMap{{"follows", true}, {"bitrate", 4500}, {"outputSize", QSize(1280, 720)}} << QVariantMap{};
    // 999999 is clamped to the spin box maximum of 200000 once following is off.
    QTest::newRow("bitrate above the range is clamped")
        << QVariantMap{{"output/bitrateKbps", 999999}, {"output/bitrateFollowsPreset", false}}
        << QVariantMap{{"bitrate", 200000}} << QVariantMap{};

    // A stored path that resolves, regardless of case or dot segments, to output.mp4 in the
    // program's folder is replaced by the default and the default is written back.
    QTest::newRow("legacy path in another case")
        << QVariantMap{{"output/filePath", appDir.toUpper() + "/Output.MP4"}}
        << QVariantMap{{"filePath", def}} << QVariantMap{{"output/filePath", def}};
    QTest::newRow("legacy path with dot segments")
        << QVariantMap{{"output/filePath", appDir + "/./sub/../output.mp4"}}
        << QVariantMap{{"filePath", def}} << QVariantMap{{"output/filePath", def}};
    // Any other file name in the program's folder is kept.
    QTest::newRow("other file beside the program is kept")
        << QVariantMap{{"output/filePath", appDir + "/take2.mp4"}}
        << QVariantMap{{"filePath", appDir + "/take2.mp4"}} << QVariantMap{{"output/filePath", appDir + "/take2.mp4"}};
    // The field shows the stored spaces; only the value written back is trimmed.
    QTest::newRow("path kept as typed, written trimmed")
        << QVariantMap{{"output/filePath", "  /tmp/rec.mkv "}}
        << QVariantMap{{"filePath", "  /tmp/rec.mkv "}} << QVariantMap{{"output/filePath", "/tmp/rec.mkv"}};
    // An empty path turns file recording off and disables its box; with no stream either, there is
    // nothing to start.
    QTest::newRow("empty stored path")
        << QVariantMap{{"output/filePath", ""}, {"output/fileEnabled", true}}
        << QVariantMap{{"filePath", ""}, {"fileRecordingEnabled", false}, {"fileChecked", false},
                       {"fileBoxEnabled", false}, {"startEnabled", false}}
        << QVariantMap{{"output/filePath", ""}};

    QTest::newRow("protocol in lower case")
        << QVariantMap{{"output/streams/0/protocol", "rtmps"}}
        << QVariantMap{{"protocol0", "RTMPS"}} << QVariantMap{{"output/streams/0/protocol", "RTMPS"}};
    QTest::newRow("unknown protocol")
        << QVariantMap{{"output/streams/0/protocol", "FTP"}}
        << QVariantMap{{"protocol0", "RTMP"}} << QVariantMap{{"output/streams/0/protocol", "RTMP"}};
    // An enabled stream with a URL is enough to start while file recording is off; the URL is
    // written back trimmed.
    QTest::newRow("stream url and box")
        << QVariantMap{{"output/streams/0/url", " rtmp://127.0.0.1/live/a "}, {"output/streams/0/enabled", true},
                       {"output/fileEnabled", false}}
        << QVariantMap{{"url0", " rtmp://127.0.0.1/live/a "}, {"stream0Checked", true}, {"stream0BoxEnabled", true},
                       {"stream0Enabled", true}, {"startEnabled", true}}
        << QVariantMap{{"output/streams/0/url", "rtmp://127.0.0.1/live/a"}, {"output/streams/0/enabled", true}};
    // A blank URL cannot keep its box ticked, and with file recording off Start is disabled.
    QTest::newRow("ticked box without url")
        << QVariantMap{{"output/streams/0/url", "  "}, {"output/streams/0/enabled", true}, {"output/fileEnabled", false}}
        << QVariantMap{{"stream0Checked", false}, {"stream0BoxEnabled", false}, {"startEnabled", false}}
        << QVariantMap{};

    // 7 is not in the minutes list; it restores as 5 minutes (300000 ms) and 5 is written back.
    QTest::newRow("segment length 7")
        << QVariantMap{{"output/segmentMinutes", 7}}
        << QVariantMap{{"segmentDurationMs", 300000}} << QVariantMap{{"output/segmentMinutes", 5}};
    // 16 GiB is 16 × 1073741824 = 17179869184 bytes; with segmenting off both lists are disabled
    // but the size is still written.
    QTest::newRow("segment size 16, segmenting off")
        << QVariantMap{{"output/segmentGiB", 16}, {"output/segmentEnabled", false}}
        << QVariantMap{{"segmentSizeBytes", 17179869184LL}, {"segmentEnabled", false}, {"segmentListsEnabled", false}}
        << QVariantMap{{"output/segmentGiB", 16}};

    // 59.94 selects 60 fps, and the followed 1080p60 bitrate is 12000.
    QTest::newRow("fps 59.94")
        << QVariantMap{{"output/fps", 59.94}} << QVariantMap{{"fps", 60.0}, {"bitrate", 12000}} << QVariantMap{};
    QTest::newRow("fps 50")
        << QVariantMap{{"output/fps", 50.0}} << QVariantMap{{"fps", 30.0}, {"bitrate", 7500}} << QVariantMap{};
    // 9999 percent is clamped to the slider's 400, shown as 4.00x.
    QTest::newRow("gain 9999")
        << QVariantMap{{"output/gainPercent", 9999}} << QVariantMap{{"gain", 4.0f}, {"gainText", "4.00x"}}
        << QVariantMap{};
    // An unlisted size falls back to Same as Program, whose width and height read as 0.
    QTest::newRow("unknown resolution")
        << QVariantMap{{"output/resolution", QSize(1000, 1000)}} << QVariantMap{{"outputSize", QSize(0, 0)}}
        << QVariantMap{};
    // A keyframe interval of 9 is clamped to the spin box maximum, 4.
    QTest::newRow("keyframe 9")
        << QVariantMap{{"output/keyframeSeconds", 9}} << QVariantMap{{"keyframe", 4}} << QVariantMap{};
    // Indices outside each list fall back to encoder 0 and preset 1; the next row tries the other
    // side of each range.
    QTest::newRow("encoder mode 7, preset -1")
        << QVariantMap{{"output/encoderMode", 7}, {"output/qualityPreset", -1}}
        << QVariantMap{{"encoder", 0}, {"preset", 1}} << QVariantMap{};
    QTest::newRow("encoder mode -1, preset 5")
        << QVariantMap{{"output/encoderMode", -1}, {"output/qualityPreset", 5}}
        << QVariantMap{{"encoder", 0}, {"preset", 1}} << QVariantMap{};
    // 8K at 60 overrides the stored 2 and 2 with the hardware encoder (1) and preset 0; the
    // followed bitrate is 180000.
    QTest::newRow("8K at 60 restored")
        << QVariantMap{{"output/resolution", QSize(7680, 4320)}, {"output/fps", 60.0}, {"output/encoderMode", 2},
                       {"output/qualityPreset", 2}}
        << QVariantMap{{"encoder", 1}, {"preset", 0}, {"bitrate", 180000}} << QVariantMap{};
}

void TestOutputSettingsWidget::restore()
{
    QFETCH(QVariantMap, store);
    QFETCH(QVariantMap, expected);
    QFETCH(QVariantMap, written);

    // Seeded before construction, since the constructor is what restores.
    putStore(store);
    W w;
    compareObserved(w, expected);
    // Written values are checked right after construction, before any control is touched.
    for (auto it = written.begin(); it != written.end(); ++it)
        compareStored(it.key(), it.value());
}

// Changes nearly every control on one panel, destroys it, and checks that a second panel restores
// each value from the store.
void TestOutputSettingsWidget::roundTripThroughTheStore()
{
    const QString path = QDir::homePath() + "/takes/show.mkv";
    {
        W w;
        Access a(w);
        // Minutes index 3 and GiB index 2 read back below as 3600000 ms and 16 GiB; resolution
        // index 5 is 1280x720 and fps index 1 is 60.
        a.minutes()->setCurrentIndex(3);
        a.gib()->setCurrentIndex(2);
        a.resolution()->setCurrentIndex(5);
        a.fps()->setCurrentIndex(1);
        a.gain()->setValue(250);
        // Follow goes off before the bitrate is set, otherwise the recommendation would replace
        // 8000.
        a.follow()->setChecked(false);
        a.bitrate()->setValue(8000);
        a.keyframe()->setValue(4);
        a.encoder()->setCurrentIndex(2);
        a.preset()->setCurrentIndex(2);
        a.protocol(1)->setCurrentIndex(2);
        a.url(1)->setText("srt://127.0.0.1:9000");
        // The URL is emitted as finished explicitly, since setText alone does not emit
        // editingFinished.
        emit a.url(1)->editingFinished();
        a.streamCheck(1)->setChecked(true);
        // No editing-finished: only the destructor's save keeps this one.
        a.filePath()->setText(path);
    }
    W w;
    QCOMPARE(w.outputFilePath(), path);
    QCOMPARE(w.segmentDurationMs(), 3600000);
    QCOMPARE(w.segmentSizeBytes(), 17179869184LL);
    QCOMPARE(QSize(w.outputWidth(), w.outputHeight()), QSize(1280, 720));
    QCOMPARE(w.outputFps(), 60.0);
    QCOMPARE(w.programRecordLinearGain(), 2.5f);
    QCOMPARE(w.videoBitrateKbps(), 8000);
    QCOMPARE(Access(w).follows(), false);
    QCOMPARE(w.keyframeIntervalSeconds(), 4);
    QCOMPARE(w.encoderMode(), 2);
    QCOMPARE(w.qualityPreset(), 2);
    QCOMPARE(w.streamProtocol(1), QStringLiteral("SRT"));
    QCOMPARE(w.streamUrl(1), QStringLiteral("srt://127.0.0.1:9000"));
    QVERIFY(w.streamDestinationEnabled(1));
}

void TestOutputSettingsWidget::storeFolderIsPrivate()
{
    W w;
    settingsstore::waitForBackgroundSyncs(); // the folder is closed when the file is written
    QSettings s(settingsstore::kOrganisation, settingsstore::kApplication);
    // The folder of the settings file, not the file itself, is checked.
    const QFileInfo folder(QFileInfo(s.fileName()).absolutePath());
    QCOMPARE(folder.fileName(), QStringLiteral("Orvane"));
    // No group or other bit may be set on the folder, so only the owner can read, enter or write
    // it.
    QCOMPARE(folder.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::ExeGroup
                                     | QFileDevice::ExeOther | QFileDevice::WriteGroup | QFileDevice::WriteOther),
             QFileDevice::Permissions());
    // Constructing a panel also creates the folder of the default recording path.
    QVERIFY(QFileInfo::exists(QFileInfo(expectedDefaultPath()).absolutePath()));
}

// --- rules on the panel ------------------------------------------------------------

void TestOutputSettingsWidget::bitrateFollowing()
{
    W w;
    Access a(w);
    SignalLog log(&w);

    // Index 1 is 60 fps: following 1080p60 gives 12000, and bitrate, flag and fps are saved with
    // only encodingSettingsChanged emitted.
    a.fps()->setCurrentIndex(1);
    QCOMPARE(w.videoBitrateKbps(), 12000);
    compareStored("output/bitrateKbps", 12000);
    compareStored("output/bitrateFollowsPreset", true);
    compareStored("output/fps", 60.0);
    QCOMPARE(log.names, QStringList{"encodingSettingsChanged"});

    a.follow()->setChecked(false);
    // Turning follow off unlocks the spin box without changing its value.
    QVERIFY(a.bitrate()->isEnabled());
    QCOMPARE(w.videoBitrateKbps(), 12000); // the last recommendation stays
    compareStored("output/bitrateFollowsPreset", false);

    a.bitrate()->setValue(9000);
    compareStored("output/bitrateKbps", 9000);
    // Index 2 is 4K; while not following, the chosen 9000 stays.
    a.resolution()->setCurrentIndex(2); // 4K: no longer followed
    QCOMPARE(w.videoBitrateKbps(), 9000);

    a.follow()->setChecked(true);
    QVERIFY(!a.bitrate()->isEnabled());
    // Turning follow back on applies the 4K60 recommendation, 51000, at once and saves it.
    QCOMPARE(w.videoBitrateKbps(), 51000);
    compareStored("output/bitrateKbps", 51000);

    // A value not written by the panel itself ends following without the
    // follow box's own reaction running.
    log.clear();
    a.bitrate()->setValue(5000);
    QVERIFY(!a.follows());
    QVERIFY(!a.follow()->isChecked());
    compareStored("output/bitrateFollowsPreset", false);
    compareStored("output/bitrateKbps", 5000);
    // A single encodingSettingsChanged shows the change went through the spin box's path alone.
    QCOMPARE(log.names, QStringList{"encodingSettingsChanged"});
}

void TestOutputSettingsWidget::eightK_data()
{
    QTest::addColumn<int>("resolutionIndex"); // -1: keep "Same as Program"
    QTest::addColumn<bool>("running");        // the output starts after the list choice
    QTest::addColumn<QSize>("canvas");        // invalid: setCanvasSize not called; else after the start
    QTest::addColumn<bool>("sixty");
    QTest::addColumn<int>("encoder");
    QTest::addColumn<int>("preset");
    QTest::addColumn<bool>("encoderEnabled");
    QTest::addColumn<bool>("presetEnabled");
    QTest::addColumn<QString>("encoderTip");
    QTest::addColumn<QString>("presetTip");
    QTest::addColumn<QStringList>("signalNames");
    QTest::addColumn<int>("storedEncoder"); // -1: not stored
    QTest::addColumn<int>("storedPreset");  // -1: not stored

    const QString encTip = "8K requires hardware HEVC encoding";
    const QString preTip = "8K60 uses the Performance preset to maintain real-time output";
    // A list choice emits the encoding change before the dimensions; a canvas change under Same as
    // Program emits only the encoding change.
    const QStringList listChange{"encodingSettingsChanged", "outputDimensionsChanged"};
    const QStringList canvasChange{"encodingSettingsChanged"};
    const QStringList listChangeThenStart = listChange + QStringList{"outputTargetsChanged"};
    const QStringList startThenCanvasChange = QStringList{"outputTargetsChanged"} + canvasChange;

    // 8K at 60 forces encoder 1 and preset 0 and locks both lists with their tips; at 30 fps only
    // the encoder is forced and locked.
    QTest::newRow("8K list at 60") << 1 << false << QSize() << true << 1 << 0 << false << false << encTip << preTip
                                   << listChange << 1 << 0;
    QTest::newRow("8K list at 30") << 1 << false << QSize() << false << 1 << 1 << false << true << encTip
                                   << QString() << listChange << 1 << 1;
    QTest::newRow("4K list at 60") << 2 << false << QSize() << true << 0 << 1 << true << true << QString()
                                   << QString() << listChange << 0 << 1;
    // The forced choice reaches the main window through the signal; the store
    // catches up with the next encoding change.
    QTest::newRow("canvas 4097x2304 rounds to 4096") << -1 << false << QSize(4097, 2304) << true << 0 << 1 << true
                                                     << true << QString() << QString() << canvasChange << 0 << 1;
    // A width of 4098 counts as 8K while 4097 does not, so the same height gives opposite results.
    QTest::newRow("canvas 4098x2304 is 8K") << -1 << false << QSize(4098, 2304) << true << 1 << 0 << false << false
                                            << encTip << preTip << canvasChange << 0 << 1;
    // A fixed 1080p choice ignores an 8K canvas: no forcing, no tips.
    QTest::newRow("canvas 8K while 1080p chosen") << 4 << false << QSize(7680, 4320) << true << 0 << 1 << true
                                                  << true << QString() << QString() << listChange << 0 << 1;
    // A running output locks both lists, whatever the 8K rule leaves free.
    QTest::newRow("8K list at 60, running") << 1 << true << QSize() << true << 1 << 0 << false << false << encTip
                                            << preTip << listChangeThenStart << 1 << 0;
    QTest::newRow("8K list at 30, running") << 1 << true << QSize() << false << 1 << 1 << false << false << encTip
                                            << QString() << listChangeThenStart << 1 << 1;
    QTest::newRow("4K list at 60, running") << 2 << true << QSize() << true << 0 << 1 << false << false
                                            << QString() << QString() << listChangeThenStart << 0 << 1;
    // The forced choice happens while running, so nothing is stored (-1) and the 30 fps preset
    // stays 1.
    QTest::newRow("canvas turns 8K at 30, running") << -1 << true << QSize(7680, 4320) << false << 1 << 1 << false
                                                    << false << encTip << QString() << startThenCanvasChange << -1
                                                    << -1;
}

void TestOutputSettingsWidget::eightK()
{
    QFETCH(int, resolutionIndex);
    QFETCH(bool, running);
    QFETCH(QSize, canvas);
    QFETCH(bool, sixty);
    QFETCH(int, encoder);
    QFETCH(int, preset);
    QFETCH(bool, encoderEnabled);
    QFETCH(bool, presetEnabled);
    QFETCH(QString, encoderTip);
    QFETCH(QString, presetTip);
    QFETCH(QStringList, signalNames);
    QFETCH(int, storedEncoder);
    QFETCH(int, storedPreset);

    W w;
    Access a(w);
    // The fps change happens before the log is attached, so its signal is not in signalNames.
    if (sixty)
        a.fps()->setCurrentIndex(1);
    SignalLog log(&w);
    if (resolutionIndex >= 0)
        a.resolution()->setCurrentIndex(resolutionIndex);
    // The output starts after the list choice and before the canvas, the order the expected signal
    // lists assume.
    if (running)
        w.setOutputActive(true);
    if (canvas.isValid())
        w.setCanvasSize(canvas);

    QCOMPARE(w.encoderMode(), encoder);
    QCOMPARE(w.qualityPreset(), preset);
    QCOMPARE(a.encoder()->isEnabled(), encoderEnabled);
    QCOMPARE(a.preset()->isEnabled(), presetEnabled);
    QCOMPARE(a.encoder()->toolTip(), encoderTip);
    QCOMPARE(a.preset()->toolTip(), presetTip);
    QCOMPARE(log.names, signalNames);
    if (resolutionIndex >= 0) {
        // The dimensions signal must carry the size stored as the chosen item's data.
        const QSize size = a.resolution()->itemData(resolutionIndex).toSize();
        QCOMPARE(log.args.at(log.names.indexOf("outputDimensionsChanged")),
                 (QVariantList{size.width(), size.height()}));
    }
    compareStored("output/encoderMode", storedEncoder < 0 ? QVariant() : QVariant(storedEncoder));
    compareStored("output/qualityPreset", storedPreset < 0 ? QVariant() : QVariant(storedPreset));
}

// Leaving 8K for 1080p unlocks both lists and clears their tips, but keeps the hardware encoder
// and preset 0 that 8K at 60 forced and stored.
void TestOutputSettingsWidget::eightKSelectionIsNotUndone()
{
    W w;
    Access a(w);
    a.fps()->setCurrentIndex(1);
    a.resolution()->setCurrentIndex(1);
    a.resolution()->setCurrentIndex(4);
    QCOMPARE(w.encoderMode(), 1);
    QCOMPARE(w.qualityPreset(), 0);
    QVERIFY(a.encoder()->isEnabled());
    QVERIFY(a.preset()->isEnabled());
    QVERIFY(a.encoder()->toolTip().isEmpty());
    QVERIFY(a.preset()->toolTip().isEmpty());
    compareStored("output/encoderMode", 1);
    compareStored("output/qualityPreset", 0);
}

void TestOutputSettingsWidget::canvasSize_data()
{
    QTest::addColumn<int>("resolutionIndex");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("itemText");
    QTest::addColumn<QString>("labelTip");
    QTest::addColumn<int>("bitrate");
    QTest::addColumn<QStringList>("signalNames");

    // A size equal to the current canvas changes nothing; the next two rows show that non-positive
    // sizes are ignored.
    QTest::newRow("same size") << 0 << QSize(1920, 1080) << "Same as Program (1920 x 1080)"
                               << "Current canvas: 1920 x 1080" << 7500 << QStringList{};
    QTest::newRow("zero width") << 0 << QSize(0, 1080) << "Same as Program (1920 x 1080)"
                                << "Current canvas: 1920 x 1080" << 7500 << QStringList{};
    QTest::newRow("negative height") << 0 << QSize(1280, -1) << "Same as Program (1920 x 1080)"
                                     << "Current canvas: 1920 x 1080" << 7500 << QStringList{};
    // Under Same as Program and following at 30 fps, a 3840x2160 canvas raises the bitrate to
    // 30000 and emits one encoding change.
    QTest::newRow("new size followed") << 0 << QSize(3840, 2160) << "Same as Program (3840 x 2160)"
                                       << "Current canvas: 3840 x 2160" << 30000
                                       << QStringList{"encodingSettingsChanged"};
    // With 1280x720 chosen the item text still updates, but the bitrate stays at 4500 and nothing
    // is emitted.
    QTest::newRow("new size, fixed resolution") << 5 << QSize(3840, 2160) << "Same as Program (3840 x 2160)"
                                                << "Current canvas: 3840 x 2160" << 4500 << QStringList{};
}

void TestOutputSettingsWidget::canvasSize()
{
    QFETCH(int, resolutionIndex);
    QFETCH(QSize, size);
    QFETCH(QString, itemText);
    QFETCH(QString, labelTip);
    QFETCH(int, bitrate);
    QFETCH(QStringList, signalNames);

    W w;
    Access a(w);
    a.resolution()->setCurrentIndex(resolutionIndex);
    // Taken before the canvas change so the comparison below proves it saved nothing.
    const QVariant storedBitrate = stored("output/bitrateKbps");
    SignalLog log(&w);
    w.setCanvasSize(size);
    QCOMPARE(a.resolution()->itemText(0), itemText);
    QCOMPARE(a.resolutionLabel()->toolTip(), labelTip);
    QCOMPARE(w.videoBitrateKbps(), bitrate);
    QCOMPARE(log.names, signalNames);
    QCOMPARE(stored("output/bitrateKbps"), storedBitrate); // nothing is saved
    // "Same as Program" is the main window's to resolve.
    if (resolutionIndex == 0)
        QCOMPARE(QSize(w.outputWidth(), w.outputHeight()), QSize(0, 0));
}

void TestOutputSettingsWidget::outputStates_data()
{
    QTest::addColumn<bool>("active");
    QTest::addColumn<bool>("stopping");
    QTest::addColumn<bool>("stoppedAgain");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("tip");
    QTest::addColumn<bool>("buttonEnabled");
    QTest::addColumn<QString>("sheetColour");

    // Stopping keeps the stop tip but disables the button until the output is reported inactive.
    const QString startTip = "Write program output to file and/or stream";
    const QString stopTip = "Stop writing and close file/stream output";
    QTest::newRow("idle") << false << false << false << "Start Output" << startTip << true << "#355b3c";
    QTest::newRow("active") << true << false << false << "Stop Output" << stopTip << true << "#5b3434";
    QTest::newRow("stopping") << true << true << false << "Stopping..." << stopTip << false << "#5b3434";
    QTest::newRow("stopped after stopping") << true << true << true << "Start Output" << startTip << true
                                            << "#355b3c";
}

void TestOutputSettingsWidget::outputStates()
{
    QFETCH(bool, active);
    QFETCH(bool, stopping);
    QFETCH(bool, stoppedAgain);
    QFETCH(QString, text);
    QFETCH(QString, tip);
    QFETCH(bool, buttonEnabled);
    QFETCH(QString, sheetColour);

    // A stream destination makes Start possible, and a fixed bitrate leaves the spin box enabled,
    // so its state below depends only on locking.
    putStore({{"output/streams/0/url", "rtmp://127.0.0.1/live/a"},
              {"output/streams/0/enabled", true},
              {"output/bitrateKbps", 9000},
              {"output/bitrateFollowsPreset", false}});
    W w;
    Access a(w);
    if (active)
        w.setOutputActive(true);
    if (stopping)
        w.setStopping(true);
    if (stoppedAgain)
        w.setOutputActive(false);
    // Locked while an output is active and has not been reported stopped, including while
    // stopping.
    const bool locked = active && !stoppedAgain;

    QCOMPARE(a.startStop()->text(), text);
    QCOMPARE(a.startStop()->toolTip(), tip);
    QCOMPARE(a.startStop()->isEnabled(), buttonEnabled);
    QVERIFY(a.startStop()->styleSheet().contains(sheetColour));

    // Text fields stay enabled so the operator can read and copy them.
    for (QLineEdit* edit : {a.filePath(), a.url(0), a.url(1)}) {
        QVERIFY(edit->isEnabled());
        QCOMPARE(edit->isReadOnly(), locked);
    }
    const QList<QWidget*> lockable{a.browse(),    a.resolutionLabel(), a.resolution(), a.follow(),   a.keyframe(),
                                   a.fps(),       a.encoder(),         a.preset(),     a.segment(),  a.protocol(0),
                                   a.protocol(3), a.bitrate(),         a.fileCheck(),  a.streamCheck(0),
                                   a.minutes(),   a.gib()};
    // Each control in the list must be disabled exactly when locked; the class name identifies a
    // failing one.
    for (QWidget* control : lockable)
        QVERIFY2(control->isEnabled() == !locked, qPrintable(control->metaObject()->className()));
    QVERIFY(!a.streamCheck(1)->isEnabled()); // no URL, whatever the state
    // Gain and the status labels are never locked.
    QVERIFY(a.gain()->isEnabled());
    QVERIFY(a.status(0)->isEnabled());
    // Locking never changes a value.
    QVERIFY(w.fileRecordingEnabled());
    QVERIFY(w.streamDestinationEnabled(0));

    // The clear button of a locked field must not empty it under a running output.
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The first QToolButton child of the line edit is taken to be its clear button.
    auto* clear = a.url(0)->findChild<QToolButton*>();
    QVERIFY(clear);
    QTest::mouseClick(clear, Qt::LeftButton, {}, clear->rect().center());
    // While locked the field is read-only, so the click must leave the URL; when unlocked it
    // empties it.
    QCOMPARE(a.url(0)->text().isEmpty(), !locked);
}

void TestOutputSettingsWidget::gainStaysFreeWhileActive()
{
    W w;
    Access a(w);
    w.setOutputActive(true);
    SignalLog log(&w);
    a.gain()->setValue(150);
    // Gain stays adjustable while locked and reports the linear value, 150 percent as 1.5.
    QCOMPARE(log.names, QStringList{"programRecordLinearGainChanged"});
    QCOMPARE(log.args.at(0).at(0).toFloat(), 1.5f);
    QCOMPARE(a.gainValue()->text(), QStringLiteral("1.50x"));
    // The save happens after a delay, hence the retrying compare.
    QTRY_COMPARE(stored("output/gainPercent").toInt(), 150);
}

void TestOutputSettingsWidget::gainSavesOnceTheSliderRests()
{
    // Held by pointer so the panel can be destroyed part way through to test its final save.
    QScopedPointer<W> w(new W);
    Access a(*w);
    SignalLog log(w.data());

    // Dragging: every step reaches the mixer, the store only on release.
    a.gain()->setSliderDown(true);
    for (int value : {120, 140, 160})
        a.gain()->setValue(value);
    QCOMPARE(log.names.count("programRecordLinearGainChanged"), 3);
    // Half a second with the slider still down must not save.
    QTest::qWait(500);
    compareStored("output/gainPercent", QVariant());
    a.gain()->setSliderDown(false);
    compareStored("output/gainPercent", 160);

    // Keyboard steps share one save once the slider rests.
    a.gain()->setValue(170);
    a.gain()->setValue(180);
    // Right after two keyboard steps the store still holds 160; the delayed save then writes only
    // the last value, 180.
    compareStored("output/gainPercent", 160);
    QTRY_COMPARE(stored("output/gainPercent").toInt(), 180);

    // A step still pending when the panel goes is not lost.
    a.gain()->setValue(190);
    // Destroying the panel writes the pending 190 at once.
    w.reset();
    compareStored("output/gainPercent", 190);
}

void TestOutputSettingsWidget::clearingTheOnlyUrlDisablesStart()
{
    // The file path is empty and only row 2 has a destination, so its URL is the only thing that
    // can be started.
    putStore({{"output/filePath", ""},
              {"output/streams/2/url", "srt://127.0.0.1:9000"},
              {"output/streams/2/enabled", true},
              {"output/streams/2/protocol", "SRT"}});
    W w;
    Access a(w);
    QVERIFY(a.startStop()->isEnabled());
    SignalLog log(&w);
    // Clearing the text unticks and disables the box, leaves nothing to start, announces the
    // target change and saves enabled as false.
    a.url(2)->clear();
    QVERIFY(!a.streamCheck(2)->isChecked());
    QVERIFY(!a.streamCheck(2)->isEnabled());
    QVERIFY(!a.startStop()->isEnabled());
    QVERIFY(log.names.contains("outputTargetsChanged"));
    compareStored("output/streams/2/enabled", false);

    // Typing a URL again makes the box available but leaves it unticked.
    a.url(2)->setText("srt://127.0.0.1:9001");
    QVERIFY(a.streamCheck(2)->isEnabled());
    QVERIFY(!a.streamCheck(2)->isChecked());
    a.streamCheck(2)->setChecked(true);
    QVERIFY(a.startStop()->isEnabled());
}

void TestOutputSettingsWidget::startStopRequests()
{
    W w;
    Access a(w);
    SignalLog log(&w);
    // The button only requests; the state changes when setOutputActive is called, after which the
    // same click asks to stop.
    a.startStop()->click();
    QCOMPARE(log.names, QStringList{"startOutputRequested"});
    w.setOutputActive(true);
    log.clear();
    a.startStop()->click();
    QCOMPARE(log.names, QStringList{"stopOutputRequested"});
}

void TestOutputSettingsWidget::settersEmitNothingOfTheirOwn()
{
    putStore({{"output/streams/0/url", "rtmp://127.0.0.1/live/a"}, {"output/streams/0/enabled", true}});
    W w;
    Access a(w);
    SignalLog log(&w);
    // Setting the language, a status, or stopping on and off must emit none of the panel's
    // signals.
    w.setChineseUi(true);
    w.setStreamStatus(0, "online");
    w.setStopping(true);
    w.setStopping(false);
    QCOMPARE(log.names, QStringList{});
    // Locking re-evaluates the targets and says so; nothing else.
    w.setOutputActive(true);
    w.setOutputActive(false);
    QCOMPARE(log.names, (QStringList{"outputTargetsChanged", "outputTargetsChanged"}));
    // Locking and unlocking again leaves the stream destination enabled and Start available.
    QVERIFY(w.streamDestinationEnabled(0));
    QVERIFY(a.startStop()->isEnabled());

    // setStopping(true) while idle holds the button until it is lifted.
    w.setStopping(true);
    QVERIFY(!a.startStop()->isEnabled());
    // The text is Chinese because the language was switched at the start of this test.
    QCOMPARE(a.startStop()->text(), QStringLiteral("正在停止..."));
    w.setStopping(false);
    QVERIFY(a.startStop()->isEnabled());

    // Out-of-range indices change nothing.
    w.setStreamStatus(4, "online");
    w.setStreamStatus(-1, "online");
    QCOMPARE(w.streamProtocol(4), QString());
    QCOMPARE(w.streamUrl(-1), QString());
    // Out-of-range rows read as empty protocol and URL and a disabled destination.
    QVERIFY(!w.streamDestinationEnabled(7));
}

// --- texts and display ------------------------------------------------------------

void TestOutputSettingsWidget::statusDisplay_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("chinese");
    QTest::addColumn<QString>("colour");
    QTest::newRow("online") << "online" << "Online" << "在线" << "#55c878";
    QTest::newRow("connecting") << "connecting" << "Connecting" << "连接中" << "#9aa0aa";
    QTest::newRow("reconnecting") << "reconnecting" << "Retrying" << "重连中" << "#e6b84a";
    QTest::newRow("congested") << "congested" << "Congested" << "拥塞" << "#ff9f43";
    QTest::newRow("stopped") << "stopped" << "Stopped" << "已停止" << "#9aa0aa";
    QTest::newRow("upper case") << "ONLINE" << "Idle" << "空闲" << "#9aa0aa";
    QTest::newRow("unknown") << "warming" << "Idle" << "空闲" << "#9aa0aa";
}

void TestOutputSettingsWidget::statusDisplay()
{
    QFETCH(QString, word);
    QFETCH(QString, english);
    QFETCH(QString, chinese);
    QFETCH(QString, colour);

    W w;
    Access a(w);
    // Before the first report: idle, in the inherited colour.
    QCOMPARE(a.status(1)->text(), QStringLiteral("Idle"));
    // Before any report the label has no style sheet of its own, so it shows in the inherited
    // colour.
    QVERIFY(a.status(1)->styleSheet().isEmpty());

    w.setStreamStatus(1, word);
    // The raw word is kept as a property of the label, alongside the text built from it.
    QCOMPARE(a.status(1)->property("streamStatus").toString(), word);
    QCOMPARE(a.status(1)->text(), english);
    QCOMPARE(a.status(1)->styleSheet(), QStringLiteral("color:%1;font-size:11px;").arg(colour));
    QVERIFY(a.status(0)->styleSheet().isEmpty()); // other rows untouched
    w.setChineseUi(true);
    QCOMPARE(a.status(1)->text(), chinese);
    // Rows that never had a report still follow the language switch.
    QCOMPARE(a.status(0)->text(), QStringLiteral("空闲"));

    // Finishing an edit of the URL returns the row to idle.
    emit a.url(1)->editingFinished();
    QCOMPARE(a.status(1)->text(), QStringLiteral("空闲"));
    // The reset to idle sets an explicit style in the idle colour, unlike the empty style of a
    // fresh row.
    QCOMPARE(a.status(1)->styleSheet(), QStringLiteral("color:#9aa0aa;font-size:11px;"));
}

void TestOutputSettingsWidget::statusToolTipSaysWhy_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("error");
    QTest::addColumn<FailureReason>("reason");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("chinese");
    // The URL in the tip hides the last path part or the passphrase value as ***; the failure
    // reason picks the wording, e.g. HostNotFound with an EIO code.
    QTest::newRow("refused, key masked")
        << "rtmp://127.0.0.1:1935/live/KEY1" << AVERROR(ECONNREFUSED) << FailureReason::ConnectionRefused
        << "Cannot send to rtmp://127.0.0.1:1935/live/***: connection refused"
        << "无法推流到 rtmp://127.0.0.1:1935/live/***：连接被拒绝";
    QTest::newRow("host not found") << "tcp://nonexistent.invalid:1234" << AVERROR(EIO) << FailureReason::HostNotFound
                                    << "Cannot send to tcp://nonexistent.invalid:1234: the host name cannot be resolved"
                                    << "无法推流到 tcp://nonexistent.invalid:1234：无法解析主机名";
    QTest::newRow("timed out, passphrase masked")
        << "srt://127.0.0.1:9000?passphrase=KEY1secret" << AVERROR(ETIMEDOUT) << FailureReason::TimedOut
        << "Cannot send to srt://127.0.0.1:9000?passphrase=***: the connection timed out"
        << "无法推流到 srt://127.0.0.1:9000?passphrase=***：连接超时";
}

// A row that cannot connect says why in its tool tip, in the UI language;
// the next word without a problem takes the reason away.
void TestOutputSettingsWidget::statusToolTipSaysWhy()
{
    QFETCH(QString, url);
    QFETCH(int, error);
    QFETCH(FailureReason, reason);
    QFETCH(QString, english);
    QFETCH(QString, chinese);
    W w;
    Access a(w);
    w.setStreamStatus(2, "reconnecting", MediaFailure{MediaTask::PublishStream, url, error, reason, "open"});
    // Row index 2 is numbered 3 in the tip.
    QCOMPARE(a.status(2)->toolTip(), "Stream destination 3 status\n" + english);
    w.setChineseUi(true);
    QCOMPARE(a.status(2)->toolTip(), QString("推流地址 3 状态\n") + chinese);
    QCOMPARE(a.status(1)->toolTip(), QString("推流地址 2 状态"));
    w.setStreamStatus(2, "online");
    // A report without a failure removes the reason line and leaves the plain row title.
    QCOMPARE(a.status(2)->toolTip(), QString("推流地址 3 状态"));
}

void TestOutputSettingsWidget::protocolChangeResetsStatus()
{
    W w;
    Access a(w);
    w.setStreamStatus(2, "online");
    SignalLog log(&w);
    // Changing protocol after an Online report returns the row to Idle, names the protocol in the
    // placeholder, emits the target change before the stream settings change, and saves the
    // protocol.
    a.protocol(2)->setCurrentText("SRT");
    QCOMPARE(a.status(2)->text(), QStringLiteral("Idle"));
    QCOMPARE(a.url(2)->placeholderText(), QStringLiteral("SRT URL 3"));
    QCOMPARE(log.names, (QStringList{"outputTargetsChanged", "streamSettingsChanged"}));
    compareStored("output/streams/2/protocol", QStringLiteral("SRT"));
}

void TestOutputSettingsWidget::languageTable_data()
{
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<QStringList>("texts");
    QTest::newRow("English") << false
                             << QStringList{"Browse...",
                                            "Segment recording",
                                            "Resolution",
                                            "Same as Program (1920 x 1080)",
                                            "Current canvas: 1920 x 1080",
                                            "Output Gain",
                                            "Encoding",
                                            "Auto",
                                            "Auto",
                                            "Hardware",
                                            "Quality",
                                            "Start Output",
                                            "Idle",
                                            "RTMP URL 1",
                                            "Output frame rate"};
    QTest::newRow("Chinese") << true
                             << QStringList{"选择文件...",
                                            "录制分段",
                                            "输出分辨率",
                                            "与节目相同 (1920 x 1080)",
                                            "当前画布: 1920 x 1080",
                                            "输出增益",
                                            "编码",
                                            "自动",
                                            "自动",
                                            "硬件",
                                            "质量",
                                            "开始输出",
                                            "空闲",
                                            "RTMP 地址 1",
                                            "输出帧率"};
}

void TestOutputSettingsWidget::languageTable()
{
    QFETCH(bool, chinese);
    QFETCH(QStringList, texts);

    // A stored bitrate of 0 with following off makes the spin box show its automatic text.
    putStore({{"output/bitrateKbps", 0}, {"output/bitrateFollowsPreset", false}});
    W w;
    Access a(w);
    w.setChineseUi(chinese);
    const QStringList seen{a.browse()->text(),
                           a.segment()->text(),
                           a.resolutionLabel()->text(),
                           a.resolution()->itemText(0),
                           a.resolutionLabel()->toolTip(),
                           a.gainLabel()->text(),
                           a.encodingLabel()->text(),
                           a.bitrate()->text(), // 0 reads as automatic, without " kbps"
                           a.follow()->text(),
                           a.encoder()->itemText(1),
                           a.preset()->itemText(2),
                           a.startStop()->text(),
                           a.status(3)->text(),
                           a.url(0)->placeholderText(),
                           a.fps()->toolTip()};
    QCOMPARE(seen, texts);

    // The 8K tool tips follow the language too.
    a.resolution()->setCurrentIndex(1);
    // Resolution index 1 is 8K, which sets the encoder tip in the current language.
    QCOMPARE(a.encoder()->toolTip(), chinese ? QStringLiteral("8K必须使用硬件HEVC编码")
                                             : QStringLiteral("8K requires hardware HEVC encoding"));
}

void TestOutputSettingsWidget::protocolPlaceholders_data()
{
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<QString>("placeholder");
    QTest::addColumn<QString>("tip");
    QTest::newRow("HTTP") << "HTTP" << false << "HTTP URL 3"
                          << "Uses the configured HTTP proxy when supported by FFmpeg.";
    QTest::newRow("SRT") << "SRT" << false << "SRT URL 3"
                         << "For proxy routing, enable TUN mode in v2rayN; manual SOCKS5 TCP relay does not carry "
                            "this protocol.";
    QTest::newRow("RTMPS Chinese") << "RTMPS" << true << "RTMPS 地址 3" << "此协议支持手动 SOCKS5 代理。";
    QTest::newRow("UDP Chinese") << "UDP" << true << "UDP 地址 3"
                                 << "如需代理转发，请开启 v2rayN 的 TUN 模式；手动 SOCKS5 TCP 转发不承载此协议。";
}

void TestOutputSettingsWidget::protocolPlaceholders()
{
    QFETCH(QString, protocol);
    QFETCH(bool, chinese);
    QFETCH(QString, placeholder);
    QFETCH(QString, tip);
    W w;
    Access a(w);
    w.setChineseUi(chinese);
    a.protocol(2)->setCurrentText(protocol);
    // Setting the protocol's text selects it, and the panel reports the same upper-case name.
    QCOMPARE(w.streamProtocol(2), protocol);
    QCOMPARE(a.url(2)->placeholderText(), placeholder);
    QCOMPARE(a.protocol(2)->toolTip(), tip);
}

void TestOutputSettingsWidget::languageSwitchKeepsSelections()
{
    // Indices 2 and 0 survive both rebuilds of the list texts, with no signals and no save.
    putStore({{"output/encoderMode", 2}, {"output/qualityPreset", 0}});
    W w;
    Access a(w);
    SignalLog log(&w);
    w.setChineseUi(true);
    QCOMPARE(w.encoderMode(), 2);
    QCOMPARE(w.qualityPreset(), 0);
    QCOMPARE(a.encoder()->currentText(), QStringLiteral("软件"));
    QCOMPARE(a.preset()->currentText(), QStringLiteral("性能"));
    w.setChineseUi(false);
    QCOMPARE(a.encoder()->currentText(), QStringLiteral("Software"));
    QCOMPARE(log.names, QStringList{});
    compareStored("output/bitrateKbps", QVariant()); // nothing saved by a language switch
}

void TestOutputSettingsWidget::arrowSpinBox_data()
{
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("upHeight");
    // The up button gets half the height rounded down, 29 / 2 = 14, and the down button the rest,
    // 15; at 30 both get 15.
    QTest::newRow("29 px") << 29 << 14;
    QTest::newRow("30 px") << 30 << 15;
}

void TestOutputSettingsWidget::arrowSpinBox()
{
    QFETCH(int, height);
    QFETCH(int, upHeight);

    W w;
    Access a(w);
    // Following is turned off so the spin box and its buttons are enabled.
    a.follow()->setChecked(false);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QSpinBox* spin = a.bitrate();
    spin->resize(spin->width(), height);
    auto* up = spin->findChild<QToolButton*>("spinUp");
    auto* down = spin->findChild<QToolButton*>("spinDown");
    QVERIFY(up && down);
    const int width = spin->width();
    QCOMPARE(up->geometry(), QRect(width - 16, 0, 16, upHeight));
    QCOMPARE(down->geometry(), QRect(width - 16, upHeight, 16, height - upHeight));
    QCOMPARE(up->text(), QStringLiteral("^"));
    QCOMPARE(down->text(), QStringLiteral("v"));
    // A 16-pixel right margin keeps the typed text clear of the 16-pixel-wide buttons.
    QCOMPARE(spin->findChild<QLineEdit*>()->textMargins(), QMargins(0, 0, 16, 0));

    QTest::mouseClick(up, Qt::LeftButton);
    // From 7500 one step up gives 8000, a step of 500, which is saved at once; two steps down then
    // give 7000.
    QCOMPARE(w.videoBitrateKbps(), 8000);
    compareStored("output/bitrateKbps", 8000);
    QTest::mouseClick(down, Qt::LeftButton);
    QTest::mouseClick(down, Qt::LeftButton);
    QCOMPARE(w.videoBitrateKbps(), 7000);
}

namespace {

// Answers the next modal file dialog from inside its event loop.
void answerFileDialog(const QString& file, QString* startFolder)
{
    // The zero-delay timer fires inside the event loop of the modal dialog the click opens; until
    // that dialog is active it schedules itself again.
    QTimer::singleShot(0, [=] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            answerFileDialog(file, startFolder); // not shown yet
            return;
        }
        *startFolder = dialog->directory().absolutePath();
        if (file.isEmpty()) {
            dialog->reject();
        } else {
            // Chooses the file in the dialog through the test support helper; an empty file name
            // cancels it instead.
            testsupport::chooseInFileDialog(dialog, file);
        }
    });
}

} // namespace

void TestOutputSettingsWidget::saveDialogAnswer()
{
    const QString folder = QDir::homePath() + "/shows";
    QVERIFY(QDir().mkpath(folder));
    putStore({{"output/filePath", folder + "/old.mp4"}, {"output/fileEnabled", false}});
    W w;
    Access a(w);
    SignalLog log(&w);
    const QString answer = folder + "/new.mkv";
    QString startFolder;
    answerFileDialog(answer, &startFolder);
    // The click returns only after the dialog has been answered, so the checks below see the
    // result.
    a.browse()->click();

    // The dialog opens in the stored path's folder even while file recording is off.
    QCOMPARE(startFolder, folder);
    QCOMPARE(w.outputFilePath(), answer);
    compareStored("output/filePath", answer);
    // The target change is emitted before the file change, and the file signal carries the chosen
    // path.
    QCOMPARE(log.names, (QStringList{"outputTargetsChanged", "outputFileChanged"}));
    QCOMPARE(log.args.last(), QVariantList{answer});
}

void TestOutputSettingsWidget::saveDialogCancel()
{
    putStore({{"output/filePath", ""}});
    W w;
    Access a(w);
    SignalLog log(&w);
    QString startFolder;
    answerFileDialog(QString(), &startFolder);
    a.browse()->click();

    // An empty field starts where the default recording would go.
    QCOMPARE(startFolder, QFileInfo(expectedDefaultPath()).absolutePath());
    QCOMPARE(w.outputFilePath(), QString());
    compareStored("output/filePath", QString());
    // Cancelling keeps the empty path and emits nothing.
    QCOMPARE(log.names, QStringList{});
}

void TestOutputSettingsWidget::screenshot()
{
    putStore({{"output/streams/0/url", "rtmp://127.0.0.1/live/a"},
              {"output/streams/0/enabled", true},
              {"output/streams/1/url", "srt://127.0.0.1:9000"},
              {"output/streams/1/protocol", "SRT"},
              {"output/streams/1/enabled", true},
              {"output/streams/2/url", "rtmps://127.0.0.1/live/c"},
              {"output/streams/2/protocol", "RTMPS"},
              {"output/streams/2/enabled", true}});
    W w;
    Access a(w);
    // A fixed background lets the pixel counts below tell the button and status colours apart from
    // the panel.
    w.setStyleSheet(w.styleSheet() + QStringLiteral("OutputSettingsWidget { background-color: #1a1c20; }"));
    w.setAttribute(Qt::WA_StyledBackground);
    w.resize(620, 560);
    w.setStreamStatus(0, "online");
    w.setStreamStatus(1, "reconnecting");
    w.setStreamStatus(2, "congested");
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));

    // Counts the pixels of a widget that are close to a colour.
    auto pixelsNear = [](QWidget* widget, const QColor& colour) {
        const QImage image = widget->grab().toImage();
        int count = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (qAbs(c.red() - colour.red()) < 24 && qAbs(c.green() - colour.green()) < 24
                    && qAbs(c.blue() - colour.blue()) < 24)
                    ++count;
            }
        return count;
    };
    // Images are saved only when this variable names a folder; the checks run either way.
    const QString dir = qEnvironmentVariable("QUORB_SCREENSHOT_DIR");

    for (bool chinese : {false, true}) {
        w.setChineseUi(chinese);
        // Each language is checked idle first, then active, so both button colours are drawn in
        // both languages.
        w.setOutputActive(false);
        // A short wait lets the repaint happen before grabbing.
        QTest::qWait(20);
        QVERIFY(pixelsNear(a.startStop(), QColor("#355b3c")) > 200);
        QVERIFY(pixelsNear(a.status(0), QColor("#55c878")) > 5);
        QVERIFY(pixelsNear(a.status(1), QColor("#e6b84a")) > 5);
        QVERIFY(pixelsNear(a.status(2), QColor("#ff9f43")) > 5);
        if (!dir.isEmpty())
            w.grab().save(dir + (chinese ? "/output-panel-zh-idle.png" : "/output-panel-en-idle.png"));

        w.setOutputActive(true);
        QTest::qWait(20);
        QVERIFY(pixelsNear(a.startStop(), QColor("#5b3434")) > 200);
        // The active button must show none of the idle button colour.
        QCOMPARE(pixelsNear(a.startStop(), QColor("#355b3c")), 0);
        if (!dir.isEmpty())
            w.grab().save(dir + (chinese ? "/output-panel-zh-active.png" : "/output-panel-en-active.png"));
    }
}

QUORB_TEST_MAIN(TestOutputSettingsWidget)
#include "tst_outputsettingswidget.moc"
