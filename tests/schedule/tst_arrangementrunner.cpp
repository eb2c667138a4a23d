/*
 * Tests a runner that drives the program output from a timeline of base clips and overlay clips. A
 * fake host implements both host interfaces and writes each call as one text line, so a test can
 * compare the exact order of calls. The table-driven test runs a list of actions such as ticks,
 * stop, restart, deferred-deletion flushes and host changes. Before each action it writes an
 * "@action" marker, so the expected log shows which calls each action caused. Other tests check
 * live editor items across restarts, text overlay ids across runs, run time read from an injected
 * manual clock, and a runner destroyed before its items.
 */
#include "base/clock.h"
#include "engine/overlaymanager.h"
#include "engine/programcontrol.h"
#include "schedule/arrangementrunner.h"
#include "schedule/arrangementrunnerhost.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTemporaryDir>

namespace {

QString onOff(bool b)
{
    return b ? "on" : "off";
}

QString rectText(const QRectF& r)
{
    return QString("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// Stands in for the main window and the program director: writes every call
// into a log the tests compare, creates plain objects as editor items and
// deletes them later, the way the overlay editor does.
class FakeHost : public ArrangementRunnerHost, public ProgramControl {
public:
    // Every change to the model's text overlays is logged as the full "id=text" list, or "-" when
    // empty. That makes additions, removals and the operator's own texts show up in the same log.
    FakeHost()
    {
        QObject::connect(&model, &OverlayManager::textOverlaysChanged, [this] {
            QStringList texts;
            for (const TextOverlayData& t : model.textOverlays())
                texts << QString("%1=%2").arg(t.id).arg(t.text);
            log << "texts " + (texts.isEmpty() ? QString("-") : texts.join(','));
        });
    }

    void arrangementRunningChanged(bool running) override { log << (running ? "running on" : "running off"); }
    // Deletes the items that are still alive. QPointer entries already nulled by a kill or a
    // flushed deleteLater are skipped, because data() returns null for them.
    ~FakeHost() override
    {
        for (const QPointer<QObject>& item : std::as_const(items))
            delete item.data();
    }

    // The "no model" action clears withModel, so the runner sees no overlay model at all.
    OverlayManager* overlayModel() override { return withModel ? &model : nullptr; }
    void restartProgramClock() override { log << "clock reset"; }
    void setProgramClockPosition(qint64 ms) override { log << QString("clock %1").arg(ms); }
    // A flag the runner must leave off is logged only when set.
    void startImagePlayback(const QStringList& paths, int intervalMs, bool resetClock, bool loop) override
    {
        log << QString("slides %1 %2 loop %3").arg(paths.join('|')).arg(intervalMs).arg(onOff(loop))
                + (resetClock ? " clock reset" : "");
    }
    // Channels removed by "no strip <ch>" report no strip, so the runner must not set a loop or a
    // source on them.
    bool hasArrangementChannelStrip(int channel) override { return strips.contains(channel); }
    void setArrangementChannelStripLoop(int channel, bool loop) override
    {
        log << QString("strip-loop %1 %2").arg(channel).arg(onOff(loop));
    }
    // Only the path stored in conflicting is refused, and the fixed message is written to *error
    // for the runner to report.
    bool arrangementSourceConflicts(const QString& source, QString* error) override
    {
        if (source != conflicting)
            return false;
        *error = "输入源不能与当前录制的输出文件相同。";
        return true;
    }
    void setArrangementChannelStripSource(int channel, const QString& source) override
    {
        log << QString("source %1 %2").arg(channel).arg(source);
    }
    void setChannelLooping(int channel, bool loop) override
    {
        log << QString("looping %1 %2").arg(channel).arg(onOff(loop));
    }
    void switchProgramToChannel(int channel, bool followChannel) override
    {
        log << QString("switch %1").arg(channel) + (followChannel ? " following the channel" : "");
    }
    bool hasArrangementOverlayEditor() override { return withEditor; }
    // Both overlay kinds go through addItem, which can return null when the editor is full.
    QObject* addArrangementVideoOverlay(const QString& path, QPointF topLeft) override
    {
        return addItem("video", path, topLeft);
    }
    QObject* addArrangementImageOverlay(const QString& path, QPointF topLeft) override
    {
        return addItem("image", path, topLeft);
    }
    void setArrangementOverlayEditorWidth(QObject* item, int width) override
    {
        log << QString("width %1 %2").arg(item->objectName()).arg(width);
    }
    void bindArrangementVideoOverlay(QObject* item, const QString&, const QRectF& rect) override
    {
        log << QString("bind %1 %2").arg(item->objectName(), rectText(rect));
    }
    void bindArrangementImageOverlay(QObject* item, const QString&, const QRectF& rect, double opacity) override
    {
        log << QString("bind %1 %2 opacity %3").arg(item->objectName(), rectText(rect)).arg(opacity);
    }
    void requestArrangementOverlayRemoval(QObject* item) override
    {
        log << "remove " + item->objectName();
        // Removal is deferred like the real editor's, so an item stays alive until DeferredDelete
        // events are sent. Tests rely on this to see old and new items side by side.
        item->deleteLater();
    }

    // Counts the items not yet deleted. QPointer nulls itself when its object dies, whether by
    // delete or by a processed deleteLater.
    int liveItems() const
    {
        return int(std::count_if(items.begin(), items.end(), [](const QPointer<QObject>& p) { return !p.isNull(); }));
    }

    QStringList log;
    OverlayManager model;
    bool withModel = true;
    bool withEditor = true;
    QList<int> strips{0, 1, 2, 3};
    QString conflicting;
    // Per-kind limit checked in addItem. Setting it to 0 makes every later add fail with "editor
    // full <kind>".
    int itemLimit = 4;
    // Items in creation order, kept after deletion as null pointers. Tests index into it, so run
    // two's items sit at positions 2 and 3.
    QList<QPointer<QObject>> items;

private:
    QObject* addItem(const QString& kind, const QString& path, QPointF topLeft)
    {
        // Only live items of the same kind count toward the limit, so deleted items free their
        // slot.
        const int sameKind = int(std::count_if(items.begin(), items.end(), [&](const QPointer<QObject>& p) {
            return p && p->objectName().startsWith(kind);
        }));
        if (sameKind >= itemLimit) {
            log << "editor full " + kind;
            return nullptr;
        }
        auto* item = new QObject;
        // The suffix is the list size plus one, and the list never shrinks. Numbers are therefore
        // never reused: after image#1 is killed, the next image is image#2.
        item->setObjectName(QString("%1#%2").arg(kind).arg(items.size() + 1));
        items << item;
        log << QString("add %1 %2 at %3,%4")
                   .arg(item->objectName(), QFileInfo(path).fileName())
                   .arg(topLeft.x())
                   .arg(topLeft.y());
        return item;
    }
};

// Builds a base clip with the given interval and channel, leaving every other field at its
// default. The table uses end 0 for clips that stay until stop.
SceneClip channelClip(const QString& id, qint64 start, qint64 end, int channel)
{
    SceneClip c;
    c.id = id;
    c.startMs = start;
    c.endMs = end;
    c.channel = channel;
    return c;
}

// Builds an overlay clip with a fixed rectangle of relative coordinates. The expected logs turn it
// into "64,36 320x90", which fits a 640x360 frame: 0.1*640=64, 0.1*360=36, 0.5*640=320,
// 0.25*360=90.
OverlayClip overlayClip(const QString& id, qint64 start, qint64 end, int kind, const QString& path = {})
{
    OverlayClip c;
    c.id = id;
    c.startMs = start;
    c.endMs = end;
    c.overlayKind = kind;
    c.path = path;
    c.x = 0.1;
    c.y = 0.1;
    c.w = 0.5;
    c.h = 0.25;
    // Text clips show their own id as text, so a log line like "50000=cap" names both the assigned
    // overlay id and the clip.
    if (kind == OverlayClipKind::Text)
        c.textData.text = id;
    return c;
}

// The channel sequence one Channel clip without a video leaves in the log.
QStringList channelSteps(int channel)
{
    return {QString("strip-loop %1 off").arg(channel), QString("looping %1 off").arg(channel),
            QString("switch %1").arg(channel)};
}

} // namespace

// Each slot builds its own FakeHost and runner, so no log or item carries over between tests or
// table rows.
class TestArrangementRunner : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void steps_data();
    void steps();
    void refusedSceneVideoLogsOnce();
    void restartLeavesOneItemPerClip();
    void textIdsKeepRisingAcrossRuns();
    void runKeepsItsOwnTime_data();
    void runKeepsItsOwnTime();
    void destroyedRunnerIgnoresLaterItemDeaths();

private:
    QString file(const QString& name) const { return dir.filePath(name); }
    // Holds v.mp4 and a.png, which are created empty. Only their existence matters, since the
    // runner adds editor items only for files that are there.
    QTemporaryDir dir;
};

void TestArrangementRunner::initTestCase()
{
    QVERIFY(dir.isValid());
    // A failing QVERIFY returns from initTestCase, and Qt Test then skips the whole class.
    for (const char* name : {"v.mp4", "a.png"}) {
        QFile f(dir.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
}

// Each row gives the clips, the actions and the full expected log, starting with the calls that
// start() makes on its own.
void TestArrangementRunner::steps_data()
{
    QTest::addColumn<QList<SceneClip>>("scenes");
    QTest::addColumn<QList<OverlayClip>>("overlays");
    // After start (a step at 0): a number steps at that time; "stop", "restart",
    // "flush" (deferred deletions run), "kill <item>" (the operator deletes
    // it), "touch <file>", "operator text" (a text overlay of the operator),
    // "no model", "no editor", "editor limit <n>", "no strip <ch>".
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<QStringList>("expected");

    const QString video = file("v.mp4");
    const QString image = file("a.png");
    // late.mp4 is not created here; the "touch" action creates it partway through a row.
    const QString late = file("late.mp4");
    // Every start stops first, so it reports not running before it begins.
    const QStringList start{"running off", "clock reset"};
    const QStringList started{"running on"};

    // A clip starting at 5000 produces no call at 4999, is applied once at 5000 and is not applied
    // again at 6000.
    QTest::newRow("first clip at 5000 waits, applied once")
        << QList<SceneClip>{channelClip("A", 5000, 0, 1)} << QList<OverlayClip>{}
        << QStringList{"4999", "5000", "6000"}
        << start + started + QStringList{"@4999", "@5000"} + channelSteps(1) + QStringList{"@6000"};

    // B covers 10000 to 20000 inside A. At 20000 the log switches back to channel 0, so a clip's
    // end is exclusive.
    QTest::newRow("A, B inside A, A again")
        << QList<SceneClip>{channelClip("A", 0, 0, 0), channelClip("B", 10000, 20000, 1)} << QList<OverlayClip>{}
        << QStringList{"5000", "10000", "15000", "20000"}
        << start + channelSteps(0) + started + QStringList{"@5000", "@10000"} + channelSteps(1)
               + QStringList{"@15000", "@20000"} + channelSteps(0);

    // A ends at 5000, but no call follows until B starts at 8000: the program stays on channel 0
    // through the gap.
    QTest::newRow("gap keeps the first clip's source")
        << QList<SceneClip>{channelClip("B", 8000, 0, 1), channelClip("A", 0, 5000, 0)} << QList<OverlayClip>{}
        << QStringList{"5000", "7999", "8000"}
        << start + channelSteps(0) + started + QStringList{"@5000", "@7999", "@8000"} + channelSteps(1);

    // With equal starts the later list entry, channel 1, is the one applied. Later ticks apply
    // nothing, so it keeps control.
    QTest::newRow("equal starts: one in charge and it stays")
        << QList<SceneClip>{channelClip("A", 0, 0, 0), channelClip("B", 0, 0, 1)} << QList<OverlayClip>{}
        << QStringList{"100", "5000"} << start + channelSteps(1) + started + QStringList{"@100", "@5000"};

    // Stepping back to 500, before every clip, drops the text at once and asks for removal of the
    // image. It emits no channel calls. The deferred removal only takes effect at the flush.
    QTest::newRow("t before every clip removes overlays, keeps program")
        << QList<SceneClip>{channelClip("A", 1000, 0, 0)}
        << QList<OverlayClip>{overlayClip("cap", 1000, 0, OverlayClipKind::Text),
                              overlayClip("img", 1000, 0, OverlayClipKind::Image, image)}
        << QStringList{"2000", "500", "flush"}
        << start + started + QStringList{"@2000"} + channelSteps(0)
               + QStringList{"texts 50000=cap", "add image#1 a.png at 64,36", "width image#1 320",
                             "bind image#1 64,36 320x90 opacity 1", "@500", "texts -", "remove image#1", "@flush"};

    // At 8000 "one" ends and "two" starts. The log shows the old text removed before the new one
    // is added, and the new text gets the next id, 50001.
    QTest::newRow("hand-over at 8000 in list order")
        << QList<SceneClip>{}
        << QList<OverlayClip>{overlayClip("two", 8000, 0, OverlayClipKind::Text),
                              overlayClip("one", 0, 8000, OverlayClipKind::Text)}
        << QStringList{"7999", "8000"}
        << start + QStringList{"texts 50000=one"} + started
               + QStringList{"@7999", "@8000", "texts -", "texts 50001=two"};

    // A video end of -5, like 0, keeps the clip on through 999999999. Stop removes the run's text
    // and video but leaves the operator's text with id 1.
    QTest::newRow("open end stays until stop; stop takes only the run's overlays")
        << QList<SceneClip>{channelClip("A", 0, 0, 2)}
        << QList<OverlayClip>{overlayClip("cap", 0, 0, OverlayClipKind::Text),
                              overlayClip("vid", 0, -5, OverlayClipKind::Video, video)}
        << QStringList{"operator text", "999999999", "stop", "flush"}
        << start + channelSteps(2)
               + QStringList{"texts 50000=cap", "add video#1 v.mp4 at 64,36", "width video#1 320",
                             "bind video#1 64,36 320x90"}
               + started
               + QStringList{"@operator text", "texts 50000=cap,1=operator", "@999999999", "@stop", "texts 1=operator",
                             "remove video#1", "running off", "@flush"};

    // The file is missing at 1000 and stays unused at 5000 after it appears, so nothing is retried
    // inside the interval. Leaving at 9000 and coming back to 1000 adds it.
    QTest::newRow("missing file not retried inside its interval")
        << QList<SceneClip>{} << QList<OverlayClip>{overlayClip("late", 1000, 9000, OverlayClipKind::Video, late)}
        << QStringList{"1000", "touch late.mp4", "5000", "9000", "1000"}
        << start + started
               + QStringList{"@1000", "@touch late.mp4", "@5000", "@9000", "@1000", "add video#1 late.mp4 at 64,36",
                             "width video#1 320", "bind video#1 64,36 320x90"};

    // After the operator deletes image#1, the next tick makes image#2 with the same rectangle. The
    // tick after that adds nothing.
    QTest::newRow("item the operator deletes comes back with the next step")
        << QList<SceneClip>{} << QList<OverlayClip>{overlayClip("img", 0, 0, OverlayClipKind::Image, image)}
        << QStringList{"kill image#1", "100", "200"}
        << start
               + QStringList{"add image#1 a.png at 64,36", "width image#1 320", "bind image#1 64,36 320x90 opacity 1"}
               + started
               + QStringList{"@kill image#1", "@100", "add image#2 a.png at 64,36", "width image#2 320",
                             "bind image#2 64,36 320x90 opacity 1", "@200"};

    // With the limit set to 0, the restarted run's add is refused once and the tick at 100 does
    // not try again.
    QTest::newRow("full editor: nothing shown, not retried")
        << QList<SceneClip>{} << QList<OverlayClip>{overlayClip("vid", 0, 0, OverlayClipKind::Video, video)}
        << QStringList{"editor limit 0", "stop", "restart", "100"}
        << start + QStringList{"add video#1 v.mp4 at 64,36", "width video#1 320", "bind video#1 64,36 320x90"}
               + started
               + QStringList{"@editor limit 0", "@stop", "remove video#1", "running off", "@restart"} + start
               + QStringList{"editor full video", "running on", "@100"};

    // Without a model neither the image nor the text path makes any call, even though the image
    // file exists.
    QTest::newRow("no overlay model: no overlay at all")
        << QList<SceneClip>{} << QList<OverlayClip>{overlayClip("img", 100, 0, OverlayClipKind::Image, image)}
        << QStringList{"no model", "100", "200"} << start + started + QStringList{"@no model", "@100", "@200"};

    // Without an editor the image clip is skipped, while the text still reaches the model.
    QTest::newRow("no overlay editor: text still shown")
        << QList<SceneClip>{}
        << QList<OverlayClip>{overlayClip("img", 100, 0, OverlayClipKind::Image, image),
                              overlayClip("cap", 100, 0, OverlayClipKind::Text)}
        << QStringList{"no editor", "100"} << start + started + QStringList{"@no editor", "@100", "texts 50000=cap"};

    SceneClip scene = channelClip("S", 5000, 0, 2);
    scene.kind = SceneClipKind::SceneVideo;
    // The path is padded with spaces and a tab, and the expected "source" line carries it without
    // them.
    scene.sceneVideoPath = "  " + video + "\t";
    scene.sceneVideoLoop = true;
    // The clip started at 5000 and the tick is at 7500, so the channel clock is set to
    // 7500-5000=2500 before the switch.
    QTest::newRow("scene video taking over mid-way starts where the clip stands")
        << QList<SceneClip>{channelClip("A", 0, 5000, 0), scene} << QList<OverlayClip>{} << QStringList{"7500"}
        << start + channelSteps(0) + started
               + QStringList{"@7500", "strip-loop 2 on", "source 2 " + video, "looping 2 on", "clock 2500",
                             "switch 2"};

    SceneClip noStrip = scene;
    noStrip.channel = 9;
    noStrip.startMs = 1000;
    // Channel 9 is logged as channel 3. With strip 3 removed, neither the strip loop nor the
    // source is set, yet looping and the switch still happen.
    QTest::newRow("channel limited to 3; without its strip nothing is loaded")
        << QList<SceneClip>{noStrip} << QList<OverlayClip>{} << QStringList{"no strip 3", "1000"}
        << start + started + QStringList{"@no strip 3", "@1000", "looping 3 on", "switch 3"};

    SceneClip slides;
    slides.id = "P";
    slides.kind = SceneClipKind::ImagePlay;
    slides.paths = QStringList{"1.png", "2.png"};
    slides.intervalMs = 3000;
    slides.imageLoop = false;
    SceneClip odd = channelClip("X", 1000, 0, 1);
    // Kind 7 matches no known kind; the expected log shows no call at 1000 or 2000 for it.
    odd.kind = 7;
    QTest::newRow("slideshow clip; an unknown kind changes nothing")
        << QList<SceneClip>{slides, odd} << QList<OverlayClip>{} << QStringList{"1000", "2000"}
        << start + QStringList{"slides 1.png|2.png 3000 loop off"} + started + QStringList{"@1000", "@2000"};

    // Restarting with the same arrangement logs the full start sequence and the first clip's calls
    // again.
    QTest::newRow("after stop the same first clip is applied again")
        << QList<SceneClip>{channelClip("A", 0, 0, 0)} << QList<OverlayClip>{} << QStringList{"restart"}
        << start + channelSteps(0) + started + QStringList{"@restart"} + start + channelSteps(0)
               + started;

    OverlayClip small = overlayClip("small", 0, 0, OverlayClipKind::Image, image);
    small.w = 0.001;
    small.opacity = 0.5;
    // 0.001*640 gives a width of 0.64, so the width call is left out while the bind still carries
    // the fractional width and opacity 0.5.
    QTest::newRow("editor width only above one pixel")
        << QList<SceneClip>{} << QList<OverlayClip>{small} << QStringList{}
        << start + QStringList{"add image#1 a.png at 64,36", "bind image#1 64,36 0.64x90 opacity 0.5"} + started;
}

// Runs one table row: starts the runner, applies each action after logging its "@" marker, then
// compares the whole log.
void TestArrangementRunner::steps()
{
    QFETCH(QList<SceneClip>, scenes);
    QFETCH(QList<OverlayClip>, overlays);
    QFETCH(QStringList, actions);
    QFETCH(QStringList, expected);

    FakeHost host;
    // The fake serves as both host interfaces.
    ArrangementRunner runner(&host, &host);
    ProgramArrangement a;
    a.sceneClips = scenes;
    a.overlayClips = overlays;
    runner.start(a);

    for (const QString& action : actions) {
        host.log << "@" + action;
        bool isTime = false;
        // Any action that parses as an integer is a tick at that run time. The other actions are
        // matched by name below.
        const qint64 t = action.toLongLong(&isTime);
        if (isTime) {
            runner.tick(t);
        } else if (action == "stop") {
            runner.stop();
        } else if (action == "restart") {
            runner.start(a);
        } else if (action == "flush") {
            // Runs the deleteLater calls made by removal requests. Until then removed items stay
            // alive.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        } else if (action.startsWith("kill ")) {
            // Deletes at once, unlike a removal request, to act as the operator closing the item
            // in the editor.
            for (const QPointer<QObject>& item : std::as_const(host.items)) {
                if (item && item->objectName() == action.mid(5))
                    delete item.data();
            }
        } else if (action.startsWith("touch ")) {
            QFile f(file(action.mid(6)));
            QVERIFY(f.open(QIODevice::WriteOnly));
        } else if (action == "operator text") {
            TextOverlayData d;
            d.id = 1;
            d.text = "operator";
            host.model.setTextOverlay(d);
        } else if (action == "no model") {
            host.withModel = false;
        } else if (action == "no editor") {
            host.withEditor = false;
        } else if (action.startsWith("no strip ")) {
            // Takes the number after "no strip " and drops that channel from the fake's strips.
            host.strips.removeAll(action.mid(9).toInt());
        } else if (action.startsWith("editor limit ")) {
            host.itemLimit = action.mid(13).toInt();
        } else {
            QFAIL(qPrintable("unknown action " + action));
        }
    }
    QCOMPARE(host.log, expected);
    // Removes late.mp4 so the "missing file" row starts without it on later runs.
    QFile::remove(file("late.mp4"));
}

// The conflict warning must appear exactly once: ignoreMessage consumes the expected text, and
// failOnWarning fails on any other warning, including a repeat on the later ticks.
void TestArrangementRunner::refusedSceneVideoLogsOnce()
{
    FakeHost host;
    host.conflicting = file("v.mp4");
    ArrangementRunner runner(&host, &host);
    SceneClip clip = channelClip("S", 0, 0, 1);
    clip.sceneVideoPath = host.conflicting;
    ProgramArrangement a;
    a.sceneClips = {clip};

    // The text must match the runner's warning exactly, including its separator and the host's
    // error message.
    QTest::ignoreMessage(QtWarningMsg,
                         "Program arrangement: base clip S not loaded on channel 2 - "
                         "输入源不能与当前录制的输出文件相同。");
    QTest::failOnWarning(QRegularExpression(".*"));
    runner.start(a);
    runner.tick(100);
    runner.tick(200);
    // The channel still goes on program, with what it already had.
    QCOMPARE(host.log, (QStringList{"running off", "clock reset"} + channelSteps(1) + QStringList{"running on"}));
}

void TestArrangementRunner::restartLeavesOneItemPerClip()
{
    FakeHost host;
    ArrangementRunner runner(&host, &host);
    ProgramArrangement a;
    a.overlayClips = {overlayClip("img", 0, 0, OverlayClipKind::Image, file("a.png")),
                      overlayClip("vid", 0, 0, OverlayClipKind::Video, file("v.mp4"))};
    runner.start(a);
    QCOMPARE(host.liveItems(), 2);
    // The old items die only after the new run has made its own.
    runner.start(a);
    // Four items are alive right after the restart, because the old run's two have only been
    // scheduled for deletion.
    QCOMPARE(host.liveItems(), 4);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(host.liveItems(), 2);
    runner.tick(100);
    runner.tick(200);
    QCOMPARE(host.liveItems(), 2);
    // Positions 2 and 3 are the second run's items, which shows the runner keeps the newer item
    // for each clip.
    QCOMPARE(runner.arrangementImageOverlays().value("img").data(), host.items.at(2).data());
    QCOMPARE(runner.arrangementVideoOverlays().value("vid").data(), host.items.at(3).data());
    QCOMPARE(runner.activeOverlayClipIds(), (QSet<QString>{"img", "vid"}));
}

// Text ids rise across runs: run one uses 50000 and 50001, run two 50002 and 50003, and the next
// id is 50004.
void TestArrangementRunner::textIdsKeepRisingAcrossRuns()
{
    FakeHost host;
    ArrangementRunner runner(&host, &host);
    ProgramArrangement a;
    a.overlayClips = {overlayClip("one", 0, 0, OverlayClipKind::Text), overlayClip("two", 50, 0, OverlayClipKind::Text)};
    runner.start(a);
    runner.tick(50);
    // At tick 50 both clips are active, since "two" starts at 50 and both have open ends.
    QCOMPARE(runner.arrangementTextOverlayIds(), (QHash<QString, int>{{"one", 50000}, {"two", 50001}}));
    runner.stop();
    QVERIFY(host.model.textOverlays().isEmpty());
    QVERIFY(!runner.arrangementRunning());
    QCOMPARE(runner.runningArrangement().overlayClips.size(), 0);

    runner.start(a);
    runner.tick(60);
    // Stop cleared the model's texts but not the id counter, so the second run's ids continue from
    // 50002.
    QCOMPARE(runner.arrangementTextOverlayIds(), (QHash<QString, int>{{"one", 50002}, {"two", 50003}}));
    QCOMPARE(runner.nextArrangementTextOverlayId(), 50004);
    // The shown copy is enabled whatever the clip held, and carries the run's id.
    QCOMPARE(host.model.textOverlays().first().id, 50002);
    QVERIFY(host.model.textOverlays().first().enabled);
}

void TestArrangementRunner::runKeepsItsOwnTime_data()
{
    // Base clips: A on channel 1 from 0, B on channel 2 from 150, and C, a
    // scene video on channel 3 from 400 to 600. The clock reads 7 s at the
    // start; each step moves it to the run time given and ticks at the
    // run's own time. Each step leaves "<run time> <clip on air>", and
    // where a scene video takes over, where its video starts.
    QTest::addColumn<QList<qint64>>("stepsMs");
    QTest::addColumn<QStringList>("onAir");
    // Shows where control passes at each start: at 400 the scene video takes over and its clock
    // starts at 0.
    QTest::newRow("each clip from its start on")
        << QList<qint64>{0, 149, 150, 399, 400, 401}
        << QStringList{"0 A", "149 A", "150 B", "399 B", "400 C clock 0", "401 C"};
    // C ends at 600, where control returns to B, which is open-ended, rather than to A.
    QTest::newRow("a clip's end gives the air back to the one under it")
        << QList<qint64>{400, 599, 600, 5000} << QStringList{"400 C clock 0", "599 C", "600 B", "5000 B"};
    // Jumping from 0 to 450 lands 50 ms into C, so its video clock is set to 50.
    QTest::newRow("a late step plays a scene video from where its clip stands")
        << QList<qint64>{0, 450} << QStringList{"0 A", "450 C clock 50"};
    // Repeated ticks at the same time keep A and make no clock calls.
    QTest::newRow("the clock standing still keeps the clip") << QList<qint64>{0, 0, 0} << QStringList{"0 A", "0 A", "0 A"};
}

void TestArrangementRunner::runKeepsItsOwnTime()
{
    QFETCH(QList<qint64>, stepsMs);
    QFETCH(QStringList, onAir);

    // The clock starts at 7 s, so run time is measured from start(), not from zero on the clock.
    constexpr qint64 kStartNs = 7'000'000'000;
    FakeHost host;
    ManualClock clock(kStartNs);
    // The clock is passed in, so tickNow reads run time from it instead of real time.
    ArrangementRunner runner(&host, &host, nullptr, clock);
    SceneClip video = channelClip("C", 400, 600, 2);
    video.kind = SceneClipKind::SceneVideo;
    video.sceneVideoPath = file("v.mp4");
    ProgramArrangement a;
    a.sceneClips = {channelClip("A", 0, 0, 0), channelClip("B", 150, 0, 1), video};

    // Steps at run time only while a run is on.
    runner.tickNow();
    // Before start, neither tick form logs anything and run time stays 0.
    runner.tickAt(0);
    QVERIFY(host.log.isEmpty());
    QCOMPARE(runner.runTimeMs(), qint64(0));

    runner.start(a);
    QStringList seen;
    for (const qint64 t : stepsMs) {
        // Converts the step to ns on top of the start time; for example, 450 gives 7,450,000,000
        // ns, which tickNow reads as run time 450.
        clock.setNs(kStartNs + t * 1'000'000);
        host.log.clear();
        runner.tickNow();
        // Run time must equal the clock's advance since start(), with no offset or rounding.
        QCOMPARE(runner.runTimeMs(), t);
        QString step = QString("%1 %2").arg(t).arg(runner.activeSceneClipId());
        for (const QString& line : std::as_const(host.log)) {
            if (line.startsWith("clock "))
                step += " " + line;
        }
        seen << step;
    }
    QCOMPARE(seen, onAir);

    runner.stop();
    // After stop, moving the clock on and ticking leaves no active clip and run time at 0.
    clock.advanceMs(1000);
    runner.tickNow();
    QCOMPARE(runner.activeSceneClipId(), QString());
    QCOMPARE(runner.runTimeMs(), qint64(0));
}

// The runner is destroyed while its item is still alive. The item's later death must not reach the
// destroyed runner.
void TestArrangementRunner::destroyedRunnerIgnoresLaterItemDeaths()
{
    FakeHost host;
    auto runner = std::make_unique<ArrangementRunner>(&host, &host);
    ProgramArrangement a;
    a.overlayClips = {overlayClip("img", 0, 0, OverlayClipKind::Image, file("a.png"))};
    runner->start(a);
    QCOMPARE(host.liveItems(), 1);
    // The window goes without stopping the run: the runner first, the
    // editor's items after it.
    runner.reset();
    // Destroying the runner asks the host for no removal; the item stays up until the editor
    // deletes it.
    QCOMPARE(host.log.count("remove image#1"), 0);
    // Deleting the item after the runner is gone must run without any call back into the runner.
    delete host.items.first().data();
    QCOMPARE(host.liveItems(), 0);
}

QUORB_TEST_MAIN(TestArrangementRunner)
#include "tst_arrangementrunner.moc"
