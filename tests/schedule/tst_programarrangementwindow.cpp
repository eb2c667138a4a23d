// The arrangement editor window: its rows and ids, the checks that turn rows
// into an arrangement, loading one back, clearing and the run-state display.

#include "schedule/arrangementwindowtestkit.h"

#include "support/testsupport.h"

#include <QCheckBox>
#include <QDeadlineTimer>
#include <QFile>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <functional>
#include <vector>

namespace {

// Builds the rows of one validation case; `dir` holds "video.mp4" and the
// folder "images".
using RowSetup = std::function<void(ProgramArrangementWindow&, const QString& dir)>;

// Builds a Channel base clip with only its id and video path set; every other field, start and end
// included, keeps the SceneClip default.
SceneClip channelClip(const QString& id, const QString& video)
{
    SceneClip clip;
    clip.id = id;
    clip.kind = SceneClipKind::Channel;
    clip.sceneVideoPath = video;
    return clip;
}

// Builds a Text overlay whose only content is `text`; timing keeps the OverlayClip default, so the
// validation cases choose their own start and end.
OverlayClip textClip(const QString& id, const QString& text)
{
    OverlayClip clip;
    clip.id = id;
    clip.overlayKind = OverlayClipKind::Text;
    clip.textData.text = text;
    return clip;
}

// `kind` is passed as a plain int so any OverlayClipKind value fits; width and height are both set
// to 0.25, so only the kind and the path differ between media overlays.
OverlayClip mediaClip(const QString& id, int kind, const QString& path)
{
    OverlayClip clip;
    clip.id = id;
    clip.overlayKind = kind;
    clip.path = path;
    clip.w = 0.25;
    clip.h = 0.25;
    return clip;
}

// Rows loaded from clips, under a valid base row when only overlays are given.
RowSetup rows(std::function<QList<SceneClip>(const QString&)> scenes,
              std::function<QList<OverlayClip>(const QString&)> overlays = {})
{
    // The lambda keeps both generators by value and runs them against the test folder only when
    // the case runs. When no scene generator is given, one base clip "base" pointing at the
    // video.mp4 made in initTestCase is loaded, so an overlay-only case fails on its overlay check
    // alone. The fixed timelineZero keeps the base time readable in every case.
    return [scenes, overlays](ProgramArrangementWindow& window, const QString& dir) {
        ProgramArrangement arrangement;
        arrangement.timelineZero = QStringLiteral("2026-03-01 12:00:00");
        arrangement.sceneClips = scenes ? scenes(dir) : QList<SceneClip>{channelClip("base", dir + "/video.mp4")};
        if (overlays)
            arrangement.overlayClips = overlays(dir);
        window.loadArrangement(arrangement);
    };
}

// Local time on today's date moved by `dayOffset` days; for example todayAt(23, 0, 0, -1) is
// yesterday at 23:00, which is the base time expected for a clip that starts one hour after it.
QDateTime todayAt(int h, int m, int s, int dayOffset = 0)
{
    return QDateTime(QDate::currentDate().addDays(dayOffset), QTime(h, m, s), Qt::LocalTime);
}

// Sends the pending DeferredDelete events so rows removed with deleteLater are really destroyed,
// then handles whatever those deletions posted.
void flushDeferredDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// `count` clips in each list, every one with its own id.
ProgramArrangement manyClips(int count, const QString& video = QString())
{
    // Clip i covers [i * 60000, (i + 1) * 60000) ms in both lists, so i = 2 runs from 120000 to
    // 180000. Ids are s0..s(count-1) and o0..o(count-1). With the default empty video every base
    // clip fails the video check, so callers that build pass a real path.
    ProgramArrangement arrangement;
    arrangement.timelineZero = QStringLiteral("2026-03-01 12:00:00");
    for (int i = 0; i < count; ++i) {
        SceneClip scene = channelClip(QStringLiteral("s%1").arg(i), video);
        scene.startMs = i * 60000LL;
        scene.endMs = (i + 1) * 60000LL;
        arrangement.sceneClips.append(scene);
        OverlayClip overlay = textClip(QStringLiteral("o%1").arg(i), QStringLiteral("Caption %1").arg(i));
        overlay.startMs = scene.startMs;
        overlay.endMs = scene.endMs;
        arrangement.overlayClips.append(overlay);
    }
    return arrangement;
}

// Row widgets alive anywhere in the application, deleted or not shown ones
// included as long as they exist.
template <typename Row>
int liveRows()
{
    // dynamic_cast also counts subclasses of Row. Rows removed from the window but not yet
    // destroyed still count, which lets the tests see leftover widgets.
    int count = 0;
    for (QWidget* widget : QApplication::allWidgets()) {
        if (dynamic_cast<Row*>(widget))
            ++count;
    }
    return count;
}

// Runs the event loop until the window has no row left to make or delete.
bool settleRows(const ProgramArrangementWindowTestAccess& a)
{
    // Gives up after 120 s so a row queue that never drains fails the QVERIFY instead of hanging.
    // Each pass runs events for up to 10 ms and then sends DeferredDelete by hand, so rows dropped
    // with deleteLater go away inside this loop.
    QDeadlineTimer deadline(120000);
    while (a.rowWorkLeft() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // One last send catches deletions posted during the final pass, before rowWorkLeft is read for
    // the result.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return !a.rowWorkLeft();
}

} // namespace

// Registers RowSetup with the meta-type system, which QTest::addColumn and QFETCH need for a
// column of that type.
Q_DECLARE_METATYPE(RowSetup)

class TestProgramArrangementWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void newWindowHoldsOneBaseRow();
    void addedRowTakesFirstFreeId_data();
    void addedRowTakesFirstFreeId();
    void firstFailingCheckIsShown_data();
    void firstFailingCheckIsShown();
    void validRowsBuildTheArrangement();
    void removedRowLeavesTheListAtOnce();
    void loadSetsBaseTime_data();
    void loadSetsBaseTime();
    void loadReplacesRows();
    void clearAsksFirst_data();
    void clearAsksFirst();
    void runningStateLocksEditing_data();
    void runningStateLocksEditing();
    void followsRunnerSignalAlone();
    void clearAfterImportLeavesNoRows_data();
    void clearAfterImportLeavesNoRows();
    void largeImportKeepsTheEventLoopTurning();
    void rowAddedWhileRowsArePendingGoesLast();
    void pathFieldsTakeTheRoomTheRowGets_data();
    void pathFieldsTakeTheRoomTheRowGets();

private:
    // One temporary folder shared by every test; initTestCase fills it and it is removed when the
    // test object is destroyed.
    QTemporaryDir dir;
};

// The video file holds a few plain bytes. validRowsBuildTheArrangement passes with it, so the
// checks look only at whether the file exists, not at its content. The "images" folder serves the
// slideshow cases.
void TestProgramArrangementWindow::initTestCase()
{
    QVERIFY(dir.isValid());
    QFile video(dir.filePath("video.mp4"));
    QVERIFY(video.open(QIODevice::WriteOnly));
    video.write("not decoded here");
    video.close();
    QVERIFY(QDir(dir.path()).mkdir("images"));
}

// A fresh window has exactly one base row s0 set to run until stopped, no overlay rows, a base
// time of today at midnight, and the idle run state.
void TestProgramArrangementWindow::newWindowHoldsOneBaseRow()
{
    // No runner and no second object; the window works alone, which every test but
    // followsRunnerSignalAlone relies on.
    ProgramArrangementWindow window(nullptr, nullptr);
    ProgramArrangementWindowTestAccess a(window);

    QCOMPARE(a.sceneIds(), QStringList{"s0"});
    QVERIFY(a.overlayRows().isEmpty());
    QVERIFY(a.sceneRows().first()->untilStoppedCheck->isChecked());
    QCOMPARE(a.summaryLabel()->text(), QStringLiteral("Base 1  |  Overlay 0"));
    QCOMPARE(a.baseTimeEdit()->dateTime(), todayAt(0, 0, 0));
    QVERIFY(!window.running);
    QCOMPARE(a.runButton()->text(), QStringLiteral("Start Schedule"));
    QCOMPARE(a.statusLabel()->text(), QStringLiteral("READY"));
    // The window is not deleted on close, which matters because each test owns its window on the
    // stack.
    QVERIFY(!window.testAttribute(Qt::WA_DeleteOnClose));
    QVERIFY(window.windowFlags() & Qt::WindowMaximizeButtonHint);
}

// Ids are compared after trimming but with case kept, numbering for added rows starts at 1, and
// base and overlay ids are counted apart. For example, with s1 and " s2 " present, the trimmed s2
// is taken, so the next free id is s3.
void TestProgramArrangementWindow::addedRowTakesFirstFreeId_data()
{
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<bool>("overlay");
    QTest::addColumn<QString>("expected");

    QTest::newRow("after s0") << QStringList{"s0"} << false << "s1";
    QTest::newRow("gap between s1 and s3") << QStringList{"s1", "s3"} << false << "s2";
    QTest::newRow("blanks around s2 block it") << QStringList{"s1", " s2 "} << false << "s3";
    QTest::newRow("capital S2 does not block s2") << QStringList{"s1", "S2"} << false << "s2";
    QTest::newRow("empty list") << QStringList{} << false << "s1";
    QTest::newRow("first overlay") << QStringList{} << true << "o1";
    // "o1" is written into a base row here, yet the new overlay still takes o1.
    QTest::newRow("base ids never block overlay ids") << QStringList{"o1"} << true << "o1";
}

void TestProgramArrangementWindow::addedRowTakesFirstFreeId()
{
    QFETCH(QStringList, existing);
    QFETCH(bool, overlay);
    QFETCH(QString, expected);

    ProgramArrangementWindow window(nullptr, nullptr);
    ProgramArrangementWindowTestAccess a(window);
    // Removes the constructor's s0 row so only the listed ids exist; each added row's automatic id
    // is then overwritten with the listed one.
    window.clearSceneRows();
    for (const QString& id : existing) {
        window.onAddSceneRow();
        a.sceneRows().last()->idEdit->setText(id);
    }
    // Overlays are added through the slot; base rows go through the button click, which also
    // checks that the button is wired to the add slot.
    if (overlay) {
        window.onAddOverlayRow();
        QCOMPARE(a.overlayIds(), QStringList{expected});
        QCOMPARE(a.summaryLabel()->text(), QStringLiteral("Base %1  |  Overlay 1").arg(existing.size()));
        return;
    }
    // The new row goes last in the list, so its id is read from the end.
    a.addSceneButton()->click();
    QCOMPARE(a.sceneIds().size(), existing.size() + 1);
    QCOMPARE(a.sceneIds().last(), expected);
    QCOMPARE(a.summaryLabel()->text(), QStringLiteral("Base %1  |  Overlay 0").arg(existing.size() + 1));
}

// Each case loads rows with one or two faults and gives the message box title and text expected in
// English and in Chinese. Missing files use the "Missing Media" title, and every other fault uses
// "Invalid Schedule". In Chinese, the id faults use a different title from the other faults.
void TestProgramArrangementWindow::firstFailingCheckIsShown_data()
{
    QTest::addColumn<RowSetup>("setup");
    QTest::addColumn<QString>("titleEn");
    QTest::addColumn<QString>("textEn");
    QTest::addColumn<QString>("titleZh");
    QTest::addColumn<QString>("textZh");

    const QString invalidEn = "Invalid Schedule";
    const QString missingEn = "Missing Media";
    const QString endEn = "End time must be later than start time.";
    const QString endZh = "结束时间必须大于开始时间";
    auto video = [](const QString& d) { return d + "/video.mp4"; };

    // %DIR% in a text stands for the test's folder.
    QTest::newRow("base: empty id")
        << rows([=](const QString& d) { return QList<SceneClip>{channelClip("", video(d))}; }) << invalidEn
        << "Every base clip needs an ID." << "编排有误" << "每个基底片段都必须填写编号。";
    // "a" and " a" clash once trimmed, and the message names the trimmed id.
    QTest::newRow("base: same id after trimming")
        << rows([=](const QString& d) { return QList<SceneClip>{channelClip("a", video(d)), channelClip(" a", video(d))}; })
        << invalidEn << "Duplicate base clip ID: a" << "编排有误" << "基底片段编号重复：a";
    // End equal to start fails in the same way as end before start, so the end must be strictly
    // later.
    QTest::newRow("base: end equals start")
        << rows([=](const QString& d) {
               SceneClip clip = channelClip("a", video(d));
               clip.startMs = 60000;
               clip.endMs = 60000;
               return QList<SceneClip>{clip};
           })
        << invalidEn << endEn << "错误" << endZh;
    QTest::newRow("base: end before start")
        << rows([=](const QString& d) {
               SceneClip clip = channelClip("a", video(d));
               clip.startMs = 120000;
               clip.endMs = 60000;
               return QList<SceneClip>{clip};
           })
        << invalidEn << endEn << "错误" << endZh;
    QTest::newRow("base: channel without video")
        << rows([](const QString&) { return QList<SceneClip>{channelClip("a", "")}; }) << invalidEn
        << "Select a video for the channel." << "错误" << "通道必须选择视频";
    QTest::newRow("base: missing video")
        << rows([](const QString& d) { return QList<SceneClip>{channelClip("a", d + "/gone.mp4")}; }) << missingEn
        << "Base video was not found: %DIR%/gone.mp4" << "素材不存在" << "找不到基底视频：%DIR%/gone.mp4";
    // A network address is not treated as remote; it is checked as a file path and reported as not
    // found.
    QTest::newRow("base: network address as video")
        << rows([](const QString&) { return QList<SceneClip>{channelClip("a", "rtmp://127.0.0.1/live")}; })
        << missingEn << "Base video was not found: rtmp://127.0.0.1/live" << "素材不存在"
        << "找不到基底视频：rtmp://127.0.0.1/live";
    QTest::newRow("base: slideshow without folder")
        << rows([](const QString&) {
               SceneClip clip;
               clip.id = "a";
               clip.kind = SceneClipKind::ImagePlay;
               return QList<SceneClip>{clip};
           })
        << invalidEn << "Select an image directory." << "错误" << "播放图片必须选择目录";
    // The listed image paths do not stand in for the folder: a missing imageDirectory fails even
    // though `paths` is filled.
    QTest::newRow("base: slideshow folder missing")
        << rows([](const QString& d) {
               SceneClip clip;
               clip.id = "a";
               clip.kind = SceneClipKind::ImagePlay;
               clip.imageDirectory = d + "/nothing";
               clip.paths = QStringList{d + "/nothing/a.png"};
               return QList<SceneClip>{clip};
           })
        << missingEn << "Image directory was not found: %DIR%/nothing" << "素材不存在"
        << "找不到图片目录：%DIR%/nothing";
    // Both the id and the video are bad; only the id message appears, so the id check runs first
    // within a row.
    QTest::newRow("base: id is checked before the video")
        << rows([](const QString& d) { return QList<SceneClip>{channelClip("", d + "/gone.mp4")}; }) << invalidEn
        << "Every base clip needs an ID." << "编排有误" << "每个基底片段都必须填写编号。";
    // The second base row and the overlay row both fail, and the base fault is the one reported,
    // so every base row is checked before any overlay row.
    QTest::newRow("base rows before overlay rows")
        << rows([=](const QString& d) { return QList<SceneClip>{channelClip("a", video(d)), channelClip("b", "")}; },
                [](const QString&) { return QList<OverlayClip>{textClip("", "x")}; })
        << invalidEn << "Select a video for the channel." << "错误" << "通道必须选择视频";

    // Passing {} for scenes selects the valid default base row from `rows`.
    QTest::newRow("overlay: empty id")
        << rows({}, [](const QString&) { return QList<OverlayClip>{textClip("", "x")}; }) << invalidEn
        << "Every overlay clip needs an ID." << "编排有误" << "每个叠加片段都必须填写编号。";
    QTest::newRow("overlay: same id after trimming")
        << rows({}, [](const QString&) { return QList<OverlayClip>{textClip("o", "x"), textClip(" o", "y")}; })
        << invalidEn << "Duplicate overlay clip ID: o" << "编排有误" << "叠加片段编号重复：o";
    QTest::newRow("overlay: end equals start")
        << rows({},
                [](const QString&) {
                    OverlayClip clip = textClip("o", "x");
                    clip.startMs = 5000;
                    clip.endMs = 5000;
                    return QList<OverlayClip>{clip};
                })
        << invalidEn << endEn << "错误" << endZh;
    // Three blanks count as empty text, so the text is trimmed before the check.
    QTest::newRow("overlay: text of blanks")
        << rows({}, [](const QString&) { return QList<OverlayClip>{textClip("o", "   ")}; }) << invalidEn
        << "Overlay text cannot be empty." << "错误" << "文字不能为空";
    QTest::newRow("overlay: video without path")
        << rows({}, [](const QString&) { return QList<OverlayClip>{mediaClip("o", OverlayClipKind::Video, "")}; })
        << invalidEn << "Select an overlay video." << "错误" << "请选择视频";
    QTest::newRow("overlay: missing video")
        << rows({},
                [](const QString& d) {
                    return QList<OverlayClip>{mediaClip("o", OverlayClipKind::Video, d + "/gone.mov")};
                })
        << missingEn << "Overlay video was not found: %DIR%/gone.mov" << "素材不存在"
        << "找不到叠加视频：%DIR%/gone.mov";
    QTest::newRow("overlay: image without path")
        << rows({}, [](const QString&) { return QList<OverlayClip>{mediaClip("o", OverlayClipKind::Image, "")}; })
        << invalidEn << "Select an overlay image file." << "错误" << "请选择叠加图片文件";
    QTest::newRow("overlay: missing image")
        << rows({},
                [](const QString& d) {
                    return QList<OverlayClip>{mediaClip("o", OverlayClipKind::Image, d + "/gone.png")};
                })
        << missingEn << "Overlay image was not found: %DIR%/gone.png" << "素材不存在"
        << "找不到叠加图片：%DIR%/gone.png";
}

// Every case runs twice on a new window, once in English and once in Chinese, with the rows set
// before any recording starts.
void TestProgramArrangementWindow::firstFailingCheckIsShown()
{
    QFETCH(RowSetup, setup);
    QFETCH(QString, titleEn);
    QFETCH(QString, textEn);
    QFETCH(QString, titleZh);
    QFETCH(QString, textZh);

    for (const bool chinese : {false, true}) {
        ProgramArrangementWindow window(nullptr, nullptr);
        window.chineseUi = chinese;
        setup(window, dir.path());
        const QList<SceneRowWidget*> scenesBefore = ProgramArrangementWindowTestAccess(window).sceneRows();

        // `ok` starts true, so finding it false proves that buildArrangement wrote it.
        bool ok = true;
        ProgramArrangement built;
        BoxRecorder recorder;
        // The recorder is made just before this call, so the single box expected is the one that
        // buildArrangement shows.
        built = window.buildArrangement(&ok);

        QVERIFY(!ok);
        QCOMPARE(recorder.boxes.size(), 1);
        QCOMPARE(recorder.boxes[0].icon, QMessageBox::Warning);
        QCOMPARE(recorder.boxes[0].title, chinese ? titleZh : titleEn);
        // %DIR% in the expected text is replaced with the real temporary folder before comparing.
        QCOMPARE(recorder.boxes[0].text, QString(chinese ? textZh : textEn).replace("%DIR%", dir.path()));
        // A failed build returns an empty arrangement that still carries version 3.
        QVERIFY(built.sceneClips.isEmpty());
        QVERIFY(built.overlayClips.isEmpty());
        QVERIFY(built.timelineZero.isEmpty());
        QCOMPARE(built.version, 3);
        // The same row widgets are still in place, so a failed build leaves the rows as they were.
        QCOMPARE(ProgramArrangementWindowTestAccess(window).sceneRows(), scenesBefore);
    }
}

// Edge cases that must pass: a negative start, a base clip with no end set, a slideshow with a
// folder but no image paths, an overlay id equal to a base id, padded text, and an overlay video
// whose path is a folder, which passes because it exists.
void TestProgramArrangementWindow::validRowsBuildTheArrangement()
{
    ProgramArrangementWindow window(nullptr, nullptr);
    ProgramArrangement in;
    in.timelineZero = "2026-03-01 12:00:00";
    SceneClip early = channelClip("a", dir.filePath("video.mp4"));
    early.startMs = -600000;
    early.endMs = 300000;
    SceneClip open = channelClip("b", dir.filePath("video.mp4"));
    open.startMs = 300000;
    SceneClip slides;
    slides.id = "c";
    slides.kind = SceneClipKind::ImagePlay;
    slides.imageDirectory = dir.filePath("images");
    in.sceneClips = {early, open, slides};
    // Same id as a base clip; a video whose path is a directory exists.
    in.overlayClips = {textClip("a", " on air "), mediaClip("v", OverlayClipKind::Video, dir.filePath("images"))};
    window.loadArrangement(in);

    bool ok = false;
    BoxRecorder recorder;
    const ProgramArrangement out = window.buildArrangement(&ok);
    QVERIFY(ok);
    QVERIFY(recorder.boxes.isEmpty());
    QCOMPARE(out.version, 3);
    QCOMPARE(out.timelineZero, QStringLiteral("2026-03-01 12:00:00"));
    QCOMPARE(out.sceneClips.size(), 3);
    QCOMPARE(out.sceneClips[0].startMs, -600000);
    QCOMPARE(out.sceneClips[0].endMs, 300000);
    // The end left at 0 on clip b, which starts at 300000, is kept as 0 and is not rejected as
    // earlier than its start.
    QCOMPARE(out.sceneClips[1].endMs, 0);
    QCOMPARE(out.sceneClips[2].kind, int(SceneClipKind::ImagePlay));
    QCOMPARE(out.overlayClips.size(), 2);
    QCOMPARE(out.overlayClips[0].id, QStringLiteral("a"));
    QCOMPARE(out.overlayClips[1].path, dir.filePath("images"));
}

// Adding a row gives s0 and s1; removing s0 leaves s1 without renumbering.
void TestProgramArrangementWindow::removedRowLeavesTheListAtOnce()
{
    ProgramArrangementWindow window(nullptr, nullptr);
    ProgramArrangementWindowTestAccess a(window);
    window.onAddSceneRow();
    window.onAddOverlayRow();
    QPointer<SceneRowWidget> first = a.sceneRows().first();

    window.removeSceneRow(first);
    QCOMPARE(a.sceneIds(), QStringList{"s1"});
    QCOMPARE(a.summaryLabel()->text(), QStringLiteral("Base 1  |  Overlay 1"));
    // The row is out of the list and the count at once, but the widget is only destroyed when
    // deferred deletes run, which the QPointer shows.
    QVERIFY(first); // deleted by the event loop, not at once
    flushDeferredDeletes();
    QVERIFY(!first);

    window.removeOverlayRow(a.overlayRows().first());
    // Removing a null row changes nothing: the base count stays at 1.
    window.removeSceneRow(nullptr);
    QCOMPARE(a.summaryLabel()->text(), QStringLiteral("Base 1  |  Overlay 0"));
}

// Both the space form and the ISO "T" form of timelineZero are read. When it is empty or
// unreadable, the base time becomes today's midnight minus the earliest start in either list.
// Clips at 2 h and 1 h give midnight minus 1 h, which is 23:00 yesterday, and an earliest start of
// -10 min gives 00:10 today. With no clips the base time is midnight.
void TestProgramArrangementWindow::loadSetsBaseTime_data()
{
    QTest::addColumn<QString>("timelineZero");
    QTest::addColumn<QList<qint64>>("sceneStarts");
    QTest::addColumn<QList<qint64>>("overlayStarts");
    QTest::addColumn<QDateTime>("expected");

    QTest::newRow("written form") << "2026-05-04 10:20:30" << QList<qint64>{0} << QList<qint64>{}
                                  << QDateTime(QDate(2026, 5, 4), QTime(10, 20, 30), Qt::LocalTime);
    QTest::newRow("ISO form") << "2026-05-04T10:20:30" << QList<qint64>{0} << QList<qint64>{}
                              << QDateTime(QDate(2026, 5, 4), QTime(10, 20, 30), Qt::LocalTime);
    QTest::newRow("no base time, clips at 1 h and 2 h")
        << "" << QList<qint64>{7200000} << QList<qint64>{3600000} << todayAt(23, 0, 0, -1);
    QTest::newRow("unreadable base time, earliest at -10 min")
        << "yesterday" << QList<qint64>{0, -600000} << QList<qint64>{} << todayAt(0, 10, 0);
    QTest::newRow("no clips") << "" << QList<qint64>{} << QList<qint64>{} << todayAt(0, 0, 0);
}

// The clips have no video, so loading does not validate them.
void TestProgramArrangementWindow::loadSetsBaseTime()
{
    QFETCH(QString, timelineZero);
    QFETCH(QList<qint64>, sceneStarts);
    QFETCH(QList<qint64>, overlayStarts);
    QFETCH(QDateTime, expected);

    ProgramArrangement arrangement;
    arrangement.timelineZero = timelineZero;
    for (qint64 start : sceneStarts) {
        SceneClip clip = channelClip(QStringLiteral("b%1").arg(arrangement.sceneClips.size()), "");
        clip.startMs = start;
        arrangement.sceneClips.append(clip);
    }
    for (qint64 start : overlayStarts) {
        OverlayClip clip = textClip(QStringLiteral("t%1").arg(arrangement.overlayClips.size()), "x");
        clip.startMs = start;
        arrangement.overlayClips.append(clip);
    }

    ProgramArrangementWindow window(nullptr, nullptr);
    ProgramArrangementWindowTestAccess a(window);
    window.loadArrangement(arrangement);

    QCOMPARE(a.baseTimeEdit()->dateTime(), expected);
    // An arrangement with no base clips loads as one fresh row, and that row is s1, not the
    // constructor's s0.
    if (arrangement.sceneClips.isEmpty())
        QCOMPARE(a.sceneIds(), QStringList{"s1"});
    else
        QCOMPARE(a.sceneIds().size(), arrangement.sceneClips.size());
    QCOMPARE(a.overlayRows().size(), arrangement.overlayClips.size());
}

// Loading replaces both lists, dropping the two overlays added before, and leaves the run state
// alone.
void TestProgramArrangementWindow::loadReplacesRows()
{
    ProgramArrangementWindow window(nullptr, nullptr);
    ProgramArrangementWindowTestAccess a(window);
    window.onAddOverlayRow();
    window.onAddOverlayRow();

    ProgramArrangement arrangement;
    arrangement.timelineZero = "2026-05-04 10:00:00";
    // Ids are taken as they are, empty and repeated ones included.
    arrangement.sceneClips = {channelClip("x", ""), channelClip("x", ""), channelClip("", "")};
    arrangement.overlayClips = {textClip("t", "hello")};
    window.loadArrangement(arrangement);

    QCOMPARE(a.sceneIds(), (QStringList{"x", "x", ""}));
    QCOMPARE(a.overlayIds(), QStringList{"t"});
    QCOMPARE(a.summaryLabel()->text(), QStringLiteral("Base 3  |  Overlay 1"));
    QVERIFY(!window.running);
}

// Answering No keeps both rows of the cleared list; Yes empties it. The title and text follow the
// list being cleared and the language.
void TestProgramArrangementWindow::clearAsksFirst_data()
{
    QTest::addColumn<bool>("overlay");
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("rowsAfter");

    QTest::newRow("base, yes") << false << false << QMessageBox::Yes << "Clear Base Clips"
                               << "Delete all base clips?" << 0;
    QTest::newRow("base, no") << false << false << QMessageBox::No << "Clear Base Clips"
                              << "Delete all base clips?" << 2;
    QTest::newRow("base, Chinese") << false << true << QMessageBox::Yes << "清空基底片段"
                                   << "确定删除全部基底片段吗？" << 0;
    QTest::newRow("overlay, yes") << true << false << QMessageBox::Yes << "Clear Overlay Clips"
                                  << "Delete all overlay clips?" << 0;
    QTest::newRow("overlay, no, Chinese") << true << true << QMessageBox::No << "清空叠加片段"
                                          << "确定删除全部叠加片段吗？" << 2;
}

// The window holds two base rows, s0 plus one added, and two overlay rows, so any change in either
// count shows.
void TestProgramArrangementWindow::clearAsksFirst()
{
    QFETCH(bool, overlay);
    QFETCH(bool, chinese);
    QFETCH(QMessageBox::StandardButton, answer);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(int, rowsAfter);

    ProgramArrangementWindow window(nullptr, nullptr);
    ProgramArrangementWindowTestAccess a(window);
    window.chineseUi = chinese;
    window.onAddSceneRow();
    window.onAddOverlayRow();
    window.onAddOverlayRow();
    const QDateTime base = a.baseTimeEdit()->dateTime();

    // The recorder answers the question with `answer`.
    BoxRecorder recorder(answer);
    (overlay ? a.clearOverlaysButton() : a.clearScenesButton())->click();

    QCOMPARE(recorder.boxes.size(), 1);
    QCOMPARE(recorder.boxes[0].icon, QMessageBox::Question);
    QCOMPARE(recorder.boxes[0].title, title);
    QCOMPARE(recorder.boxes[0].text, text);
    // The question box has no default button.
    QVERIFY(!recorder.boxes[0].hasDefaultButton);
    QCOMPARE(overlay ? a.overlayRows().size() : a.sceneRows().size(), rowsAfter);
    QCOMPARE(overlay ? a.sceneRows().size() : a.overlayRows().size(), 2);
    // Clearing either list leaves the other list and the base time untouched.
    QCOMPARE(a.baseTimeEdit()->dateTime(), base);

    if (!overlay && rowsAfter == 0) {
        // Unlike loading, clearing the base list adds no fresh row: the count reads 0.
        QCOMPARE(a.summaryLabel()->text(), chinese ? QStringLiteral("基底 0  |  叠加 2") : QStringLiteral("Base 0  |  Overlay 2"));
        // An empty base list builds; refusing it is the commands' part.
        window.clearOverlayRows();
        bool ok = false;
        const ProgramArrangement built = window.buildArrangement(&ok);
        QVERIFY(ok);
        QVERIFY(built.sceneClips.isEmpty());
    }
}

// Expected run-button and status texts while running, for each language.
void TestProgramArrangementWindow::runningStateLocksEditing_data()
{
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<QString>("runText");
    QTest::addColumn<QString>("statusText");
    QTest::newRow("English") << false << "Stop Schedule" << "RUNNING";
    QTest::newRow("Chinese") << true << "停止编排" << "运行中";
}

void TestProgramArrangementWindow::runningStateLocksEditing()
{
    QFETCH(bool, chinese);
    QFETCH(QString, runText);
    QFETCH(QString, statusText);

    ProgramArrangementWindow window(nullptr, nullptr);
    ProgramArrangementWindowTestAccess a(window);
    window.chineseUi = chinese;
    // Widgets that must be disabled while running and enabled again afterwards.
    const QList<QWidget*> locked{a.baseTimeEdit(), a.sceneGroup(), a.overlayGroup(), a.importButton(),
                                 a.validateButton()};

    window.setArrangementRunning(true);
    QVERIFY(window.running);
    for (QWidget* widget : locked)
        QVERIFY(!widget->isEnabled());
    QVERIFY(!a.addSceneButton()->isEnabled());
    // The base row itself is disabled as well as the group that holds it.
    QVERIFY(!a.sceneRows().first()->isEnabled());
    // Export and the run button stay usable, so a running schedule can be saved and stopped.
    QVERIFY(a.exportButton()->isEnabled());
    QVERIFY(a.runButton()->isEnabled());
    QCOMPARE(a.runButton()->text(), runText);
    QCOMPARE(a.statusLabel()->text(), statusText);
    // The run button and the status label change their background through their style sheets, with
    // one colour per state.
    QVERIFY(a.runButton()->styleSheet().contains("background:#5b3434"));
    QVERIFY(a.statusLabel()->styleSheet().contains("background:#203b27"));

    window.setArrangementRunning(false);
    for (QWidget* widget : locked)
        QVERIFY(widget->isEnabled());
    QCOMPARE(a.runButton()->text(), chinese ? QStringLiteral("开始编排") : QStringLiteral("Start Schedule"));
    QCOMPARE(a.statusLabel()->text(), chinese ? QStringLiteral("未运行") : QStringLiteral("READY"));
    QVERIFY(a.runButton()->styleSheet().contains("background:#355b3c"));
    QVERIFY(a.statusLabel()->styleSheet().contains("background:#24272e"));
}

// Only the runner's signal is emitted, and nothing on the window is called, so the window's
// running flag and controls must follow the signal alone.
void TestProgramArrangementWindow::followsRunnerSignalAlone()
{
    FakeRunner runner;
    ProgramArrangementWindow window(&runner, nullptr);
    ProgramArrangementWindowTestAccess a(window);

    emit runner.programArrangementRunningChanged(true);
    QVERIFY(window.running);
    QCOMPARE(a.runButton()->text(), QStringLiteral("Stop Schedule"));
    QVERIFY(!a.sceneGroup()->isEnabled());

    emit runner.programArrangementRunningChanged(false);
    QVERIFY(!window.running);
    QCOMPARE(a.statusLabel()->text(), QStringLiteral("READY"));
    QVERIFY(a.sceneGroup()->isEnabled());
}

// Each case imports `clips` clips in both lists, optionally waits for all rows to be made, then
// clears both lists or loads an empty arrangement, and gives the number of base rows expected to
// remain.
void TestProgramArrangementWindow::clearAfterImportLeavesNoRows_data()
{
    QTest::addColumn<int>("clips");
    QTest::addColumn<bool>("settleFirst");
    QTest::addColumn<bool>("byLoading");
    QTest::addColumn<int>("scenesLeft");
    // A Clear right after the import drops the rows not made yet as well.
    QTest::newRow("clear once all rows are made") << 100 << true << false << 0;
    QTest::newRow("clear while most rows are not made") << 100 << false << false << 0;
    // Loading an empty arrangement leaves the one fresh base row.
    QTest::newRow("an empty load over a full one") << 100 << true << true << 1;
    QTest::newRow("a few rows, made at once") << 3 << false << false << 0;
}

void TestProgramArrangementWindow::clearAfterImportLeavesNoRows()
{
    QFETCH(int, clips);
    QFETCH(bool, settleFirst);
    QFETCH(bool, byLoading);
    QFETCH(int, scenesLeft);

    // Showing the window lets rows in view be made. Settling first makes the widget counts start
    // from the constructor's rows alone.
    ProgramArrangementWindow window(nullptr, nullptr);
    ProgramArrangementWindowTestAccess a(window);
    window.show();
    QVERIFY(settleRows(a));
    const int scenesBefore = liveRows<SceneRowWidget>();
    const int overlaysBefore = liveRows<OverlayRowWidget>();

    window.loadArrangement(manyClips(clips));
    if (settleFirst) {
        // Every row made, not only those in view.
        QCOMPARE(a.sceneRows().size(), clips);
        QCOMPARE(a.overlayRows().size(), clips);
        // Loading replaces s0, hence the -1. For example, with b base rows alive before, 100 clips
        // leave b + 99.
        QCOMPARE(liveRows<SceneRowWidget>(), scenesBefore - 1 + clips);
        QCOMPARE(liveRows<OverlayRowWidget>(), overlaysBefore + clips);
    }
    if (byLoading) {
        window.loadArrangement(ProgramArrangement{});
    } else {
        window.clearSceneRows();
        window.clearOverlayRows();
    }
    // The counts change at once, even while row work is still pending.
    QCOMPARE(a.summaryLabel()->text(), QStringLiteral("Base %1  |  Overlay 0").arg(scenesLeft));
    QVERIFY(settleRows(a));

    // After settling, no row is left over: neither removed ones nor ones that were still waiting
    // to be made.
    QCOMPARE(liveRows<SceneRowWidget>(), scenesBefore - 1 + scenesLeft);
    QCOMPARE(liveRows<OverlayRowWidget>(), overlaysBefore);
    QCOMPARE(a.sceneRows().size(), scenesLeft);
    QVERIFY(a.overlayRows().isEmpty());
}

void TestProgramArrangementWindow::largeImportKeepsTheEventLoopTurning()
{
    // A clock that moves a millisecond each time it is read: a slice's
    // budget of row work runs out after a few rows however fast or busy the
    // machine is. Between two turns of the event loop a slice or two run;
    // a load of whole lists at once made every row in one turn.
    class MillisecondPerRead final : public Clock {
    public:
        // fetch_add returns the value before the step, so successive reads give 0, 1000000,
        // 2000000 ns and so on.
        std::int64_t nowNs() const override { return readNs.fetch_add(1000000); }

    private:
        // mutable because nowNs is const but must advance the count.
        mutable std::atomic<std::int64_t> readNs{0};
    };
    // The largest growth in live rows allowed between two samples.
    constexpr int kMostRowsInATurn = 10;
    constexpr int kClips = 1000;
    const MillisecondPerRead clock;
    // All row widgets alive in the application, base and overlay together.
    const auto rows = [] { return liveRows<SceneRowWidget>() + liveRows<OverlayRowWidget>(); };

    ProgramArrangementWindow window(nullptr, nullptr);
    ProgramArrangementWindowTestAccess a(window);
    // The window's row slices read this clock, so each slice stops after a fixed number of reads
    // however fast the machine is.
    a.setRowSliceClock(clock);
    window.resize(1280, 780);
    window.show();
    QVERIFY(settleRows(a));
    const ProgramArrangement arrangement = manyClips(kClips, dir.filePath("video.mp4"));
    const int overlaysBefore = liveRows<OverlayRowWidget>();

    // The first sample is taken before loading.
    std::vector<int> rowsAtTurns{rows()};
    QTimer turn;
    turn.setInterval(0);
    // A zero-interval timer fires once per turn of the event loop and records the row count at
    // that moment.
    connect(&turn, &QTimer::timeout, this, [&] { rowsAtTurns.push_back(rows()); });
    turn.start();
    window.loadArrangement(arrangement);
    // This sample right after loadArrangement returns bounds how many rows the load itself made
    // before giving control back.
    rowsAtTurns.push_back(rows());
    // Both counts show all 1000 clips at once, whether or not their rows exist.
    QCOMPARE(a.summaryLabel()->text(), QStringLiteral("Base %1  |  Overlay %1").arg(kClips));
    QVERIFY(settleRows(a));
    const int overlaysInView = liveRows<OverlayRowWidget>() - overlaysBefore;
    // Some overlay rows were made once the work settled; the check after scrolling shows that not
    // all of them were.
    QVERIFY(overlaysInView > 0);

    // Scrolling down brings more rows, made as they come.
    QScrollBar* bar = window.findChildren<QScrollArea*>().last()->verticalScrollBar();
    for (int page = 0; page < 3; ++page) {
        bar->setValue(bar->value() + bar->pageStep());
        QVERIFY(settleRows(a));
    }
    turn.stop();
    int most = 0;
    // The largest jump between consecutive samples is the number of rows made in a single turn.
    for (std::size_t i = 1; i < rowsAtTurns.size(); ++i)
        most = std::max(most, rowsAtTurns[i] - rowsAtTurns[i - 1]);
    QVERIFY2(most <= kMostRowsInATurn, qPrintable(QStringLiteral("%1 rows made in one turn").arg(most)));
    // Scrolling made overlay rows beyond those first in view.
    QVERIFY(liveRows<OverlayRowWidget>() - overlaysBefore > overlaysInView);

    // Every clip is in the arrangement, in the file's order, whether its
    // row was made or not.
    bool ok = false;
    // buildArrangement returns every clip in load order, including clips whose rows were never
    // made, each with its id, start and text.
    const ProgramArrangement built = window.buildArrangement(&ok);
    QVERIFY(ok);
    QCOMPARE(built.sceneClips.size(), kClips);
    QCOMPARE(built.overlayClips.size(), kClips);
    for (int i = 0; i < kClips; ++i) {
        QCOMPARE(built.sceneClips.at(i).id, QStringLiteral("s%1").arg(i));
        QCOMPARE(built.sceneClips.at(i).startMs, i * 60000LL);
        QCOMPARE(built.overlayClips.at(i).id, QStringLiteral("o%1").arg(i));
        QCOMPARE(built.overlayClips.at(i).textData.text, QStringLiteral("Caption %1").arg(i));
    }
}

// Ids s0..s199 and o0..o199 are taken, made or not, so new rows get s200 and o200 and go after
// every pending row.
void TestProgramArrangementWindow::rowAddedWhileRowsArePendingGoesLast()
{
    ProgramArrangementWindow window(nullptr, nullptr);
    ProgramArrangementWindowTestAccess a(window);
    window.show();
    window.loadArrangement(manyClips(200, dir.filePath("video.mp4")));
    QVERIFY(settleRows(a));

    // The add buttons take the first id no row has, made or not.
    window.onAddSceneRow();
    window.onAddOverlayRow();
    QCOMPARE(a.summaryLabel()->text(), QStringLiteral("Base 201  |  Overlay 201"));
    {
        // Read before it is made, the new base row is a new row: no video.
        BoxRecorder recorder;
        bool ok = true;
        // The new base row has no video, so the build fails on it. This shows the row is read as
        // freshly added and not as a copy of a loaded clip.
        window.buildArrangement(&ok);
        QVERIFY(!ok);
        QCOMPARE(recorder.boxes.size(), 1);
        QCOMPARE(recorder.boxes[0].text, QStringLiteral("Select a video for the channel."));
    }
    const QStringList sceneIds = a.sceneIds();
    QCOMPARE(sceneIds.size(), 201);
    QCOMPARE(sceneIds.first(), QStringLiteral("s0"));
    QCOMPARE(sceneIds.last(), QStringLiteral("s200"));
    QCOMPARE(a.overlayIds().last(), QStringLiteral("o200"));
    // The added base row comes with an empty path field.
    QVERIFY(a.sceneRows().last()->pathEdit->text().isEmpty());
}

// Runs the width check once for a base row's path field and once for an overlay row's.
void TestProgramArrangementWindow::pathFieldsTakeTheRoomTheRowGets_data()
{
    QTest::addColumn<bool>("overlay");
    QTest::newRow("base clip") << false;
    QTest::newRow("overlay clip") << true;
}

void TestProgramArrangementWindow::pathFieldsTakeTheRoomTheRowGets()
{
    QFETCH(bool, overlay);
    // The window is widened by 400 px, and the path field must grow by at least 300 px of that,
    // which is 3/4.
    constexpr int kWider = 400;

    ProgramArrangementWindow window(nullptr, nullptr);
    ProgramArrangementWindowTestAccess a(window);
    const QString video = dir.filePath("video.mp4");
    ProgramArrangement arrangement;
    arrangement.sceneClips = {channelClip("s", video)};
    arrangement.overlayClips = {mediaClip("o", OverlayClipKind::Video, video)};
    window.loadArrangement(arrangement);
    window.resize(1280, 780);
    window.show();
    // The window must be exposed and its rows made before the first width is read, or the field
    // would have no real width yet.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(settleRows(a));
    QLineEdit* path = overlay ? a.overlayRows().first()->pathEdit : a.sceneRows().first()->pathEdit;
    const int before = path->width();

    window.resize(1280 + kWider, 780);
    // QTRY_VERIFY2 keeps processing events until the relayout after the resize is done, and on
    // failure it shows the width before and after.
    QTRY_VERIFY2(path->width() >= before + kWider * 3 / 4,
                 qPrintable(QStringLiteral("%1 px, then %2 px").arg(before).arg(path->width())));
    // The path field elides text that does not fit, as its elidesText property reports.
    QVERIFY(path->property("elidesText").toBool());
}

QUORB_TEST_MAIN(TestProgramArrangementWindow)
#include "moc_arrangementwindowtestkit.cpp"
#include "tst_programarrangementwindow.moc"
