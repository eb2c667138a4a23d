/*
 * Tests the reader and writer of arrangement files: parseArrangement in both overloads,
 * serializeArrangement, colorToJson and listImageFiles. Table tests build small JSON texts with
 * fileWith and its wrappers, read them through verifyRead, and pick out one value by name with
 * fieldValue. Refusals compare the error text and the English and Chinese problem texts.
 * Round-trip and stability tests feed the writer's output back to the reader, and a seeded fuzz
 * loop mutates a written file thousands of times and checks that the reader hands on only values
 * within its limits.
 */
#include "schedule/arrangementfile.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRandomGenerator>
#include <QTemporaryDir>

namespace {

// The refusal shared by every row whose "format" is missing, of another case, padded or not a
// string.
const QString kFormatRefusal = QStringLiteral(
    "It is not a program schedule file (\"format\" is not \"quorbel_program_arrangement\").");
// Every integer n with abs(n) <= 2^53 is exact in a double; the reader limits times to this range
// instead of refusing them.
constexpr qint64 kTwoTo53 = qint64(1) << 53;

// Adds extra top-level keys after the required format key. An empty topKeys adds no comma, so the
// result stays valid JSON.
QByteArray fileWith(const QByteArray& topKeys)
{
    return R"({"format":"quorbel_program_arrangement")" + (topKeys.isEmpty() ? QByteArray() : "," + topKeys) + "}";
}

// A generation-3 file whose sceneClips list holds the given clip text.
QByteArray sceneFile(const QByteArray& clip)
{
    return fileWith(R"("version":3,"sceneClips":[)" + clip + "]");
}

// A version of 0 or less leaves the key out entirely, which tests the missing-version case; for
// example version 2 gives "version":2, placed before the list.
QByteArray overlayFile(const QByteArray& clip, int version = 3)
{
    const QByteArray v = version > 0 ? R"("version":)" + QByteArray::number(version) + "," : QByteArray();
    return fileWith(v + R"("overlayClips":[)" + clip + "]");
}

// A single overlay clip of kind text, whose textData object holds the given keys.
QByteArray textFile(const QByteArray& textData, int version = 3)
{
    return overlayFile(R"({"overlayKind":"text","textData":{)" + textData + "}}", version);
}

// The value a row of the reader table looks at, named as "scene.channel",
// "overlay.x", "text.fontColor" (the first clip of each list).
QVariant fieldValue(const ProgramArrangement& a, const QString& name)
{
    // Counts and id lists check whole lists; the prefixed names below read only the first clip of
    // a list.
    if (name == "sceneCount")
        return int(a.sceneClips.size());
    if (name == "overlayCount")
        return int(a.overlayClips.size());
    if (name == "version")
        return a.version;
    if (name == "timelineZero")
        return a.timelineZero;
    if (name == "sceneIds") {
        QStringList ids;
        for (const SceneClip& c : a.sceneClips)
            ids += c.id;
        return ids;
    }
    if (name == "overlayIds") {
        QStringList ids;
        for (const OverlayClip& c : a.overlayClips)
            ids += c.id;
        return ids;
    }
    // A known prefix with an unknown field falls through to the unknown-field text, so a misspelt
    // row name fails its comparison instead of passing by chance.
    if (name.startsWith("scene.")) {
        if (a.sceneClips.isEmpty())
            return QStringLiteral("<no scene clip>");
        const SceneClip& c = a.sceneClips.first();
        const QString f = name.mid(6);
        if (f == "id") return c.id;
        if (f == "startMs") return c.startMs;
        if (f == "endMs") return c.endMs;
        if (f == "kind") return c.kind;
        if (f == "channel") return c.channel;
        if (f == "paths") return c.paths;
        if (f == "intervalMs") return c.intervalMs;
        if (f == "imageLoop") return c.imageLoop;
        if (f == "sceneVideoLoop") return c.sceneVideoLoop;
    }
    if (name.startsWith("overlay.")) {
        if (a.overlayClips.isEmpty())
            return QStringLiteral("<no overlay clip>");
        const OverlayClip& c = a.overlayClips.first();
        const QString f = name.mid(8);
        if (f == "kind") return c.overlayKind;
        if (f == "startMs") return c.startMs;
        // A rect bundles x, y, w and h so a single row checks all four.
        if (f == "rect") return QRectF(c.x, c.y, c.w, c.h);
        if (f == "x") return c.x;
        if (f == "opacity") return c.opacity;
        if (f == "text") return c.textData.text;
    }
    if (name.startsWith("text.")) {
        if (a.overlayClips.isEmpty())
            return QStringLiteral("<no overlay clip>");
        const TextOverlayData& d = a.overlayClips.first().textData;
        const QString f = name.mid(5);
        if (f == "id") return d.id;
        if (f == "fontFamily") return d.font.family();
        if (f == "fontPointSize") return d.font.pointSize();
        if (f == "pos") return QPointF(d.posX, d.posY);
        if (f == "viewport") return QPointF(d.scrollViewportWidth, d.scrollViewportHeight);
        // rgba() gives the colour as one number, alpha included, so rows can name exact QRgb
        // values such as 0xffff0000.
        if (f == "fontColor") return d.fontColor.rgba();
        if (f == "fontColorValid") return d.fontColor.isValid();
        if (f == "backgroundColor") return d.backgroundColor.rgba();
        if (f == "opacity") return d.opacity;
        if (f == "outlineWidth") return d.outlineWidth;
        if (f == "scrollTimes") return d.scrollTimes;
        if (f == "scrollStep") return d.scrollStep;
        if (f == "scrollDirection") return d.scrollDirection;
        if (f == "backgroundPadding") return d.backgroundPadding;
        if (f == "shadowOffsetX") return d.shadowOffsetX;
        if (f == "shadowOffsetY") return d.shadowOffsetY;
        if (f == "enabled") return d.enabled;
        if (f == "bold") return d.bold;
    }
    return QStringLiteral("<unknown field %1>").arg(name);
}

// Compares every text field except id, which roundTrip checks on its own; fonts compare by family
// and point size only.
bool sameText(const TextOverlayData& a, const TextOverlayData& b)
{
    return a.enabled == b.enabled && a.text == b.text && a.font.family() == b.font.family()
        && a.font.pointSize() == b.font.pointSize() && a.posX == b.posX && a.posY == b.posY
        && a.fontColor == b.fontColor && a.backgroundColor == b.backgroundColor && a.shadowColor == b.shadowColor
        && a.outlineColor == b.outlineColor && a.opacity == b.opacity && a.bold == b.bold && a.italic == b.italic
        && a.underline == b.underline && a.strikeOut == b.strikeOut && a.backgroundEnabled == b.backgroundEnabled
        && a.backgroundPadding == b.backgroundPadding && a.shadow == b.shadow && a.shadowOffsetX == b.shadowOffsetX
        && a.shadowOffsetY == b.shadowOffsetY && a.outline == b.outline && a.outlineWidth == b.outlineWidth
        && a.scrollable == b.scrollable && a.scrollDirection == b.scrollDirection && a.scrollTimes == b.scrollTimes
        && a.scrollStep == b.scrollStep && a.scrollViewportWidth == b.scrollViewportWidth
        && a.scrollViewportHeight == b.scrollViewportHeight && a.zIndex == b.zIndex;
}

// Every number the reader hands on lies in the range the rest of the
// program can convert without overflow.
void verifyInRange(const ProgramArrangement& a)
{
    for (const SceneClip& c : a.sceneClips) {
        // These limits mirror the reader's clamping seen in the tables, for example channel 7 read
        // as 3 and x 1e300 read as 1000.
        QVERIFY(qAbs(c.startMs) <= kTwoTo53 && qAbs(c.endMs) <= kTwoTo53);
        QVERIFY(c.channel >= 0 && c.channel <= 3);
        QVERIFY(c.kind >= 0 && c.kind <= 2);
    }
    for (const OverlayClip& c : a.overlayClips) {
        QVERIFY(qAbs(c.startMs) <= kTwoTo53 && qAbs(c.endMs) <= kTwoTo53);
        // Positions, sizes and viewport sides of overlays are all held to -1000..1000.
        for (double f : {c.x, c.y, c.w, c.h, c.textData.posX, c.textData.posY, c.textData.scrollViewportWidth,
                         c.textData.scrollViewportHeight})
            QVERIFY2(f >= -1000 && f <= 1000, qPrintable(QString::number(f)));
        QVERIFY(c.opacity >= 0 && c.opacity <= 1);
        const TextOverlayData& d = c.textData;
        QVERIFY(d.font.pointSize() <= 200);
        QVERIFY(d.outlineWidth >= 1 && d.outlineWidth <= 10);
        QVERIFY(d.opacity >= 0 && d.opacity <= 255);
        QVERIFY(d.scrollTimes >= 1 && d.scrollTimes <= 100);
        QVERIFY(d.scrollStep >= 1 && d.scrollStep <= 50);
        QVERIFY(d.scrollDirection >= 0 && d.scrollDirection <= 2);
        QVERIFY(d.backgroundPadding >= 0 && d.backgroundPadding <= 200);
        QVERIFY(qAbs(d.shadowOffsetX) <= 200 && qAbs(d.shadowOffsetY) <= 200);
    }
}

// Reads json and compares one value of the result; "generation" is the file
// generation the reader reports, not a value of the arrangement.
void verifyRead(const QByteArray& json, const QString& field, const QVariant& expected)
{
    // Starting from a non-empty text shows that a successful read clears the error rather than
    // leaving it as it was.
    QString error = "stale";
    bool ok = false;
    const ProgramArrangement a = parseArrangement(json, &error, &ok);
    QVERIFY2(ok, qPrintable(error));
    QVERIFY(error.isEmpty());
    // Every read reports version 3 whatever the file declared; the declared generation comes only
    // from the second overload.
    QCOMPARE(a.version, 3);
    QVariant got;
    if (field == "generation") {
        ArrangementProblem problem;
        int generation = 0;
        // The second overload reports the declared generation: a missing or non-whole version
        // gives 1, "version":99 gives 99.
        parseArrangement(json, problem, &generation);
        got = generation;
    } else {
        got = fieldValue(a, field);
    }
    // QCOMPARE on doubles is fuzzy, so a computed fraction such as 64 / 640 matches the literal
    // 0.1; every other type must match in both type and value.
    if (expected.typeId() == QMetaType::Double)
        QCOMPARE(got.toDouble(), expected.toDouble());
    else
        QCOMPARE(got, expected);
}

// count empty objects in the named list, e.g. 3 gives [{},{},{}]; 1000 is the most accepted and
// 1001 is refused.
QByteArray manyClips(const char* list, int count)
{
    QByteArray clips;
    for (int i = 0; i < count; ++i)
        clips += (i ? ",{}" : "{}");
    return fileWith(QByteArray("\"") + list + "\":[" + clips + "]");
}

} // namespace

// Each slot tests one part of the file format; the _data slots hold the table rows their twins
// run.
class TestArrangementFile : public QObject {
    Q_OBJECT
private slots:
    void recordDefaults();
    void reader_data();
    void reader();
    void lenientValues_data();
    void lenientValues();
    void refusals_data();
    void refusals();
    void successClearsEarlierError();
    void roundTrip();
    void writtenFileIsStable();
    void writerLayout();
    void listImageFiles_();
    void slideshowDirectoryFillsPaths();
    void mutatedFilesNeverCrash();
};

void TestArrangementFile::recordDefaults()
{
    // A default overlay is an image with full opacity, no path and an all-zero rectangle; a
    // default scene clip shows channel 0 with a 2000 ms looping interval.
    const OverlayClip o;
    QCOMPARE(o.overlayKind, int(OverlayClipKind::Image));
    QCOMPARE(o.opacity, 1.0);
    QVERIFY(o.path.isEmpty());
    QCOMPARE(QRectF(o.x, o.y, o.w, o.h), QRectF());
    const SceneClip s;
    QCOMPARE(s.kind, int(SceneClipKind::Channel));
    QCOMPARE(s.channel, 0);
    QCOMPARE(s.intervalMs, 2000);
    QVERIFY(s.imageLoop);
    QCOMPARE(ProgramArrangement().version, 3);

    ProgramArrangement a;
    a.sceneClips.append(s);
    // Changing the copy's clip and adding to its overlay list must leave the original untouched:
    // the records hold their lists by value.
    ProgramArrangement copy = a;
    copy.sceneClips.first().id = "changed";
    copy.overlayClips.append(o);
    QVERIFY(a.sceneClips.first().id.isEmpty());
    QVERIFY(a.overlayClips.isEmpty());
}

void TestArrangementFile::reader_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QVariant>("expected");

    // Each row names a JSON text, the value to look at and what the reader must give for it.
    auto row = [](const char* name, const QByteArray& json, const char* f, const QVariant& v) {
        QTest::newRow(name) << json << QString(f) << v;
    };

    // Top level
    row("only format: no clips", fileWith({}), "sceneCount", 0);
    row("only format: version 3", fileWith({}), "version", 3);
    row("timelineZero read", fileWith(R"("timelineZero":"2026-01-02 03:04:05")"), "timelineZero",
        QString("2026-01-02 03:04:05"));
    row("1000 clips accepted", manyClips("overlayClips", 1000), "overlayCount", 1000);
    // A null version counts as generation 1, whose x is in pixels: 64 / 640 = 0.1.
    row("null version means gen 1", fileWith(R"("version":null,"overlayClips":[{"x":64}])"), "overlay.x", 0.1);
    row("null clip list means none", fileWith(R"("sceneClips":null)"), "sceneCount", 0);
    row("unknown keys ignored", fileWith(R"("canvas":"big","coordinateSystem":7,"extra":[1])"), "sceneCount", 0);
    row("ISO base time", fileWith(R"("timelineZero":"2026-01-02T03:04:05")"), "timelineZero",
        QString("2026-01-02T03:04:05"));

    // Base clips
    row("channel 7 -> 3", sceneFile(R"({"channel":7})"), "scene.channel", 3);
    row("channel -2 -> 0", sceneFile(R"({"channel":-2})"), "scene.channel", 0);
    row("null channel is the default", sceneFile(R"({"channel":null})"), "scene.channel", 0);
    // The paths text is split on "|", and the empty pieces from a doubled or trailing bar are
    // dropped.
    row("paths drop empty pieces", sceneFile(R"({"paths":"a.png||b.png|"})"), "scene.paths",
        QStringList{"a.png", "b.png"});
    // Fractional milliseconds are cut toward zero: 1500.9 gives 1500 and -1500.9 gives -1500.
    row("startMs truncated", sceneFile(R"({"startMs":1500.9})"), "scene.startMs", qint64(1500));
    row("negative startMs truncated to zero", sceneFile(R"({"startMs":-1500.9})"), "scene.startMs", qint64(-1500));
    // Both imageSequence and imagePlay map to kind 1; the names match only in their exact case.
    row("kind imageSequence", sceneFile(R"({"kind":"imageSequence"})"), "scene.kind", 1);
    row("kind imagePlay", sceneFile(R"({"kind":"imagePlay"})"), "scene.kind", 1);
    row("kind is case-sensitive", sceneFile(R"({"kind":"ImagePlay"})"), "scene.kind", 0);
    row("kind sceneVideo", sceneFile(R"({"kind":"sceneVideo"})"), "scene.kind", 2);
    row("sceneVideoLoop", sceneFile(R"({"sceneVideoLoop":true})"), "scene.sceneVideoLoop", true);

    // Overlay kinds and text
    row("overlayKind empty, mediaType text", overlayFile(R"({"overlayKind":"","mediaType":"text"})"),
        "overlay.kind", 0);
    row("neither kind key", overlayFile("{}"), "overlay.kind", 2);
    row("overlayKind wins over mediaType", overlayFile(R"({"overlayKind":"video","mediaType":"text"})"),
        "overlay.kind", 1);
    row("unknown word is image", overlayFile(R"({"overlayKind":"TEXT"})"), "overlay.kind", 2);
    // A text clip takes its caption from textData.text, then overlayText, then a fixed default
    // caption; an image clip keeps no caption.
    row("empty text takes overlayText",
        overlayFile(R"({"overlayKind":"text","overlayText":"hello","textData":{"text":""}})"), "overlay.text",
        QString("hello"));
    row("no text anywhere", overlayFile(R"({"mediaType":"text"})"), "overlay.text", QString("字幕"));
    row("own text kept", textFile(R"("text":"mine")"), "overlay.text", QString("mine"));
    row("image clips get no caption", overlayFile(R"({"overlayText":"x"})"), "overlay.text", QString());

    // Geometry by generation
    row("gen 2 pixels without w and h", overlayFile(R"({"x":320,"y":180})", 2), "overlay.rect",
        QRectF(0.5, 0.5, 0.5, 0.5));
    row("gen 3 without geometry", overlayFile("{}"), "overlay.rect", QRectF(0, 0, 0.5, 0.5));
    // Version 0 leaves the key out, so the values are pixels: 64 / 640 = 0.1 and 640 / 640 = 1.
    row("no version means pixels", overlayFile(R"({"x":64,"y":36,"w":640,"h":360})", 0), "overlay.rect",
        QRectF(0.1, 0.1, 1, 1));
    row("gen 3 fractions as written", overlayFile(R"({"x":0.25,"y":0.5,"w":0.125,"h":0.75})"), "overlay.rect",
        QRectF(0.25, 0.5, 0.125, 0.75));
    row("x clamped", overlayFile(R"({"x":1e300})"), "overlay.x", 1000.0);
    // Clamping comes after the pixel conversion: 1e300 / 640 is still far above 1000, so the
    // result is the limit.
    row("gen 1 x clamped after conversion", overlayFile(R"({"x":1e300})", 1), "overlay.x", 1000.0);
    row("opacity above 1", overlayFile(R"({"opacity":5})"), "overlay.opacity", 1.0);
    row("opacity below 0", overlayFile(R"({"opacity":-1})"), "overlay.opacity", 0.0);
    row("opacity kept", overlayFile(R"({"opacity":0.25})"), "overlay.opacity", 0.25);

    // Text overlay object
    row("text id never read", textFile(R"("id":7)"), "text.id", -1);
    row("missing colour is white", textFile(""), "text.fontColor", QVariant(QRgb(0xffffffff)));
    // rgba holds a signed 32-bit ARGB value: -65536 is 0xFFFF0000, opaque red. The same bits
    // written unsigned, 4294901760, do not fit a signed 32-bit int and give transparent black.
    row("rgba -65536 is red", textFile(R"("fontColor":{"rgba":-65536})"), "text.fontColor",
        QVariant(QRgb(0xffff0000)));
    row("unsigned rgba is transparent black", textFile(R"("fontColor":{"rgba":4294901760})"), "text.fontColor",
        QVariant(QRgb(0)));
    row("colour name", textFile(R"("fontColor":"blue")"), "text.fontColor", QVariant(QRgb(0xff0000ff)));
    row("hex colour text", textFile(R"("fontColor":"#80102030")"), "text.fontColor", QVariant(QRgb(0x80102030)));
    row("unknown colour text is invalid", textFile(R"("fontColor":"nonsense")"), "text.fontColorValid", false);
    // An empty family keeps Arial and a point size of 0 keeps 28; larger sizes are limited to 200.
    row("empty family keeps Arial", textFile(R"("fontFamily":"")"), "text.fontFamily", QString("Arial"));
    row("family read", textFile(R"("fontFamily":"DejaVu Sans")"), "text.fontFamily", QString("DejaVu Sans"));
    row("point size 0 keeps 28", textFile(R"("fontPointSize":0)"), "text.fontPointSize", 28);
    row("point size read", textFile(R"("fontPointSize":40)"), "text.fontPointSize", 40);
    row("point size clamped", textFile(R"("fontPointSize":5000)"), "text.fontPointSize", 200);
    row("viewport defaults to 0", textFile(""), "text.viewport", QPointF(0, 0));
    // The default position is 12 pixels in from the top-left of the 640 by 360 canvas, given as
    // fractions in every generation.
    row("gen 3 default position", textFile(""), "text.pos", QPointF(12.0 / 640, 12.0 / 360));
    row("gen 1 default position", textFile("", 1), "text.pos", QPointF(12.0 / 640, 12.0 / 360));
    row("gen 2 position in pixels", textFile(R"("posX":64,"posY":36)", 2), "text.pos", QPointF(0.1, 0.1));
    row("gen 2 viewport in pixels", textFile(R"("scrollViewportWidth":320,"scrollViewportHeight":90)", 2),
        "text.viewport", QPointF(0.5, 0.25));
    // From generation 3 on, positions and viewports are fractions, and any later generation reads
    // the same way.
    row("gen 4 position in fractions", textFile(R"("posX":0.25,"posY":0.5)", 4), "text.pos", QPointF(0.25, 0.5));
    row("gen 99 viewport in fractions", textFile(R"("scrollViewportWidth":0.5,"scrollViewportHeight":0.25)", 99),
        "text.viewport", QPointF(0.5, 0.25));
    row("position clamped", textFile(R"("posX":-1e300,"posY":1e300)"), "text.pos", QPointF(-1000, 1000));
    row("viewport clamped", textFile(R"("scrollViewportWidth":1e9)"), "text.viewport", QPointF(1000, 0));
    row("enabled false read", textFile(R"("enabled":false)"), "text.enabled", false);
    // Text opacity runs 0..255, unlike the overlay's 0..1.
    row("text opacity clamped", textFile(R"("opacity":300)"), "text.opacity", 255);
    row("text opacity below 0", textFile(R"("opacity":-3)"), "text.opacity", 0);
    // The reader limits outline width to 1..10, passes to 1..100, speed to at most 50, direction
    // to 0..2, padding to 0..200 and shadow offsets to -200..200.
    row("outline width 0", textFile(R"("outlineWidth":0)"), "text.outlineWidth", 1);
    row("outline width 50", textFile(R"("outlineWidth":50)"), "text.outlineWidth", 10);
    row("passes 0", textFile(R"("scrollTimes":0)"), "text.scrollTimes", 1);
    row("passes 1000", textFile(R"("scrollTimes":1000)"), "text.scrollTimes", 100);
    row("speed 99", textFile(R"("scrollStep":99)"), "text.scrollStep", 50);
    row("direction 7", textFile(R"("scrollDirection":7)"), "text.scrollDirection", 2);
    row("direction -1", textFile(R"("scrollDirection":-1)"), "text.scrollDirection", 0);
    row("padding 999", textFile(R"("backgroundPadding":999)"), "text.backgroundPadding", 200);
    row("padding -5", textFile(R"("backgroundPadding":-5)"), "text.backgroundPadding", 0);
    row("shadow offset -999", textFile(R"("shadowOffsetX":-999)"), "text.shadowOffsetX", -200);
    row("shadow offset Y 999", textFile(R"("shadowOffsetY":999)"), "text.shadowOffsetY", 200);
}

void TestArrangementFile::reader()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, field);
    QFETCH(QVariant, expected);
    verifyRead(json, field, expected);
}

void TestArrangementFile::lenientValues_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QVariant>("expected");

    auto row = [](const char* name, const QByteArray& json, const char* f, const QVariant& v) {
        QTest::newRow(name) << json << QString(f) << v;
    };
    // White is the colour for a missing or unreadable colour value; transparent black is what a
    // bad "rgba" inside an object gives.
    const QVariant white = QVariant(QRgb(0xffffffff));
    const QVariant transparentBlack = QVariant(QRgb(0));

    // A value of another JSON type than its key's takes the key's default.
    // Text keys:
    row("timelineZero a number", fileWith(R"("timelineZero":20260301)"), "timelineZero", QString());
    row("id a number", sceneFile(R"({"id":7})"), "scene.id", QString());
    row("kind a number", sceneFile(R"({"kind":1})"), "scene.kind", 0);
    row("paths a list", sceneFile(R"({"paths":["a.png"]})"), "scene.paths", QStringList());
    row("overlayKind a number", overlayFile(R"({"overlayKind":0,"mediaType":"video"})"), "overlay.kind", 1);
    row("overlayText a number", overlayFile(R"({"mediaType":"text","overlayText":5})"), "overlay.text",
        QString("字幕"));
    row("fontFamily a number", textFile(R"("fontFamily":12)"), "text.fontFamily", QString("Arial"));
    // Number keys:
    row("startMs as text", sceneFile(R"({"startMs":"5000"})"), "scene.startMs", qint64(0));
    row("endMs true", sceneFile(R"({"endMs":true})"), "scene.endMs", qint64(0));
    row("x as text", overlayFile(R"({"x":"left"})"), "overlay.x", 0.0);
    row("w as text in pixels", overlayFile(R"({"x":64,"w":"wide"})", 2), "overlay.rect", QRectF(0.1, 0, 0.5, 0.5));
    row("opacity a list", overlayFile(R"({"opacity":[0.5]})"), "overlay.opacity", 1.0);
    row("posX as text in pixels", textFile(R"("posX":"left","posY":36)", 2), "text.pos",
        QPointF(12.0 / 640, 0.1));
    // Whole-number keys:
    row("channel as text", sceneFile(R"({"channel":"2"})"), "scene.channel", 0);
    row("channel 1.5", sceneFile(R"({"channel":1.5})"), "scene.channel", 0);
    row("intervalMs as text", sceneFile(R"({"intervalMs":"500"})"), "scene.intervalMs", 2000);
    row("intervalMs 2.5", sceneFile(R"({"intervalMs":2.5})"), "scene.intervalMs", 2000);
    row("fontPointSize as text", textFile(R"("fontPointSize":"40")"), "text.fontPointSize", 28);
    // 127.5 is not whole, so the text opacity keeps its default of 255.
    row("text opacity 127.5", textFile(R"("opacity":127.5)"), "text.opacity", 255);
    // True-or-false keys:
    row("imageLoop as text", sceneFile(R"({"imageLoop":"false"})"), "scene.imageLoop", true);
    row("sceneVideoLoop 1", sceneFile(R"({"sceneVideoLoop":1})"), "scene.sceneVideoLoop", false);
    row("bold 1", textFile(R"("bold":1)"), "text.bold", false);
    row("enabled 0", textFile(R"("enabled":0)"), "text.enabled", true);
    // Object and list keys:
    row("textData a list", overlayFile(R"({"overlayKind":"text","textData":[{"text":"x"}]})"), "overlay.text",
        QString("字幕"));
    row("textData a text", overlayFile(R"({"overlayKind":"text","overlayText":"old","textData":"new"})"),
        "overlay.text", QString("old"));
    // A clip list that is not a JSON array counts as no clips at all.
    row("sceneClips an object", fileWith(R"("sceneClips":{"id":"a"})"), "sceneIds", QStringList());
    row("overlayClips an object", fileWith(R"("overlayClips":{"id":"a"})"), "overlayIds", QStringList());
    row("overlayClips a text", fileWith(R"("overlayClips":"o1")"), "overlayIds", QStringList());

    // A whole number outside 32 bits counts as missing: the default, not
    // the nearest limit.
    row("channel 2^31", sceneFile(R"({"channel":2147483648})"), "scene.channel", 0);
    row("channel 2^31 - 1 is limited", sceneFile(R"({"channel":2147483647})"), "scene.channel", 3);
    row("intervalMs 3000000000", sceneFile(R"({"intervalMs":3000000000})"), "scene.intervalMs", 2000);
    row("intervalMs -2^31 - 1", sceneFile(R"({"intervalMs":-2147483649})"), "scene.intervalMs", 2000);
    row("fontPointSize 2^31", textFile(R"("fontPointSize":2147483648)"), "text.fontPointSize", 28);
    row("outlineWidth 2^31", textFile(R"("outlineWidth":2147483648)"), "text.outlineWidth", 1);
    row("shadowOffsetX -2^31 - 1", textFile(R"("shadowOffsetX":-2147483649)"), "text.shadowOffsetX", 2);

    // The version: a whole number in 32 bits, else 1; from 3 on, fractions.
    const QByteArray x64 = R"("overlayClips":[{"x":64}])";
    const QByteArray quarter = R"("overlayClips":[{"x":0.25}])";
    // Without a usable version, x 64 is read as pixels, 64 / 640 = 0.1; with version 3 or later,
    // 0.25 stays 0.25.
    row("version missing: pixels", fileWith(x64), "overlay.x", 0.1);
    row("version missing: generation", fileWith(x64), "generation", 1);
    row("version as text: pixels", fileWith(R"("version":"3",)" + x64), "overlay.x", 0.1);
    row("version as text: generation", fileWith(R"("version":"3",)" + x64), "generation", 1);
    row("version 3.5: pixels", fileWith(R"("version":3.5,)" + x64), "overlay.x", 0.1);
    row("version 3.5: generation", fileWith(R"("version":3.5,)" + x64), "generation", 1);
    row("version 2^31: pixels", fileWith(R"("version":2147483648,)" + x64), "overlay.x", 0.1);
    row("version 3: generation", fileWith(R"("version":3,)" + quarter), "generation", 3);
    row("version 4: fractions", fileWith(R"("version":4,)" + quarter), "overlay.x", 0.25);
    row("version 99: fractions", fileWith(R"("version":99,)" + quarter), "overlay.x", 0.25);
    row("version 99: generation", fileWith(R"("version":99,)" + quarter), "generation", 99);
    // Keys a later generation may add are left out, and the clips around them still read.
    row("version 99: unknown keys left out",
        fileWith(R"("version":99,"sceneClips":[{"id":"a","transition":{"kind":"wipe"}}],"layers":[1])"),
        "sceneIds", QStringList{"a"});

    // List elements that are not objects are skipped; the objects stay, in order.
    row("non-object base clips skipped", fileWith(R"("sceneClips":[1,"x",{"id":"a"},null,[],true,{"id":"b"}])"),
        "sceneIds", (QStringList{"a", "b"}));
    row("non-object overlay clips skipped", fileWith(R"("overlayClips":[{"id":"o"},3.5,"p"])"), "overlayIds",
        QStringList{"o"});

    // Missing keys take the defaults.
    row("empty base clip: interval", sceneFile("{}"), "scene.intervalMs", 2000);
    row("empty base clip: loop", sceneFile("{}"), "scene.imageLoop", true);
    row("empty text object: point size", textFile(""), "text.fontPointSize", 28);

    // Colours: an object with "rgba", a colour text, anything else white.
    row("colour a number", textFile(R"("backgroundColor":255)"), "text.backgroundColor", white);
    row("colour true", textFile(R"("fontColor":true)"), "text.fontColor", white);
    row("colour a string", textFile(R"("backgroundColor":"red")"), "text.backgroundColor",
        QVariant(QRgb(0xffff0000)));
    row("colour object without rgba", textFile(R"("backgroundColor":{"argb":0})"), "text.backgroundColor", white);
    // An "rgba" that is not a whole number gives transparent black, unlike a colour object with no
    // "rgba", which gives white.
    row("rgba as text", textFile(R"("fontColor":{"rgba":"red"})"), "text.fontColor", transparentBlack);
    row("rgba 2.5", textFile(R"("fontColor":{"rgba":2.5})"), "text.fontColor", transparentBlack);

    // Times the editor cannot show are read as written; the editor's own
    // checks judge them.
    row("base time not a date", fileWith(R"("timelineZero":"soon")"), "timelineZero", QString("soon"));
    row("base time in year 10000", fileWith(R"("timelineZero":"10000-01-01 00:00:00")"), "timelineZero",
        QString("10000-01-01 00:00:00"));
    // Times beyond the range are limited to 2^53 and -2^53 instead of being refused.
    row("startMs beyond 2^53", sceneFile(R"({"startMs":1e300})"), "scene.startMs", kTwoTo53);
    row("endMs below -2^53", sceneFile(R"({"endMs":-1e300})"), "scene.endMs", -kTwoTo53);
}

void TestArrangementFile::lenientValues()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, field);
    QFETCH(QVariant, expected);
    verifyRead(json, field, expected);
}

void TestArrangementFile::refusals_data()
{
    // Each row holds the bytes to read and the English and Chinese problem texts the reader must
    // report for them.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("chinese");

    // The writer's output for an empty arrangement, cut just before the "overlayClips" key, ends
    // after a comma inside the top object; truncatedLine is the line that key would start on,
    // counting from 1.
    const QByteArray written = serializeArrangement(ProgramArrangement());
    const QByteArray truncated = written.left(written.lastIndexOf("\"overlayClips\""));
    const int truncatedLine = int(truncated.count('\n')) + 1;
    // chop removes the closing brace so the 2000 opening and 2000 closing brackets become the
    // value of "sceneClips", followed by a new closing brace.
    QByteArray deep = fileWith(R"("sceneClips":)");
    deep.chop(1);
    deep += QByteArray(2000, '[') + QByteArray(2000, ']') + "}";
    auto row = [](const char* name, const QByteArray& bytes, const QString& english, const QString& chinese) {
        QTest::newRow(name) << bytes << english << chinese;
    };
    const QString notAValue = "Line 1, column 1: a value is missing or is not valid JSON.";
    const QString notAValueZh = "第 1 行第 1 列：缺少值，或值不是有效的 JSON。";
    const QString notAnObject = "It is not a program schedule file (its content is not a JSON object {...}).";
    const QString notAnObjectZh = "不是有效的节目编排文件（内容不是 JSON 对象 {...}）。";
    const QString formatZh = "不是有效的节目编排文件（“format”不是“quorbel_program_arrangement”）。";

    // Not JSON: where, in lines and characters, and what, in our own words.
    row("not JSON", "hello", notAValue, notAValueZh);
    row("empty", QByteArray(), notAValue, notAValueZh);
    row("truncated export", truncated,
        QStringLiteral("Line %1, column 5: an object is not closed with \"}\", or a comma is missing before the "
                       "next key.")
            .arg(truncatedLine),
        QStringLiteral("第 %1 行第 5 列：对象没有以“}”结束，或下一个键前缺少逗号。").arg(truncatedLine));
    // Column 24 counts characters, not bytes: the quoted key takes 14, the colon 1, the quoted
    // value 7 and the space 1, so the unexpected quote is the 24th character.
    row("column counts characters",
        "{\"format\":\"quorbel_program_arrangement\",\n\"timelineZero\":\"二〇二六年\" \"x\":1}",
        "Line 2, column 24: an object is not closed with \"}\", or a comma is missing before the next key.",
        "第 2 行第 24 列：对象没有以“}”结束，或下一个键前缺少逗号。");
    // Two spaces and the 8-character key end at column 10, a space follows, and the quote without
    // a colon before it sits at column 12.
    row("missing colon", "{\n  \"format\" \"quorbel_program_arrangement\"}",
        "Line 2, column 12: a colon is missing after a key.", "第 2 行第 12 列：键后缺少冒号。");
    row("list not closed", "{\"format\":\"quorbel_program_arrangement\",\"sceneClips\":[{}",
        "Line 1, column 57: a list is not closed with \"]\", or a comma is missing before the next value.",
        "第 1 行第 57 列：列表没有以“]”结束，或下一个值前缺少逗号。");
    // The input is 38 characters long, so the text is found unclosed at column 39, just past its
    // end.
    row("text not closed", "{\"format\":\"quorbel_program_arrangement",
        "Line 1, column 39: a text is not closed with a quotation mark.", "第 1 行第 39 列：文本缺少结尾的引号。");
    // fileWith({}) is 41 characters long, so the extra text is reported at column 42, the space
    // after the closing brace.
    row("garbage after the end", fileWith({}) + " x", "Line 1, column 42: more text follows the end of the document.",
        "第 1 行第 42 列：文档结束后还有多余内容。");
    // The prefix up to the colon is 53 characters, so the brackets start at column 54 and column
    // 1077 is the 1024th opening bracket.
    row("2000-deep nesting", deep, "Line 1, column 1077: objects and lists are nested too deeply.",
        "第 1 行第 1077 列：对象和列表嵌套层数过多。");

    // JSON, but no arrangement.
    row("top-level array", R"([{"format":"quorbel_program_arrangement"}])", notAnObject, notAnObjectZh);
    row("top-level scalar", "42", notAValue, notAValueZh);
    row("format missing", R"({"version":3})", kFormatRefusal, formatZh);
    // format must match exactly: another case or a trailing blank both refuse the file.
    row("format in other case", R"({"format":"Quorbel_program_arrangement"})", kFormatRefusal, formatZh);
    row("format with a blank", R"({"format":"quorbel_program_arrangement "})", kFormatRefusal, formatZh);
    row("format not a string", R"({"format":1})", kFormatRefusal, formatZh);

    // More clips than the editor can hold.
    row("1001 base clips", manyClips("sceneClips", 1001),
        "\"sceneClips\" holds 1001 clips, more than the 1000 the editor can hold.",
        "“sceneClips”有 1001 个片段，超过编辑器可容纳的 1000 个。");
    row("1001 overlay clips", manyClips("overlayClips", 1001),
        "\"overlayClips\" holds 1001 clips, more than the 1000 the editor can hold.",
        "“overlayClips”有 1001 个片段，超过编辑器可容纳的 1000 个。");
}

void TestArrangementFile::refusals()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, english);
    QFETCH(QString, chinese);

    QString error;
    bool ok = true;
    // A refused read returns a default arrangement: version 3, no base time and no clips.
    const ProgramArrangement a = parseArrangement(bytes, &error, &ok);
    QVERIFY(!ok);
    QCOMPARE(error, english);
    QCOMPARE(a.version, 3);
    QVERIFY(a.timelineZero.isEmpty() && a.sceneClips.isEmpty() && a.overlayClips.isEmpty());

    ArrangementProblem problem;
    // The problem records what went wrong, and arrangementProblemText renders it in English when
    // its second argument is false and in Chinese when it is true.
    parseArrangement(bytes, problem);
    QCOMPARE(arrangementProblemText(problem, false), english);
    QCOMPARE(arrangementProblemText(problem, true), chinese);

    // Without an error text the flag alone tells a refusal from an empty file.
    ok = true;
    parseArrangement(bytes, nullptr, &ok);
    QVERIFY(!ok);
}

void TestArrangementFile::successClearsEarlierError()
{
    QString error;
    // "[]" is refused, which fills the error text that the next, successful read must clear.
    parseArrangement("[]", &error);
    QVERIFY(!error.isEmpty());
    parseArrangement(fileWith({}), &error);
    QVERIFY(error.isEmpty());
    // No pointers at all is allowed.
    QCOMPARE(parseArrangement(fileWith({}), nullptr).version, 3);
}

namespace {

// Sets every field, some of them outside what the reader accepts, so roundTrip can check what
// comes back for each.
ProgramArrangement richArrangement()
{
    ProgramArrangement a;
    a.version = 7; // the file is always the current generation
    a.timelineZero = "2026-12-10 19:00:00";

    SceneClip ch;
    ch.id = "通道一";
    ch.startMs = -2500;
    ch.endMs = 60000;
    ch.kind = SceneClipKind::SceneVideo;
    ch.channel = 2;
    ch.sceneVideoPath = "/media/a clip.mp4";
    ch.sceneVideoLoop = true;
    ch.intervalMs = 3100;
    ch.imageLoop = false;
    a.sceneClips.append(ch);

    SceneClip slides;
    slides.id = "slides";
    slides.startMs = 60000;
    slides.kind = SceneClipKind::ImagePlay;
    slides.paths = QStringList{"/p/one.png", "/p/two.jpg"};
    slides.imageDirectory = "/p";
    a.sceneClips.append(slides);

    SceneClip far;
    far.id = "far";
    // 2^53 - 1 lies within the limit and must come back unchanged.
    far.startMs = kTwoTo53 - 1;
    far.kind = 9; // comes back as Channel
    far.channel = 6; // comes back as 3
    a.sceneClips.append(far);

    OverlayClip text;
    text.id = "caption";
    text.startMs = 1000;
    text.endMs = 3000;
    text.overlayKind = OverlayClipKind::Text;
    text.x = 0.1;
    text.w = 0.3;
    text.textData.id = 12; // comes back as -1
    text.textData.text = "直播 ✓";
    text.textData.font = QFont("DejaVu Sans", 36);
    text.textData.posX = 0.3;
    text.textData.posY = 0.7;
    text.textData.fontColor = QColor(10, 20, 30, 40);
    text.textData.backgroundColor = Qt::yellow;
    text.textData.shadowColor = Qt::blue;
    text.textData.outlineColor = Qt::green;
    text.textData.opacity = 128;
    text.textData.bold = text.textData.italic = text.textData.underline = text.textData.strikeOut = true;
    text.textData.backgroundEnabled = true;
    text.textData.backgroundPadding = 11;
    text.textData.shadow = true;
    text.textData.shadowOffsetX = -3;
    text.textData.shadowOffsetY = 4;
    text.textData.outline = true;
    text.textData.outlineWidth = 5;
    text.textData.scrollable = true;
    text.textData.scrollDirection = TextOverlayData::kScrollRightToLeft;
    text.textData.scrollTimes = 3;
    text.textData.scrollStep = 7;
    text.textData.scrollViewportWidth = 0.6;
    text.textData.scrollViewportHeight = 0.2;
    text.textData.zIndex = -4;
    text.textData.enabled = false;
    a.overlayClips.append(text);

    OverlayClip video;
    video.id = "video";
    video.startMs = 500;
    video.overlayKind = OverlayClipKind::Video;
    video.path = "/m/v.mp4";
    video.x = 0.125;
    video.y = 1.0 / 3.0;
    video.w = 0.5;
    video.h = 0.5;
    video.textData.text = "dropped"; // only Text clips keep textData
    a.overlayClips.append(video);

    OverlayClip image;
    // The bar in an id and in a single overlay path must survive; only a scene clip's paths list
    // is joined with "|".
    image.id = "img|bar";
    image.overlayKind = 5; // comes back as Image
    image.path = "/m/a|b.png";
    image.imageDirectory = "/m";
    image.opacity = 0.35;
    // -0.2 lies within the -1000..1000 limit and must come back unchanged.
    image.x = -0.2;
    image.y = 0.9;
    image.w = 0.25;
    image.h = 0.1;
    a.overlayClips.append(image);
    return a;
}

} // namespace

void TestArrangementFile::roundTrip()
{
    const ProgramArrangement a = richArrangement();
    bool ok = false;
    QString error;
    const ProgramArrangement b = parseArrangement(serializeArrangement(a), &error, &ok);
    QVERIFY2(ok, qPrintable(error));

    // Read back as version 3 although the arrangement said 7.
    QCOMPARE(b.version, 3);
    QCOMPARE(b.timelineZero, a.timelineZero);
    QCOMPARE(b.sceneClips.size(), a.sceneClips.size());
    for (int i = 0; i < a.sceneClips.size(); ++i) {
        const SceneClip &x = a.sceneClips[i], &y = b.sceneClips[i];
        QCOMPARE(y.id, x.id);
        QCOMPARE(y.startMs, x.startMs);
        QCOMPARE(y.endMs, x.endMs);
        // Scene kinds above 2 come back as Channel and channels are limited to 0..3, so far's 9
        // and 6 return as Channel and 3.
        QCOMPARE(y.kind, x.kind <= 2 ? x.kind : int(SceneClipKind::Channel));
        QCOMPARE(y.channel, qBound(0, x.channel, 3));
        QCOMPARE(y.paths, x.paths);
        QCOMPARE(y.intervalMs, x.intervalMs);
        QCOMPARE(y.imageLoop, x.imageLoop);
        QCOMPARE(y.sceneVideoPath, x.sceneVideoPath);
        QCOMPARE(y.sceneVideoLoop, x.sceneVideoLoop);
        QCOMPARE(y.imageDirectory, x.imageDirectory);
    }
    QCOMPARE(b.overlayClips.size(), a.overlayClips.size());
    for (int i = 0; i < a.overlayClips.size(); ++i) {
        const OverlayClip &x = a.overlayClips[i], &y = b.overlayClips[i];
        QCOMPARE(y.id, x.id);
        QCOMPARE(y.startMs, x.startMs);
        QCOMPARE(y.endMs, x.endMs);
        // Overlay kinds above 1 come back as Image, so the image clip's 5 returns as Image.
        QCOMPARE(y.overlayKind, x.overlayKind <= 1 ? x.overlayKind : int(OverlayClipKind::Image));
        QCOMPARE(y.path, x.path);
        QCOMPARE(y.imageDirectory, x.imageDirectory);
        QCOMPARE(QRectF(y.x, y.y, y.w, y.h), QRectF(x.x, x.y, x.w, x.h));
        QCOMPARE(y.opacity, x.opacity);
        // Only Text clips keep their text data, the others come back with defaults, and every id
        // comes back as -1.
        TextOverlayData expected = x.overlayKind == OverlayClipKind::Text ? x.textData : TextOverlayData();
        expected.id = -1;
        QCOMPARE(y.textData.id, -1);
        QVERIFY2(sameText(y.textData, expected), qPrintable(y.id));
    }
}

void TestArrangementFile::writtenFileIsStable()
{
    ProgramArrangement a = richArrangement();
    // The one value the writer keeps as held and the reader limits.
    a.sceneClips[2].channel = 3;
    // Writing, reading and writing again must give the same bytes.
    const QByteArray first = serializeArrangement(a);
    const QByteArray second = serializeArrangement(parseArrangement(first, nullptr));
    QCOMPARE(second, first);
}

void TestArrangementFile::writerLayout()
{
    ProgramArrangement a;
    a.overlayClips.append(OverlayClip());
    OverlayClip text;
    text.overlayKind = OverlayClipKind::Text;
    text.textData.fontColor = Qt::red;
    a.overlayClips.append(text);
    SceneClip s;
    s.paths = QStringList{"a", "b", "c"};
    a.sceneClips.append(s);

    const QByteArray bytes = serializeArrangement(a);
    // A key indented by four spaces appears only in the indented form, not in compact JSON.
    QVERIFY(bytes.contains("\n    \"")); // the indented form
    const QJsonObject top = QJsonDocument::fromJson(bytes).object();
    QCOMPARE(top.value("format").toString(), QString("quorbel_program_arrangement"));
    QCOMPARE(top.value("version").toInt(), 3);
    // The writer always adds coordinateSystem and canvas, which the reader ignores as unknown
    // keys.
    QCOMPARE(top.value("coordinateSystem").toString(), QString("normalized"));
    QCOMPARE(top.value("canvas").toObject(), (QJsonObject{{"width", 1920}, {"height", 1080}}));
    // An empty base time is left out rather than written as an empty text.
    QVERIFY(!top.contains("timelineZero"));
    QCOMPARE(top.value("sceneClips")[0].toObject().value("paths").toString(), QString("a|b|c"));
    // A scene clip is written with 11 keys, and text data with 29 keys, id left out.
    QCOMPARE(top.value("sceneClips")[0].toObject().size(), 11);

    const QJsonObject image = top.value("overlayClips")[0].toObject();
    QCOMPARE(image.value("overlayKind").toString(), QString("image"));
    QCOMPARE(image.value("mediaType").toString(), QString("image"));
    // Only text clips are written with a textData object.
    QVERIFY(!image.contains("textData"));
    const QJsonObject textData = top.value("overlayClips")[1].toObject().value("textData").toObject();
    QCOMPARE(textData.size(), 29);
    QVERIFY(!textData.contains("id"));
    // Colours are written as signed ARGB: red is -65536, black 0xFF000000 is -16777216 and white
    // is -1.
    QCOMPARE(textData.value("fontColor").toObject(), (QJsonObject{{"rgba", -65536}}));
    QCOMPARE(colorToJson(Qt::black).value("rgba").toInt(), -16777216);
    QCOMPARE(colorToJson(Qt::white).value("rgba").toInt(), -1);
}

void TestArrangementFile::listImageFiles_()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Only png, jpg, jpeg, webp and bmp are kept, in any case; the hidden file, the txt and gif
    // files, the file named png with no extension and the directory named x.png are all left out.
    for (const char* name : {"b.png", "A.JPG", "a.jpeg", "c.WebP", "d.bmp", ".hidden.png", "notes.txt", "e.gif",
                             "png"}) {
        QFile f(dir.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    QVERIFY(QDir(dir.path()).mkdir("x.png"));

    // Results are absolute paths in the given directory.
    const QString d = QDir(dir.path()).absolutePath() + "/";
    // Upper case sorts before lower case: the comparison is by character.
    const QStringList expected{d + "A.JPG", d + "a.jpeg", d + "b.png", d + "c.WebP", d + "d.bmp"};
    QCOMPARE(listImageFiles(dir.path()), expected);
    // A directory that does not exist gives an empty list.
    QVERIFY(listImageFiles(dir.filePath("missing")).isEmpty());
}

void TestArrangementFile::slideshowDirectoryFillsPaths()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Created in reverse order, so the listing's sort is what puts 1.png first.
    for (const char* name : {"2.png", "1.png"}) {
        QFile f(dir.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    const QString d = QDir(dir.path()).absolutePath();
    // Placing the path in an array and stripping the brackets writes it as a JSON string, with any
    // character of the temporary path escaped.
    const QByteArray dirJson = QJsonDocument(QJsonArray{d}).toJson(QJsonDocument::Compact).mid(1).chopped(1);

    auto firstPaths = [](const QByteArray& clip) {
        bool ok = false;
        const ProgramArrangement a = parseArrangement(sceneFile(clip), nullptr, &ok);
        // A refusal or an empty clip list gives "<refused>", which no expected value equals.
        return ok && !a.sceneClips.isEmpty() ? a.sceneClips.first().paths : QStringList{"<refused>"};
    };
    QCOMPARE(firstPaths(R"({"kind":"imageSequence","imageDirectory":)" + dirJson + "}"),
             (QStringList{d + "/1.png", d + "/2.png"}));
    // Given paths win, and only slideshows look at the directory.
    QCOMPARE(firstPaths(R"({"kind":"imagePlay","paths":"x.png","imageDirectory":)" + dirJson + "}"),
             QStringList{"x.png"});
    QCOMPARE(firstPaths(R"({"kind":"channel","imageDirectory":)" + dirJson + "}"), QStringList{});
    // A slideshow directory that does not exist gives no paths and does not refuse the file.
    QCOMPARE(firstPaths(R"({"kind":"imagePlay","imageDirectory":"/no/such/dir"})"), QStringList{});
}

void TestArrangementFile::mutatedFilesNeverCrash()
{
    ProgramArrangement a = richArrangement();
    // Old-generation keys give the mutations more to work on.
    const QByteArray base = serializeArrangement(a).replace("\"version\": 3", "\"version\": 2");
    // A fixed seed gives the same 4000 inputs on every run, so a failure can be reproduced.
    QRandomGenerator rng(20261210);
    // Mostly JSON syntax characters, so edits often leave text close to valid JSON, which the
    // reader parses further; sizeof - 1 leaves out the terminating NUL.
    static const char kBytes[] = "{}[]\",:0123456789.-+eE \ntfnul\\";
    for (int i = 0; i < 4000; ++i) {
        QByteArray bytes = base;
        const int edits = 1 + int(rng.bounded(4));
        for (int e = 0; e < edits; ++e) {
            const int at = int(rng.bounded(bytes.size()));
            // Each edit overwrites one byte with a JSON character or with any byte, deletes 1 to 8
            // bytes, or inserts 1e300, which overflows every integer field.
            switch (rng.bounded(4)) {
            case 0:
                bytes[at] = kBytes[rng.bounded(int(sizeof(kBytes) - 1))];
                break;
            case 1:
                bytes[at] = char(rng.bounded(256));
                break;
            case 2:
                bytes.remove(at, 1 + int(rng.bounded(8)));
                break;
            default:
                bytes.insert(at, "1e300");
                break;
            }
        }
        QString error;
        bool ok = false;
        const ProgramArrangement parsed = parseArrangement(bytes, &error, &ok);
        // A read succeeds exactly when it leaves no error text.
        QCOMPARE(ok, error.isEmpty());
        if (!ok)
            QVERIFY(parsed.sceneClips.isEmpty() && parsed.overlayClips.isEmpty());
        verifyInRange(parsed);
        // Stops at the first failing mutation and prints its number and bytes, so the input can be
        // replayed.
        if (QTest::currentTestFailed())
            qFatal("mutation %d failed:\n%s", i, bytes.constData());
    }
}

QUORB_TEST_MAIN(TestArrangementFile)
#include "tst_arrangementfile.moc"
