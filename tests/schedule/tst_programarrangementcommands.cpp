// The arrangement editor's commands on real files: export and import, what
// they refuse, and the check, start and stop against a stand-in runner.

#include "schedule/arrangementwindowtestkit.h"

#include "schedule/arrangementfile.h"
#include "support/testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <utility>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr qint64 kImportLimit = 16 * 1024 * 1024;

// Returns the whole file, or an empty array when it cannot be opened, so a missing file compares
// equal to an empty one; where that matters the tests check existence separately.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// True only when the file opened for writing and every byte went in; a short write counts as
// failure, which the QVERIFY around each call turns into a failed case.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// What the operator saw of one command: the dialog's caption and the boxes.
struct Run {
    // Filled through the pointer handed to chooseFile; it stays default-empty otherwise.
    QString caption;
    // File dialogs seen while the command ran; zero shows the command returned without asking for
    // a file, as a second import does while the first is pending.
    int dialogs = 0;
    // Every message box shown during the command, in the order shown.
    QList<ShownBox> boxes;
};

// Runs a command whose file dialog is answered with `path` (cancelled when
// empty); every box is answered with OK.
Run runWithFile(const std::function<void()>& command, const QString& path)
{
    // The recorder exists only for this call, so it counts just what the command shows; its counts
    // are copied out before it goes out of scope.
    Run run;
    BoxRecorder recorder(QMessageBox::Ok, chooseFile(path, &run.caption));
    command();
    run.dialogs = recorder.dialogs;
    run.boxes = recorder.boxes;
    return run;
}

// With an empty path the dialog is cancelled, so this serves commands that ask for no file, such
// as check, start and stop, and the tests of cancelling.
Run runCommand(const std::function<void()>& command)
{
    return runWithFile(command, QString());
}

} // namespace

// Qt Test runs each private slot as a case, in declaration order, after initTestCase; a slot with
// a _data twin runs once per row that twin adds.
class TestProgramArrangementCommands : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void exportThenImportRestoresRows_data();
    void exportThenImportRestoresRows();
    void importThenExportKeepsEveryFraction();
    void exportUnderRegularFileWarns();
    void exportToFullDiskKeepsOldFile();
    void exportRefusesWhatCannotBeExported();
    void importRefusesWrongContent_data();
    void importRefusesWrongContent();
    void importReadsWhatTheFormatReads_data();
    void importReadsWhatTheFormatReads();
    void importOfANewerFileTellsOnce_data();
    void importOfANewerFileTellsOnce();
    void importRefusesWhatIsNoRegularFile_data();
    void importRefusesWhatIsNoRegularFile();
    void importReadsUpToTheLimit_data();
    void importReadsUpToTheLimit();
    void importIsAppliedOnALaterTurn();
    void secondImportWaitsForTheFirst();
    void destroyedWhileImportPending_data();
    void destroyedWhileImportPending();
    void cancelledDialogsChangeNothing();
    void checkAndStartNeedABaseClip();
    void checkReportsCounts();
    void startAndStopReachTheRunner();
    void startWithoutMainWindowWarns();

private:
    // A window holding one row of every kind, against a fixed base time.
    void fillEveryKind(ProgramArrangementWindow& window) const;
    // A file of one base clip with the id, against the base time.
    QString writeOneClipFile(const QString& name, const QString& id, const QString& timelineZero) const;
    // Shared by every case for the life of the test object, so files written by earlier cases are
    // still there in later ones; the two cases that write 16 MiB files remove them afterwards.
    QTemporaryDir dir;
};

// Runs once before any case and makes the media files that rows refer to by path; if a check here
// fails, Qt Test runs none of the cases.
void TestProgramArrangementCommands::initTestCase()
{
    QVERIFY(dir.isValid());
    QVERIFY(writeFile(dir.filePath("video.mp4"), "stand-in"));
    QVERIFY(QDir(dir.path()).mkdir("images"));
    // An 8 by 8 solid image is enough for a PNG that can be saved; its pixels are never checked.
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QVERIFY(image.save(dir.filePath("images/a.png")));
    QVERIFY(image.save(dir.filePath("images/b.png")));
    QVERIFY(image.save(dir.filePath("logo.png")));
}

void TestProgramArrangementCommands::fillEveryKind(ProgramArrangementWindow& window) const
{
    ProgramArrangement a;
    a.timelineZero = "2026-03-01 12:00:00";
    SceneClip channel;
    channel.id = "cam";
    // The channel starts a minute before the base time (−60,000 ms) and ends ten minutes after it,
    // so a negative offset goes through export and import too.
    channel.startMs = -60000;
    channel.endMs = 600000;
    channel.channel = 2;
    channel.sceneVideoPath = dir.filePath("video.mp4");
    channel.sceneVideoLoop = true;
    SceneClip slides;
    slides.id = "slides";
    // The slides clip begins at 600,000 ms, where the channel ends, and has no end of its own.
    slides.startMs = 600000;
    slides.kind = SceneClipKind::ImagePlay;
    slides.imageDirectory = dir.filePath("images");
    slides.paths = {dir.filePath("images/a.png"), dir.filePath("images/b.png")};
    slides.intervalMs = 3000;
    slides.imageLoop = false;
    a.sceneClips = {channel, slides};

    OverlayClip text;
    text.id = "caption";
    text.overlayKind = OverlayClipKind::Text;
    text.startMs = 1000;
    text.endMs = 61000;
    text.textData.text = "ON AIR";
    // A text overlay is placed through textData.posX and posY, while the media overlays below use
    // x, y, w and h.
    text.textData.posX = 0.25;
    text.textData.posY = 0.5;
    OverlayClip video;
    video.id = "pip";
    video.overlayKind = OverlayClipKind::Video;
    video.path = dir.filePath("video.mp4");
    video.x = 0.5;
    video.y = 0.5;
    video.w = 0.25;
    video.h = 0.25;
    OverlayClip logo;
    logo.id = "logo";
    logo.overlayKind = OverlayClipKind::Image;
    logo.path = dir.filePath("logo.png");
    logo.x = 0.75;
    logo.w = 0.125;
    logo.h = 0.125;
    logo.opacity = 0.5;
    a.overlayClips = {text, video, logo};
    // The count check later finds exactly two base clips after this, so a new window's default row
    // does not survive the load; the five ids here are what tests take as the state before.
    window.loadArrangement(a);
}

QString TestProgramArrangementCommands::writeOneClipFile(const QString& name, const QString& id,
                                                        const QString& timelineZero) const
{
    ProgramArrangement file;
    file.timelineZero = timelineZero;
    SceneClip clip;
    clip.id = id;
    clip.sceneVideoPath = dir.filePath("video.mp4");
    // The clip has only an id and a video; every other field keeps its default, and no overlays
    // are written.
    file.sceneClips = {clip};
    const QString path = dir.filePath(name);
    // An empty string stands for a failed write.
    return writeFile(path, serializeArrangement(file)) ? path : QString();
}

void TestProgramArrangementCommands::exportThenImportRestoresRows_data()
{
    // Each row runs the whole round trip in one interface language and gives the captions of both
    // file dialogs in that language.
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<QString>("exportCaption");
    QTest::addColumn<QString>("importCaption");
    QTest::newRow("English") << false << "Export Program Schedule" << "Import Program Schedule";
    QTest::newRow("Chinese") << true << "导出节目编排" << "导入节目编排";
}

void TestProgramArrangementCommands::exportThenImportRestoresRows()
{
    QFETCH(bool, chinese);
    QFETCH(QString, exportCaption);
    QFETCH(QString, importCaption);
    // One file per row, so the Chinese row never reads what the English row wrote.
    const QString path = dir.filePath(chinese ? "zh.json" : "en.json");

    // Both constructor arguments are null here: export and import need no runner.
    ProgramArrangementWindow source(nullptr, nullptr);
    source.chineseUi = chinese;
    fillEveryKind(source);
    ProgramArrangementWindowTestAccess from(source);
    const Run exported = runWithFile([&] { from.exportButton()->click(); }, path);
    QCOMPARE(exported.caption, exportCaption);
    QVERIFY(exported.boxes.isEmpty());

    bool ok = false;
    // The file must match, byte for byte, what serializeArrangement makes of the window's own
    // built arrangement.
    const ProgramArrangement built = source.buildArrangement(&ok);
    QVERIFY(ok);
    const QByteArray bytes = readAll(path);
    QCOMPARE(bytes, serializeArrangement(built));

    ProgramArrangementWindow target(nullptr, nullptr);
    target.chineseUi = chinese;
    ProgramArrangementWindowTestAccess to(target);
    // waitForImport is needed inside the command because the imported rows only arrive on a later
    // turn of the event loop.
    const Run imported = runWithFile(
        [&] {
            to.importButton()->click();
            to.waitForImport();
        },
        path);
    QCOMPARE(imported.caption, importCaption);
    QVERIFY(imported.boxes.isEmpty());

    QCOMPARE(to.sceneIds(), (QStringList{"cam", "slides"}));
    QCOMPARE(to.overlayIds(), (QStringList{"caption", "pip", "logo"}));
    // The base time comes back as local time, with seconds zero.
    QCOMPARE(to.baseTimeEdit()->dateTime(), QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::LocalTime));
    // The imported rows build the very arrangement that was written.
    const ProgramArrangement rebuilt = target.buildArrangement(&ok);
    QVERIFY(ok);
    // Serialising what the imported rows build gives the very bytes that were read, so nothing is
    // lost between export, import and build.
    QCOMPARE(serializeArrangement(rebuilt), bytes);
}

void TestProgramArrangementCommands::importThenExportKeepsEveryFraction()
{
    // Every hundredth (and so every twentieth) of the picture as each edge and
    // size of a media clip and as the position of a text: most of them fall
    // between the reference pixels the rows show.
    ProgramArrangement file;
    // One base clip is enough for the run button to start; the overlays carry the fractions under
    // test.
    file.timelineZero = "2026-03-01 12:00:00";
    SceneClip cam;
    cam.id = "cam";
    cam.sceneVideoPath = dir.filePath("video.mp4");
    file.sceneClips = {cam};
    // k from 0 to 100 makes 101 media clips and 101 text clips; the example is added after them,
    // 203 overlays in all, so overlayRows().last() is its row.
    for (int k = 0; k <= 100; ++k) {
        const double f = k / 100.0;
        OverlayClip media;
        media.id = QStringLiteral("m%1").arg(k);
        // Odd k makes a video clip and even k an image clip, so both media kinds are covered.
        media.overlayKind = k % 2 ? OverlayClipKind::Video : OverlayClipKind::Image;
        media.path = dir.filePath(k % 2 ? "video.mp4" : "logo.png");
        media.x = media.y = media.w = media.h = f;
        OverlayClip text;
        text.id = QStringLiteral("t%1").arg(k);
        text.overlayKind = OverlayClipKind::Text;
        text.textData.text = "ON AIR";
        // A text gets the same fraction in x and y and in its textData position; only posX and
        // posY are compared for text below.
        text.x = text.textData.posX = f;
        text.y = text.textData.posY = f;
        file.overlayClips << media << text;
    }
    OverlayClip example;
    example.id = "example";
    example.overlayKind = OverlayClipKind::Video;
    example.path = dir.filePath("video.mp4");
    // Chosen so that the pixel values in its row come out whole.
    example.x = example.y = 0.6;
    example.w = example.h = 0.35;
    file.overlayClips << example;
    const QString importPath = dir.filePath("fractions.json");
    QVERIFY(writeFile(importPath, serializeArrangement(file)));

    // A runner is given here so the run button can start and the arrangement handed over can be
    // compared.
    FakeRunner runner;
    ProgramArrangementWindow window(&runner, nullptr);
    ProgramArrangementWindowTestAccess a(window);
    const Run imported = runWithFile(
        [&] {
            a.importButton()->click();
            a.waitForImport();
        },
        importPath);
    QVERIFY(imported.boxes.isEmpty());
    const OverlayRowWidget* exampleRow = a.overlayRows().last();
    // The spin boxes show pixels: 0.6 shows as 384 across and 216 down, 0.35 as 224 wide and 126
    // high, which are those fractions of 640 by 360.
    QCOMPARE(QRect(exampleRow->xSpin->value(), exampleRow->ySpin->value(), exampleRow->wSpin->value(),
                   exampleRow->hSpin->value()),
             QRect(384, 216, 224, 126));

    const QString exportPath = dir.filePath("fractions-again.json");
    QVERIFY(runWithFile([&] { a.exportButton()->click(); }, exportPath).boxes.isEmpty());
    QString error;
    // An empty error means the file written again parses without complaint.
    const ProgramArrangement exported = parseArrangement(readAll(exportPath), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Starting hands the arrangement to the runner, which keeps it in runner.started; exactly one
    // start must come of one click.
    QVERIFY(runCommand([&] { a.runButton()->click(); }).boxes.isEmpty());
    QCOMPARE(runner.starts, 1);

    // The file written again and the run both get the numbers read.
    for (const ProgramArrangement& out : {exported, runner.started}) {
        // Index i pairs each clip of the file with the clip at the same place, so the order must
        // be kept as well as the count.
        QCOMPARE(out.overlayClips.size(), file.overlayClips.size());
        for (qsizetype i = 0; i < file.overlayClips.size(); ++i) {
            const OverlayClip& in = file.overlayClips[i];
            const OverlayClip& back = out.overlayClips[i];
            QList<std::pair<double, double>> values{{in.x, back.x}, {in.y, back.y}};
            // A text's size is its measured box, not a value read.
            if (in.overlayKind == OverlayClipKind::Text)
                values << std::pair(in.textData.posX, back.textData.posX)
                       << std::pair(in.textData.posY, back.textData.posY);
            else
                values << std::pair(in.w, back.w) << std::pair(in.h, back.h);
            // 1e-9 is far below one pixel step (1/640, about 0.0016), so a value rounded to a
            // pixel would fail; the message prints 17 significant digits, enough to tell any two
            // doubles apart.
            for (const auto& [read, written] : values)
                QVERIFY2(std::abs(read - written) < 1e-9, qPrintable(QStringLiteral("%1: %2 became %3")
                                                                         .arg(in.id)
                                                                         .arg(read, 0, 'g', 17)
                                                                         .arg(written, 0, 'g', 17)));
        }
    }
}

void TestProgramArrangementCommands::exportUnderRegularFileWarns()
{
    // "plain" is a regular file, so "plain/out.json" names a path beneath a file, which cannot be
    // created.
    QVERIFY(writeFile(dir.filePath("plain"), "x"));
    // Each language gets its own window and must show one warning with its own title and text.
    for (const bool chinese : {false, true}) {
        ProgramArrangementWindow window(nullptr, nullptr);
        window.chineseUi = chinese;
        fillEveryKind(window);
        const Run run = runWithFile([&] { window.onExportJson(); }, dir.filePath("plain/out.json"));
        QCOMPARE(run.boxes.size(), 1);
        QCOMPARE(run.boxes[0].icon, QMessageBox::Warning);
        QCOMPARE(run.boxes[0].title, chinese ? QStringLiteral("导出") : QStringLiteral("Export"));
        QCOMPARE(run.boxes[0].text, chinese ? QStringLiteral("无法写入文件") : QStringLiteral("Unable to write the file."));
    }
    // The file in the way keeps its single byte.
    QCOMPARE(readAll(dir.filePath("plain")), QByteArray("x"));
}

void TestProgramArrangementCommands::exportToFullDiskKeepsOldFile()
{
    // Mounting needs root, so other users skip this case rather than fail it.
    if (geteuid() != 0)
        QSKIP("mounting a small file system needs root");
    QTemporaryDir mountPoint;
    QVERIFY(mountPoint.isValid());
    // A 64 KiB tmpfs is small enough to fill with a short loop.
    QCOMPARE(QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=64k", "tmpfs", mountPoint.path()}), 0);
    // The destructor runs on every way out of the function, including the early return of a failed
    // QCOMPARE, so the mount is never left behind.
    struct Unmount {
        QString path;
        ~Unmount() { QProcess::execute("umount", {path}); }
    } unmount{mountPoint.path()};

    const QString target = mountPoint.filePath("program_arrangement.json");
    const QByteArray old = "{\"format\": \"quorbel_program_arrangement\"}\n";
    // The old file takes its blocks before the disk is filled, so it exists when the export tries
    // to replace it.
    QVERIFY(writeFile(target, old));
    // Fill every block that is left.
    {
        QFile filler(mountPoint.filePath("filler"));
        // Unbuffered, so each write reaches the file system at once and the first short write ends
        // the loop; the inner scope closes the filler before the export.
        QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(4096, 'f');
        // The loop ends on the first write that does not take a whole 4096-byte block.
        while (filler.write(block) == block.size()) {
        }
    }

    ProgramArrangementWindow window(nullptr, nullptr);
    fillEveryKind(window);
    const Run run = runWithFile([&] { window.onExportJson(); }, target);
    QCOMPARE(run.boxes.size(), 1);
    QCOMPARE(run.boxes[0].title, QStringLiteral("Export"));
    QCOMPARE(run.boxes[0].text, QStringLiteral("Unable to write the file."));
    // The old content is still there after the failed export; the two entries counted next are
    // this file and the filler.
    QCOMPARE(readAll(target), old);
    // No half-written file is left beside it.
    QCOMPARE(QDir(mountPoint.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

void TestProgramArrangementCommands::exportRefusesWhatCannotBeExported()
{
    // A new window starts with one default base row, which has no video.
    ProgramArrangementWindow window(nullptr, nullptr);
    ProgramArrangementWindowTestAccess a(window);
    const QString path = dir.filePath("refused.json");

    // The default row has no video: its check speaks after the file is chosen.
    Run run = runWithFile([&] { window.onExportJson(); }, path);
    // The dialog is shown first, and only then does the row check refuse: one dialog, one box, no
    // file.
    QCOMPARE(run.dialogs, 1);
    QCOMPARE(run.boxes.size(), 1);
    QCOMPARE(run.boxes[0].text, QStringLiteral("Select a video for the channel."));
    QVERIFY(!QFileInfo::exists(path));

    // With no base rows at all the refusal is a general one, not a row's own message.
    window.clearSceneRows();
    run = runWithFile([&] { a.exportButton()->click(); }, path);
    QCOMPARE(run.boxes.size(), 1);
    QCOMPARE(run.boxes[0].icon, QMessageBox::Warning);
    QCOMPARE(run.boxes[0].title, QStringLiteral("Export"));
    QCOMPARE(run.boxes[0].text,
             QStringLiteral("There are no valid clips to export. Check the validation messages."));
    QVERIFY(!QFileInfo::exists(path));

    // Overlays alone are exported, with an empty base list.
    ProgramArrangement overlaysOnly;
    // An arrangement without base clips loads with one default row (as the year-10000 import row
    // shows), which has no video and would be refused, so the scene rows are cleared after the
    // load.
    OverlayClip logo;
    logo.id = "logo";
    logo.path = dir.filePath("logo.png");
    overlaysOnly.overlayClips = {logo};
    window.loadArrangement(overlaysOnly);
    window.clearSceneRows();
    run = runWithFile([&] { window.onExportJson(); }, path);
    QVERIFY(run.boxes.isEmpty());
    QString error;
    bool parsed = false;
    // parsed tells whether the content was read at all, apart from the error text.
    const ProgramArrangement written = parseArrangement(readAll(path), &error, &parsed);
    QVERIFY(parsed);
    QVERIFY(written.sceneClips.isEmpty());
    QCOMPARE(written.overlayClips.size(), 1);
}

void TestProgramArrangementCommands::importRefusesWrongContent_data()
{
    // Each row gives the file content and the exact message in English and in Chinese; the file
    // name, with non-ASCII characters and a space, appears in both as it stands.
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("chinese");

    // head opens the object and leaves it open for the rows to finish.
    const QByteArray head = "{\n  \"format\": \"quorbel_program_arrangement\",\n";
    QTest::newRow("wrong format")
        << QByteArray("{\"format\": \"something_else\", \"sceneClips\": []}")
        << "Cannot import 计划 plan.json.\nIt is not a program schedule file (\"format\" is not "
           "\"quorbel_program_arrangement\")."
        << "无法导入 计划 plan.json。\n不是有效的节目编排文件（“format”不是“quorbel_program_arrangement”）。";
    QTest::newRow("not JSON") << QByteArray("format = quorbel")
                              << "Cannot import 计划 plan.json.\nLine 1, column 1: a value is missing or is not valid "
                                 "JSON."
                              << "无法导入 计划 plan.json。\n第 1 行第 1 列：缺少值，或值不是有效的 JSON。";
    // Valid JSON that is an array is refused for not being an object.
    QTest::newRow("JSON array") << QByteArray("[1, 2]")
                                << "Cannot import 计划 plan.json.\nIt is not a program schedule file (its content is "
                                   "not a JSON object {...})."
                                << "无法导入 计划 plan.json。\n不是有效的节目编排文件（内容不是 JSON 对象 {...}）。";
    // An empty file reports the same place as text that is not JSON.
    QTest::newRow("empty file") << QByteArray()
                                << "Cannot import 计划 plan.json.\nLine 1, column 1: a value is missing or is not "
                                   "valid JSON."
                                << "无法导入 计划 plan.json。\n第 1 行第 1 列：缺少值，或值不是有效的 JSON。";
    QTest::newRow("object not closed") << head + "  \"sceneClips\": [ {\"id\": \"a\"} ]\n"
                                       << "Cannot import 计划 plan.json.\nLine 4, column 1: an object is not closed "
                                          "with \"}\", or a comma is missing before the next key."
                                       << "无法导入 计划 plan.json。\n第 4 行第 1 列：对象没有以“}”结束，或下一个键前缺少逗号。";
}

void TestProgramArrangementCommands::importRefusesWrongContent()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, english);
    QFETCH(QString, chinese);
    const QString path = dir.filePath(QStringLiteral("计划 plan.json"));
    QVERIFY(writeFile(path, content));

    // Each language gets a fresh window filled the same way, and its rows and base time are taken
    // before the import.
    for (const bool inChinese : {false, true}) {
        ProgramArrangementWindow window(nullptr, nullptr);
        window.chineseUi = inChinese;
        ProgramArrangementWindowTestAccess a(window);
        fillEveryKind(window);
        const QStringList scenes = a.sceneIds();
        const QStringList overlays = a.overlayIds();
        const QDateTime base = a.baseTimeEdit()->dateTime();

        const Run run = runWithFile(
            [&] {
                window.onImportJson();
                a.waitForImport();
            },
            path);
        QCOMPARE(run.boxes.size(), 1);
        QCOMPARE(run.boxes[0].icon, QMessageBox::Warning);
        QCOMPARE(run.boxes[0].title, inChinese ? QStringLiteral("导入") : QStringLiteral("Import"));
        // The English or the Chinese message, whichever matches the window's language.
        QCOMPARE(run.boxes[0].text, inChinese ? chinese : english);
        // A refused import leaves the rows and the base time as they were.
        QCOMPARE(a.sceneIds(), scenes);
        QCOMPARE(a.overlayIds(), overlays);
        QCOMPARE(a.baseTimeEdit()->dateTime(), base);
    }
}

void TestProgramArrangementCommands::importReadsWhatTheFormatReads_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("sceneIds");
    QTest::addColumn<QStringList>("overlayIds");

    const QByteArray head = "{\n  \"format\": \"quorbel_program_arrangement\",\n";
    // Wrong-typed values do not refuse their clip: b1 to b4 and o1 to o6 are all kept, while the
    // number 1, null and the string "o-not", being no objects, are dropped from their lists.
    QTest::newRow("values of other types, elements that are no clips")
        << head + R"(  "version": "3", "timelineZero": 20260301,
  "sceneClips": [
    {"id": "b1", "startMs": "09:00", "channel": "2"},
    {"id": "b2", "kind": 1, "intervalMs": 2.5, "imageLoop": "yes"},
    1,
    {"id": "b3", "channel": 2147483648, "endMs": true},
    {"id": "b4", "kind": "imagePlay", "paths": ["a.png"]},
    null
  ],
  "overlayClips": [
    {"id": "o1", "x": "left", "opacity": [1]},
    {"id": "o2", "overlayKind": 0, "mediaType": "video"},
    {"id": "o3", "overlayKind": "text", "textData": {"fontColor": true, "bold": 1, "opacity": 127.5}},
    "o-not",
    {"id": "o4", "overlayKind": "text", "overlayText": 5, "textData": []},
    {"id": "o5", "overlayKind": "text", "textData": {"backgroundColor": 255, "fontPointSize": "40"}},
    {"id": "o6", "w": "wide", "h": null}
  ]
}
)"
        << QStringList{"b1", "b2", "b3", "b4"} << QStringList{"o1", "o2", "o3", "o4", "o5", "o6"};
    // −9e12 ms is 9e9 seconds, about 285 years before the base time; such a clip is still
    // imported.
    QTest::newRow("clip 285 years before the base time")
        << head + R"(  "timelineZero": "2026-03-01 12:00:00", "sceneClips": [ {"id": "early", "startMs": -9e12} ]
}
)" << QStringList{"early"} << QStringList{};
    // The file has no base clips, so after the import the scene list is the single row s1 and the
    // filled rows are gone.
    QTest::newRow("base time in year 10000")
        << head + R"(  "timelineZero": "10000-01-01 00:00:00", "overlayClips": [ {"id": "late"} ]
}
)" << QStringList{"s1"} << QStringList{"late"};
}

void TestProgramArrangementCommands::importReadsWhatTheFormatReads()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, sceneIds);
    QFETCH(QStringList, overlayIds);
    const QString path = dir.filePath(QStringLiteral("lenient.json"));
    QVERIFY(writeFile(path, content));

    ProgramArrangementWindow window(nullptr, nullptr);
    ProgramArrangementWindowTestAccess a(window);
    fillEveryKind(window);
    const Run run = runWithFile(
        [&] {
            window.onImportJson();
            a.waitForImport();
        },
        path);
    // On failure the message shows the first box's text; value(0) gives an empty box when there is
    // none.
    QVERIFY2(run.boxes.isEmpty(), qPrintable(run.boxes.value(0).text));
    QCOMPARE(a.sceneIds(), sceneIds);
    QCOMPARE(a.overlayIds(), overlayIds);
}

void TestProgramArrangementCommands::importOfANewerFileTellsOnce_data()
{
    QTest::addColumn<bool>("inChinese");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    // Both rows load the same file; only the language of the notice differs.
    QTest::newRow("English") << false << "Import"
                             << "计划 v4.json was written by a newer version of quOrbel (file version 4; this version "
                                "knows versions up to 3). It was read as far as this version understands it: "
                                "anything it does not understand may be left out.";
    QTest::newRow("Chinese") << true << "导入"
                             << "计划 v4.json 由更新版本的 quOrbel 写成（文件版本 4；本版本只认识到版本 3）。"
                                "已按本版本能理解的内容读入，无法理解的内容可能被略去。";
}

void TestProgramArrangementCommands::importOfANewerFileTellsOnce()
{
    QFETCH(bool, inChinese);
    QFETCH(QString, title);
    QFETCH(QString, text);
    // Keys a later version may add are passed over; what is known is read.
    const QByteArray content = R"({"format": "quorbel_program_arrangement", "version": 4,
  "timelineZero": "2026-09-01 20:00:00", "transitions": [{"kind": "wipe"}],
  "sceneClips": [ {"id": "cam", "channel": 1, "fadeMs": 500}, {"id": "cam2"} ],
  "overlayClips": [ {"id": "logo", "x": 0.5, "mask": {"shape": "circle"}}, {"id": "clock"} ]
})";
    // The file name is quoted in the notice as it stands.
    const QString newer = dir.filePath(QStringLiteral("计划 v4.json"));
    QVERIFY(writeFile(newer, content));
    // Written by the serializer, so it carries the version this code writes; it checks that the
    // notice for the newer file does not carry over to the next import.
    const QString current = writeOneClipFile("current.json", "now", "2026-09-02 20:00:00");

    ProgramArrangementWindow window(nullptr, nullptr);
    window.chineseUi = inChinese;
    ProgramArrangementWindowTestAccess a(window);
    const Run run = runWithFile(
        [&] {
            window.onImportJson();
            a.waitForImport();
        },
        newer);
    QCOMPARE(run.boxes.size(), 1);
    // A newer file is read and reported with an Information box, not refused with a Warning.
    QCOMPARE(run.boxes[0].icon, QMessageBox::Information);
    QCOMPARE(run.boxes[0].title, title);
    QCOMPARE(run.boxes[0].text, text);
    // The unknown keys are passed over, but every clip with them is still loaded.
    QCOMPARE(a.sceneIds(), (QStringList{"cam", "cam2"}));
    QCOMPARE(a.overlayIds(), (QStringList{"logo", "clock"}));
    QCOMPARE(a.baseTimeEdit()->dateTime(), QDateTime(QDate(2026, 9, 1), QTime(20, 0), Qt::LocalTime));

    // A file of this version, imported next, is not taken for a newer one.
    const Run again = runWithFile(
        [&] {
            window.onImportJson();
            a.waitForImport();
        },
        current);
    // No box this time: the version is judged anew for each file.
    QVERIFY(again.boxes.isEmpty());
    QCOMPARE(a.sceneIds(), QStringList{"now"});
}

void TestProgramArrangementCommands::importRefusesWhatIsNoRegularFile_data()
{
    QTest::addColumn<QString>("path");
    // Each row must end at once with the same "Unable to open the file." box and unchanged rows:
    // /dev/zero never ends, the FIFO has no writer, a directory is no file and the last path does
    // not exist.
    QTest::newRow("endless device") << "/dev/zero";
    QTest::newRow("FIFO") << dir.filePath("fifo");
    QTest::newRow("directory") << dir.filePath("images");
    QTest::newRow("missing file") << dir.filePath("missing.json");
}

void TestProgramArrangementCommands::importRefusesWhatIsNoRegularFile()
{
    QFETCH(QString, path);
    // mkfifo fails on a path that already exists, so the FIFO is made only when absent.
    if (path.endsWith("fifo") && !QFileInfo::exists(path))
        QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);

    ProgramArrangementWindow window(nullptr, nullptr);
    ProgramArrangementWindowTestAccess a(window);
    fillEveryKind(window);
    const QStringList scenes = a.sceneIds();

    // The clock covers the whole command, dialog and wait included.
    QElapsedTimer clock;
    clock.start();
    const Run run = runWithFile(
        [&] {
            window.onImportJson();
            a.waitForImport();
        },
        path);
    // At once: a FIFO nobody writes would block in open, the device never ends.
    QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(run.boxes.size(), 1);
    QCOMPARE(run.boxes[0].title, QStringLiteral("Import"));
    QCOMPARE(run.boxes[0].text, QStringLiteral("Unable to open the file."));
    QCOMPARE(a.sceneIds(), scenes);
}

void TestProgramArrangementCommands::importReadsUpToTheLimit_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("refused");
    // A file of exactly the limit is read; one byte more is refused.
    QTest::newRow("16 MiB") << kImportLimit << false;
    QTest::newRow("16 MiB + 1 byte") << kImportLimit + 1 << true;
}

void TestProgramArrangementCommands::importReadsUpToTheLimit()
{
    QFETCH(qint64, size);
    QFETCH(bool, refused);

    // A valid file padded with trailing blanks to the size.
    QByteArray content = "{\"format\": \"quorbel_program_arrangement\", \"timelineZero\": \"2026-07-01 08:00:00\"}";
    // The padding is size minus the JSON's length, so the file has exactly size bytes: 16,777,216
    // for the first row and 16,777,217 for the second.
    content.append(QByteArray(size - content.size(), ' '));
    const QString path = dir.filePath("big.json");
    QVERIFY(writeFile(path, content));

    for (const bool chinese : {false, true}) {
        ProgramArrangementWindow window(nullptr, nullptr);
        window.chineseUi = chinese;
        ProgramArrangementWindowTestAccess a(window);
        const QDateTime before = a.baseTimeEdit()->dateTime();
        const Run run = runWithFile(
            [&] {
                window.onImportJson();
                a.waitForImport();
            },
            path);
        // When accepted, the base time from the file is applied, and continue skips the refusal
        // checks.
        if (!refused) {
            QVERIFY(run.boxes.isEmpty());
            QCOMPARE(a.baseTimeEdit()->dateTime(), QDateTime(QDate(2026, 7, 1), QTime(8, 0), Qt::LocalTime));
            continue;
        }
        QCOMPARE(run.boxes.size(), 1);
        QCOMPARE(run.boxes[0].title, chinese ? QStringLiteral("导入") : QStringLiteral("Import"));
        QCOMPARE(run.boxes[0].text,
                 chinese ? QStringLiteral("文件过大（超过 16 MiB）") : QStringLiteral("The file is too large (over 16 MiB)."));
        // A refused file leaves the base time as it was before.
        QCOMPARE(a.baseTimeEdit()->dateTime(), before);
    }
    // Removed so the large file does not stay in the shared directory for later cases.
    QFile::remove(path);
}

void TestProgramArrangementCommands::importIsAppliedOnALaterTurn()
{
    const QString path = writeOneClipFile("later.json", "imported", "2026-05-01 09:30:00");
    ProgramArrangementWindow window(nullptr, nullptr);
    ProgramArrangementWindowTestAccess a(window);
    fillEveryKind(window);
    const QStringList scenes = a.sceneIds();
    const QStringList overlays = a.overlayIds();
    const QDateTime base = a.baseTimeEdit()->dateTime();

    // No wait inside the command this time, so it returns with the read still under way.
    const Run run = runWithFile([&] { window.onImportJson(); }, path);
    QCOMPARE(run.dialogs, 1);
    QVERIFY(run.boxes.isEmpty());
    // The command is back before the file is in: its read and parse happen
    // off the GUI thread and its rows come on a later turn.
    QVERIFY(a.importPending());
    QCOMPARE(a.sceneIds(), scenes);
    QCOMPARE(a.overlayIds(), overlays);
    QCOMPARE(a.baseTimeEdit()->dateTime(), base);
    // The window shows a busy cursor while the import is pending, and the arrow again once the
    // rows are in.
    QCOMPARE(window.cursor().shape(), Qt::BusyCursor);

    // Returns true once the import has been applied; the file's one clip and its base time then
    // replace every row.
    QVERIFY(a.waitForImport());
    QCOMPARE(a.sceneIds(), QStringList{"imported"});
    QVERIFY(a.overlayIds().isEmpty());
    QCOMPARE(a.baseTimeEdit()->dateTime(), QDateTime(QDate(2026, 5, 1), QTime(9, 30), Qt::LocalTime));
    QCOMPARE(window.cursor().shape(), Qt::ArrowCursor);
}

void TestProgramArrangementCommands::secondImportWaitsForTheFirst()
{
    const QString first = writeOneClipFile("first.json", "first", "2026-05-01 09:30:00");
    const QString second = writeOneClipFile("second.json", "second", "2026-05-02 10:00:00");
    ProgramArrangementWindow window(nullptr, nullptr);
    ProgramArrangementWindowTestAccess a(window);

    // The first import is started but not awaited, so it is still pending below.
    QCOMPARE(runWithFile([&] { window.onImportJson(); }, first).dialogs, 1);
    QVERIFY(a.importPending());
    // The import button stays disabled while a read is pending.
    QVERIFY(!a.importButton()->isEnabled());
    // The runner's report does not turn the button back on under the read.
    window.setArrangementRunning(false);
    QVERIFY(!a.importButton()->isEnabled());

    // Asked again meanwhile, the command asks for no file and reads none.
    Run run = runWithFile(
        [&] {
            // Here waitForImport waits for the first import, since the second asks for no file.
            window.onImportJson();
            a.waitForImport();
        },
        second);
    QCOMPARE(run.dialogs, 0);
    QCOMPARE(a.sceneIds(), QStringList{"first"});
    // The button is enabled again once the first import is applied.
    QVERIFY(a.importButton()->isEnabled());

    // Once the first is in, the next import is taken.
    run = runWithFile(
        [&] {
            a.importButton()->click();
            a.waitForImport();
        },
        second);
    QCOMPARE(run.dialogs, 1);
    QCOMPARE(a.sceneIds(), QStringList{"second"});
}

void TestProgramArrangementCommands::destroyedWhileImportPending_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("readDone");
    // Files of about the limit, so that a window destroyed at once goes
    // mid-read; or the read is over and its result queued when it goes.
    const QByteArray valid = "{\"format\": \"quorbel_program_arrangement\", \"timelineZero\": \"2026-07-01 08:00:00\"}";
    const QByteArray notJson = "format = quorbel";
    // Each row gives a head, a size to pad it to and whether to wait for the read before the
    // window is deleted.
    QTest::newRow("arrangement, mid-read") << valid << kImportLimit << false;
    QTest::newRow("arrangement, read done") << valid << kImportLimit << true;
    QTest::newRow("too large, read done") << valid << kImportLimit + 1 << true;
    QTest::newRow("not JSON, mid-read") << notJson << kImportLimit << false;
    QTest::newRow("not JSON, read done") << notJson << kImportLimit << true;
}

void TestProgramArrangementCommands::destroyedWhileImportPending()
{
    QFETCH(QByteArray, head);
    QFETCH(qint64, size);
    QFETCH(bool, readDone);
    const QString path = dir.filePath("pending.json");
    // The head is padded with blanks to exactly size bytes.
    QVERIFY(writeFile(path, head + QByteArray(size - head.size(), ' ')));

    // Made before the window so the file dialog opened by onImportJson is answered with the path.
    BoxRecorder recorder(QMessageBox::Ok, chooseFile(path));
    // On the heap so it can be deleted while its import is still pending.
    auto* window = new ProgramArrangementWindow(nullptr, nullptr);
    window->onImportJson();
    const ProgramArrangementWindowTestAccess a(*window);
    QVERIFY(a.importPending());
    // waitForRead waits for the read only; its result is left queued for the window, not yet
    // applied.
    if (readDone)
        a.waitForRead();
    delete window;
    // Whatever the read left for the window went with it: no box, nothing
    // applied to freed memory (the sanitizer builds see that).
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    // Deferred deletions are not carried out by processEvents alone, so they are sent explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The only dialog is the file choice, made before the window was deleted.
    QCOMPARE(recorder.dialogs, 1);
    QVERIFY(recorder.boxes.isEmpty());
    QFile::remove(path);
}

void TestProgramArrangementCommands::cancelledDialogsChangeNothing()
{
    ProgramArrangementWindow window(nullptr, nullptr);
    ProgramArrangementWindowTestAccess a(window);
    fillEveryKind(window);
    const QStringList scenes = a.sceneIds();
    const QStringList overlays = a.overlayIds();
    // The directory listing before, to show that a cancelled export writes nothing.
    const QStringList before = QDir(dir.path()).entryList();

    Run run = runCommand([&] { a.importButton()->click(); });
    QCOMPARE(run.dialogs, 1);
    QVERIFY(run.boxes.isEmpty());
    // A cancelled import leaves no read pending.
    QVERIFY(!a.importPending());
    run = runCommand([&] { a.exportButton()->click(); });
    QCOMPARE(run.dialogs, 1);
    QVERIFY(run.boxes.isEmpty());

    QCOMPARE(a.sceneIds(), scenes);
    QCOMPARE(a.overlayIds(), overlays);
    QCOMPARE(QDir(dir.path()).entryList(), before);
}

void TestProgramArrangementCommands::checkAndStartNeedABaseClip()
{
    FakeRunner runner;
    ProgramArrangementWindow window(&runner, nullptr);
    ProgramArrangementWindowTestAccess a(window);
    // The check is tried in Chinese, then start in English, to cover both titles.
    window.chineseUi = true;
    fillEveryKind(window);
    // Overlays remain, but no base clip.
    window.clearSceneRows();

    Run run = runCommand([&] { a.validateButton()->click(); });
    QCOMPARE(run.boxes.size(), 1);
    QCOMPARE(run.boxes[0].icon, QMessageBox::Warning);
    QCOMPARE(run.boxes[0].title, QStringLiteral("检查编排"));
    QCOMPARE(run.boxes[0].text, QStringLiteral("请至少添加一个有效基底片段。"));

    window.chineseUi = false;
    run = runCommand([&] { a.runButton()->click(); });
    QCOMPARE(run.boxes.size(), 1);
    QCOMPARE(run.boxes[0].title, QStringLiteral("Program Schedule"));
    QCOMPARE(run.boxes[0].text, QStringLiteral("Add at least one valid base clip."));
    // Nothing reaches the runner, and the window is not marked as running.
    QCOMPARE(runner.starts, 0);
    QVERIFY(!window.running);

    // A faulty row speaks for itself and nothing starts.
    window.onAddSceneRow();
    // The new row has no video, so its own message is shown instead of the general one.
    run = runCommand([&] { window.onStartArrangement(); });
    QCOMPARE(run.boxes.size(), 1);
    QCOMPARE(run.boxes[0].text, QStringLiteral("Select a video for the channel."));
    QCOMPARE(runner.starts, 0);
}

void TestProgramArrangementCommands::checkReportsCounts()
{
    for (const bool chinese : {false, true}) {
        ProgramArrangementWindow window(nullptr, nullptr);
        window.chineseUi = chinese;
        fillEveryKind(window);
        // Each call removes the first overlay row; after two, the caption and the video overlay
        // are gone and only the logo is left, hence 2 base clips and 1 overlay clip in the
        // message.
        window.removeOverlayRow(ProgramArrangementWindowTestAccess(window).overlayRows().first());
        window.removeOverlayRow(ProgramArrangementWindowTestAccess(window).overlayRows().first());
        const Run run = runCommand([&] { window.onValidateArrangement(); });
        QCOMPARE(run.boxes.size(), 1);
        QCOMPARE(run.boxes[0].icon, QMessageBox::Information);
        QCOMPARE(run.boxes[0].title, chinese ? QStringLiteral("检查编排") : QStringLiteral("Schedule Check"));
        QCOMPARE(run.boxes[0].text, chinese ? QStringLiteral("编排检查通过：2 个基底片段，1 个叠加片段。")
                                            : QStringLiteral("Schedule check passed: 2 base clip(s), 1 overlay clip(s)."));
    }
}

void TestProgramArrangementCommands::startAndStopReachTheRunner()
{
    FakeRunner runner;
    ProgramArrangementWindow window(&runner, nullptr);
    ProgramArrangementWindowTestAccess a(window);
    fillEveryKind(window);
    // The window's running flag at each report of the runner, in order.
    QList<bool> shown;
    // What the window shows at each report of the runner.
    connect(&runner, &FakeRunner::programArrangementRunningChanged, &window,
            [&] { shown.append(window.running); });

    Run run = runCommand([&] { a.runButton()->click(); });
    QVERIFY(run.boxes.isEmpty());
    QCOMPARE(runner.starts, 1);
    // One start makes the runner report false and then true, and the window shows each of these as
    // it comes.
    QCOMPARE(runner.reported, (QList<bool>{false, true}));
    QCOMPARE(shown, (QList<bool>{false, true}));
    bool ok = false;
    // The runner gets exactly what buildArrangement makes of the rows.
    QCOMPARE(serializeArrangement(runner.started), serializeArrangement(window.buildArrangement(&ok)));
    QVERIFY(window.running);
    // The run button's text follows the running state.
    QCOMPARE(a.runButton()->text(), QStringLiteral("Stop Schedule"));

    // A second click on the same button stops the run instead of starting again.
    run = runCommand([&] { a.runButton()->click(); });
    QVERIFY(run.boxes.isEmpty());
    QCOMPARE(runner.starts, 1);
    QCOMPARE(runner.stops, 1);
    QVERIFY(!window.running);
    QCOMPARE(a.runButton()->text(), QStringLiteral("Start Schedule"));

    // Through the meta-object, as the slot is meant to be reached.
    window.setArrangementRunning(true);
    // Marked as running without a start, so the stop slot has a run to stop; invokeMethod returns
    // true only if a slot of that name was found and called.
    QVERIFY(QMetaObject::invokeMethod(&window, "onStopArrangement"));
    QCOMPARE(runner.stops, 2);
    QVERIFY(!window.running);
}

void TestProgramArrangementCommands::startWithoutMainWindowWarns()
{
    // On the heap so it can be deleted while the window still holds it.
    auto* runner = new FakeRunner;
    ProgramArrangementWindow window(runner, nullptr);
    ProgramArrangementWindowTestAccess a(window);
    fillEveryKind(window);
    // The window is marked as running before the runner goes away.
    window.setArrangementRunning(true);
    delete runner;

    // Stopping does nothing and the window keeps showing the run.
    Run run = runCommand([&] { a.runButton()->click(); });
    // No box comes of the stop attempt.
    QVERIFY(run.boxes.isEmpty());
    QVERIFY(window.running);

    // Once the window is marked as stopped, starting without the runner warns in each language and
    // leaves the window not running.
    window.setArrangementRunning(false);
    for (const bool chinese : {false, true}) {
        window.chineseUi = chinese;
        run = runCommand([&] { a.runButton()->click(); });
        QCOMPARE(run.boxes.size(), 1);
        QCOMPARE(run.boxes[0].icon, QMessageBox::Warning);
        QCOMPARE(run.boxes[0].title, chinese ? QStringLiteral("编排") : QStringLiteral("Program Schedule"));
        QCOMPARE(run.boxes[0].text,
                 chinese ? QStringLiteral("主窗口不可用") : QStringLiteral("The main window is unavailable."));
        QVERIFY(!window.running);
    }
}

QUORB_TEST_MAIN(TestProgramArrangementCommands)
#include "moc_arrangementwindowtestkit.cpp"
#include "tst_programarrangementcommands.moc"
