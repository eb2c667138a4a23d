/*
 * Checks SceneRowWidget, the editor row for one SceneClip, through QtTest. Each test builds a row,
 * either with no window or with a ProgramArrangementWindow whose chineseUi flag picks the text
 * language. It loads a clip with loadClip against the fixed time kBase, works the row's public
 * controls, and reads the result back with toClip. The _data functions feed in clips, combo index
 * sequences and the texts to expect, and compareClips compares the clip fields one by one. Folder
 * and video picks go through answerFileDialog, which answers the dialog a click opens and records
 * its title, start folder, filters and mode in a FileDialogSeen.
 */
#include "schedule/scenerowwidget.h"

#include "cliprowtestkit.h"
#include "schedule/programarrangementwindow.h"
#include "schedule/scheduledatetimewidget.h"
#include "support/testsupport.h"
#include "ui/common/uitheme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QTemporaryDir>
#include <QtTest>

// Registers SceneClip with the meta-type system so it can serve as a QTest column type in
// addColumn and QFETCH.
Q_DECLARE_METATYPE(SceneClip)

namespace {

// Fixed reference time for loadClip and toClip, so clip offsets map to the same date-time fields
// on every run, whatever the current clock says.
const QDateTime kBase(QDate(2026, 3, 1), QTime(12, 0), Qt::LocalTime);

// Sets only the id, kind, channel and range; every other field keeps its SceneClip default. The
// default range runs from the base time to 600000 ms (ten minutes) after it.
SceneClip sceneClip(int kind, int channel, qint64 startMs = 0, qint64 endMs = 600000)
{
    SceneClip c;
    c.id = QStringLiteral("clip");
    c.kind = kind;
    c.channel = channel;
    c.startMs = startMs;
    c.endMs = endMs;
    return c;
}

// Each QCOMPARE returns from this helper on failure, so a mismatch stops the check at that field,
// and the failure is still recorded against the calling test.
void compareClips(const SceneClip& actual, const SceneClip& expected)
{
    QCOMPARE(actual.id, expected.id);
    QCOMPARE(actual.startMs, expected.startMs);
    QCOMPARE(actual.endMs, expected.endMs);
    QCOMPARE(actual.kind, expected.kind);
    QCOMPARE(actual.channel, expected.channel);
    QCOMPARE(actual.paths, expected.paths);
    QCOMPARE(actual.intervalMs, expected.intervalMs);
    QCOMPARE(actual.imageLoop, expected.imageLoop);
    QCOMPARE(actual.sceneVideoPath, expected.sceneVideoPath);
    QCOMPARE(actual.sceneVideoLoop, expected.sceneVideoLoop);
    QCOMPARE(actual.imageDirectory, expected.imageDirectory);
}

} // namespace

// Each slot is a QtTest test function; a slot named X_data supplies the rows that X runs once per
// row.
class TestSceneRowWidget : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void newRow();
    void roundTrip_data();
    void roundTrip();
    void openEnd_data();
    void openEnd();
    void loadRunsNoKindChange();
    void kindSwitches_data();
    void kindSwitches();
    void textsFollowTheWindowsLanguage_data();
    void textsFollowTheWindowsLanguage();
    void folderListedAgainInToClip();
    void browseDirectory_data();
    void browseDirectory();
    void browseSceneVideo_data();
    void browseSceneVideo();
};

void TestSceneRowWidget::initTestCase()
{
    // QtTest calls initTestCase once, before any other test function.
    initQuorbelResources();
}

void TestSceneRowWidget::newRow()
{
    // Both constructor arguments are null: no window and no parent. The check below on "通道1" shows
    // that a row without a window uses Chinese texts.
    SceneRowWidget row(nullptr, nullptr);
    QCOMPARE(row.kindCombo->count(), 5);
    QCOMPARE(row.kindCombo->currentText(), QString("通道1"));
    // A fresh row has the channel layout: the video button is shown, while the folder button and
    // the interval spin are hidden.
    QVERIFY(row.idSection->isHidden());
    QVERIFY(!row.videoButton->isHidden());
    QVERIFY(row.directoryButton->isHidden());
    QVERIFY(row.intervalSpin->isHidden());
    QVERIFY(row.pathEdit->placeholderText().isEmpty());
    // Each section after the first is marked by a bar in its handle.
    for (int i = 1; i < row.splitter->count(); ++i) {
        auto* mark = row.splitter->handle(i)->findChild<QLabel*>();
        QVERIFY(mark);
        QCOMPARE(mark->text(), QString("|"));
    }

    // Judged against today's midnight, a new row starts at offset 0 and ends 3600000 ms (one hour)
    // later. All other fields keep their defaults.
    const QDateTime midnight(QDate::currentDate(), QTime(0, 0), Qt::LocalTime);
    SceneClip expected;
    expected.endMs = 3600000;
    compareClips(row.toClip(midnight), expected);

    // Without a window the delete button has nobody to ask.
    row.deleteButton->click();
    // Only checks that the click leaves the row enabled; no window means no prompt.
    QVERIFY(row.isEnabled());
}

void TestSceneRowWidget::roundTrip_data()
{
    // Columns: the clip given to loadClip, the clip toClip must return, and the text pathEdit must
    // show.
    QTest::addColumn<SceneClip>("loaded");
    QTest::addColumn<SceneClip>("expected");
    QTest::addColumn<QString>("shown");

    {
        SceneClip in = sceneClip(SceneClipKind::Channel, 0, 1500, 7200000);
        SceneClip out = in;
        // The time field holds whole seconds, so 1500 ms is cut to 1000, not rounded up to 2000.
        out.startMs = 1000;
        QTest::newRow("whole seconds only") << in << out << QString();
    }
    {
        SceneClip in = sceneClip(SceneClipKind::Channel, 1, -60000, 60000);
        // Negative offsets survive, so a start before kBase is allowed.
        QTest::newRow("start before the base time") << in << in << QString();
    }
    {
        SceneClip in = sceneClip(SceneClipKind::SceneVideo, 2);
        in.sceneVideoPath = QStringLiteral(" /media/a b.mp4 ");
        in.sceneVideoLoop = true;
        SceneClip out = in;
        // The scene-video kind has no combo entry of its own, so it reads back as a channel clip.
        // The padded path is shown and returned as it was given.
        out.kind = SceneClipKind::Channel;
        QTest::newRow("scene video comes back as channel, path untrimmed") << in << out << in.sceneVideoPath;
    }
    {
        SceneClip in = sceneClip(SceneClipKind::Channel, 7);
        SceneClip out = in;
        // Channel numbers are clamped into the four combo channels: 7 becomes index 3, and -1 in
        // the next row becomes 0.
        out.channel = 3;
        QTest::newRow("channel 7 is channel 4") << in << out << QString();
    }
    {
        SceneClip in = sceneClip(SceneClipKind::Channel, -1);
        SceneClip out = in;
        out.channel = 0;
        QTest::newRow("channel -1 is channel 1") << in << out << QString();
    }
    {
        SceneClip in = sceneClip(SceneClipKind::Channel, 0);
        in.id = QStringLiteral("  intro \t");
        SceneClip out = in;
        out.id = QStringLiteral("intro");
        QTest::newRow("id trimmed") << in << out << QString();
    }
    {
        // The image state of a channel clip loads but does not come back.
        SceneClip in = sceneClip(SceneClipKind::Channel, 1);
        in.paths = QStringList{"/p/a.png"};
        in.imageDirectory = QStringLiteral("/p");
        in.intervalMs = 500;
        in.imageLoop = false;
        SceneClip out = sceneClip(SceneClipKind::Channel, 1);
        QTest::newRow("channel drops image state") << in << out << QString();
    }
    // The list is deliberately out of name order; with no folder to relist, the rows below expect
    // b before a to come back unchanged.
    const QStringList two{"/p/b.png", "/p/a.png"};
    {
        SceneClip in = sceneClip(SceneClipKind::ImagePlay, 0);
        in.paths = two;
        in.intervalMs = 3000;
        in.imageLoop = false;
        in.sceneVideoPath = QStringLiteral("/media/a.mp4");
        in.sceneVideoLoop = true;
        SceneClip out = in;
        out.sceneVideoPath.clear();
        out.sceneVideoLoop = false;
        // With no folder, pathEdit shows the image count in place of a path.
        QTest::newRow("images without folder, video dropped") << in << out << QString("（2 张图片）");
    }
    {
        SceneClip in = sceneClip(SceneClipKind::ImagePlay, 3);
        in.paths = two;
        SceneClip out = in;
        // An image clip always reads back with channel 0, whatever channel it loaded with.
        out.channel = 0;
        QTest::newRow("image clip has no channel") << in << out << QString("（2 张图片）");
    }
    // Interval clamping as the rows show it: zero or negative gives 2000, values below 200 are
    // raised to 200, and values above 10000 are lowered to 10000.
    const struct {
        const char* name;
        int loaded;
        int shown;
    } intervals[] = {
        {"interval 0 shows 2000", 0, 2000},
        {"interval -5 shows 2000", -5, 2000},
        {"interval 50 shows 200", 50, 200},
        {"interval 60000 shows 10000", 60000, 10000},
    };
    for (const auto& i : intervals) {
        SceneClip in = sceneClip(SceneClipKind::ImagePlay, 0);
        in.paths = two;
        in.intervalMs = i.loaded;
        SceneClip out = in;
        out.intervalMs = i.shown;
        QTest::newRow(i.name) << in << out << QString("（2 张图片）");
    }
}

void TestSceneRowWidget::roundTrip()
{
    QFETCH(SceneClip, loaded);
    QFETCH(SceneClip, expected);
    QFETCH(QString, shown);

    SceneRowWidget row(nullptr, nullptr);
    row.loadClip(loaded, kBase);
    // Every row here has a positive end, so the open-end box stays unchecked and the end field
    // stays editable.
    QVERIFY(!row.untilStoppedCheck->isChecked());
    QVERIFY(row.endEdit->isEnabled());
    QCOMPARE(row.pathEdit->text(), shown);
    // The interval spin is shown only for image clips and the video button only for the rest. The
    // expected kind is used because a scene-video clip becomes a channel clip.
    QCOMPARE(row.intervalSpin->isHidden(), expected.kind != SceneClipKind::ImagePlay);
    QCOMPARE(row.videoButton->isHidden(), expected.kind == SceneClipKind::ImagePlay);
    compareClips(row.toClip(kBase), expected);
}

void TestSceneRowWidget::openEnd_data()
{
    // An end of zero or one before the base time both count as an open end.
    QTest::addColumn<qint64>("endMs");
    QTest::newRow("end 0") << qint64(0);
    QTest::newRow("end before the base time") << qint64(-5000);
}

void TestSceneRowWidget::openEnd()
{
    QFETCH(qint64, endMs);
    SceneRowWidget row(nullptr, nullptr);
    row.loadClip(sceneClip(SceneClipKind::Channel, 0, 1500, endMs), kBase);
    QVERIFY(row.untilStoppedCheck->isChecked());
    QVERIFY(!row.endEdit->isEnabled());
    // One hour after the start as the field shows it, whole seconds.
    QCOMPARE(kBase.msecsTo(row.endEdit->dateTime()), qint64(1000 + 3600000));
    // While the box is checked, toClip reports 0. The -5000 row gets 0 as well, not its negative
    // end.
    QCOMPARE(row.toClip(kBase).endMs, qint64(0));

    // Unchecking gives the parked end back.
    row.untilStoppedCheck->setChecked(false);
    QVERIFY(row.endEdit->isEnabled());
    QCOMPARE(row.toClip(kBase).endMs, qint64(3601000));
}

void TestSceneRowWidget::loadRunsNoKindChange()
{
    SceneRowWidget row(nullptr, nullptr);
    SceneClip clip = sceneClip(SceneClipKind::ImagePlay, 0);
    clip.paths = QStringList{"/p/a.png"};
    clip.sceneVideoPath = QStringLiteral("/media/a.mp4");
    row.loadClip(clip, kBase);
    // An operator's change would have dropped the video and set a placeholder.
    QCOMPARE(row.sceneVideoPath, clip.sceneVideoPath);
    QVERIFY(row.pathEdit->placeholderText().isEmpty());

    // Combo indices 0 to 3 are channels 0 to 3 and index 4 is the image kind, as the kind-switch
    // rows rely on. Index 1 here gives channel 1.
    row.kindCombo->setCurrentIndex(1);
    QCOMPARE(row.pathEdit->placeholderText(), QString("视频文件路径"));
    QCOMPARE(row.pathEdit->text(), clip.sceneVideoPath);
    const SceneClip out = row.toClip(kBase);
    QCOMPARE(out.channel, 1);
    QCOMPARE(out.sceneVideoPath, clip.sceneVideoPath);
    // The switch away from the image kind empties the image list but keeps the video path.
    QVERIFY(row.paths.isEmpty());
}

void TestSceneRowWidget::kindSwitches_data()
{
    QTest::addColumn<SceneClip>("loaded");
    // Combo indices applied in order after loading, standing in for operator choices.
    QTest::addColumn<QList<int>>("indices");
    QTest::addColumn<SceneClip>("expected");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("placeholder");

    SceneClip video = sceneClip(SceneClipKind::Channel, 0);
    video.sceneVideoPath = QStringLiteral("/media/a.mp4");
    SceneClip images = sceneClip(SceneClipKind::ImagePlay, 0);
    images.paths = QStringList{"/p/a.png", "/p/b.png"};
    images.imageDirectory = QStringLiteral("/p");
    {
        SceneClip out = video;
        out.channel = 1;
        // Switching between two channels keeps the video, and only the channel changes.
        QTest::newRow("channel 1 to 2 keeps the video")
            << video << QList<int>{1} << out << video.sceneVideoPath << QString("视频文件路径");
    }
    // One loop box serves both kinds, so its state carries over.
    {
        SceneClip out = sceneClip(SceneClipKind::ImagePlay, 0);
        out.imageLoop = video.sceneVideoLoop;
        QTest::newRow("channel to image drops the video")
            << video << QList<int>{4} << out << QString() << QString("图片目录路径");
    }
    {
        SceneClip out = sceneClip(SceneClipKind::Channel, 0);
        out.sceneVideoLoop = images.imageLoop;
        QTest::newRow("image to channel drops folder and list")
            << images << QList<int>{0} << out << QString() << QString("视频文件路径");
    }
    // After image to channel to image, the folder and list are gone for good, so the clip reads
    // back bare with no count shown.
    QTest::newRow("and switching back does not restore them")
        << images << QList<int>{0, 4} << sceneClip(SceneClipKind::ImagePlay, 0) << QString()
        << QString("图片目录路径");
}

void TestSceneRowWidget::kindSwitches()
{
    QFETCH(SceneClip, loaded);
    QFETCH(QList<int>, indices);
    QFETCH(SceneClip, expected);
    QFETCH(QString, shown);
    QFETCH(QString, placeholder);

    SceneRowWidget row(nullptr, nullptr);
    row.loadClip(loaded, kBase);
    for (int index : indices)
        row.kindCombo->setCurrentIndex(index);
    QCOMPARE(row.pathEdit->text(), shown);
    QCOMPARE(row.pathEdit->placeholderText(), placeholder);
    compareClips(row.toClip(kBase), expected);
}

void TestSceneRowWidget::textsFollowTheWindowsLanguage_data()
{
    QTest::addColumn<bool>("chinese");
    // Index sequences start from a loaded image clip: {3} goes to channel 4, {0, 2} passes through
    // channel 1 to channel 3, and {1, 4} returns to images.
    QTest::addColumn<QList<int>>("indices");
    QTest::addColumn<QString>("placeholder");

    for (const bool chinese : {false, true}) {
        const char* language = chinese ? "Chinese" : "English";
        const QString images = chinese ? QStringLiteral("图片目录路径") : QStringLiteral("Image folder path");
        const QString video = chinese ? QStringLiteral("视频文件路径") : QStringLiteral("Video file path");
        QTest::addRow("%s: image to a channel", language) << chinese << QList<int>{3} << video;
        QTest::addRow("%s: channel to channel", language) << chinese << QList<int>{0, 2} << video;
        QTest::addRow("%s: a channel back to image", language) << chinese << QList<int>{1, 4} << images;
    }
}

void TestSceneRowWidget::textsFollowTheWindowsLanguage()
{
    QFETCH(bool, chinese);
    QFETCH(QList<int>, indices);
    QFETCH(QString, placeholder);

    ProgramArrangementWindow window(nullptr, nullptr);
    // The row takes its language from the window it is given; the flag is set before the row
    // exists.
    window.chineseUi = chinese;
    SceneRowWidget row(&window, nullptr);
    SceneClip images = sceneClip(SceneClipKind::ImagePlay, 0);
    images.paths = QStringList{"/p/a.png", "/p/b.png", "/p/c.png"};
    row.loadClip(images, kBase);
    // The image count text follows the same language choice as the placeholders.
    QCOMPARE(row.pathEdit->text(), chinese ? QStringLiteral("（3 张图片）") : QStringLiteral("(3 images)"));

    for (const int index : indices)
        row.kindCombo->setCurrentIndex(index);
    QCOMPARE(row.pathEdit->placeholderText(), placeholder);
}

void TestSceneRowWidget::folderListedAgainInToClip()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString a = writeTinyPng(dir.path(), "a.png");
    SceneClip clip = sceneClip(SceneClipKind::ImagePlay, 0);
    // Only a folder is set, with no paths, so the row shows the folder path alone.
    clip.imageDirectory = dir.path();
    SceneRowWidget row(nullptr, nullptr);
    row.loadClip(clip, kBase);
    QCOMPARE(row.pathEdit->text(), dir.path());

    // Images added since loading are played too.
    const QString b = writeTinyPng(dir.path(), "b.png");
    const SceneClip out = row.toClip(kBase);
    // toClip lists the folder again when it builds the clip, so the file written after loading is
    // included, a before b.
    QCOMPARE(out.paths, (QStringList{a, b}));
    QCOMPARE(out.imageDirectory, dir.path());
}

void TestSceneRowWidget::browseDirectory_data()
{
    QTest::addColumn<int>("images");
    QTest::addColumn<bool>("pick");
    QTest::newRow("folder with three images") << 3 << true;
    QTest::newRow("folder without images") << 0 << true;
    // Cancelling is simulated by answering the dialog with an empty string.
    QTest::newRow("cancelled") << 3 << false;
}

void TestSceneRowWidget::browseDirectory()
{
    QFETCH(int, images);
    QFETCH(bool, pick);

    QTemporaryDir earlier;
    QTemporaryDir chosen;
    QVERIFY(earlier.isValid() && chosen.isValid());
    const QString kept = writeTinyPng(earlier.path(), "kept.png");
    QStringList files;
    // The chosen folder gets `images` files named 0.jpg, 1.jpg and so on, each holding PNG data;
    // they are expected back in that order.
    for (int i = 0; i < images; ++i)
        files << writeTinyPng(chosen.path(), QStringLiteral("%1.jpg").arg(i));
    // Not an image: left out of the list.
    QVERIFY(writeEmptyFile(chosen.path() + "/notes.txt"));

    SceneRowWidget row(nullptr, nullptr);
    SceneClip clip = sceneClip(SceneClipKind::ImagePlay, 0);
    clip.imageDirectory = earlier.path();
    row.loadClip(clip, kBase);

    // Filled in by answerFileDialog with what the dialog was asked to show.
    FileDialogSeen seen;
    {
        // The answer object lives only for this block, which holds the one click.
        const auto answer = answerFileDialog(pick ? chosen.path() : QString(), &seen);
        row.directoryButton->click();
    }
    QVERIFY(seen.seen);
    // Without a window, the dialog title is Chinese; it starts in the folder already loaded and
    // asks for folders only.
    QCOMPARE(seen.title, QString("选择图片目录"));
    QCOMPARE(seen.startFolder, earlier.path());
    QVERIFY(seen.foldersOnly);

    if (!pick) {
        QCOMPARE(row.pathEdit->text(), earlier.path());
        // After a cancel, the row keeps the earlier folder, and toClip relists it, giving
        // kept.png.
        QCOMPARE(row.toClip(kBase).paths, QStringList{kept});
        return;
    }
    // After a pick, the folder is followed by the number of images found, for example three images
    // give "path（3 张）", and an empty folder gives "（0 张）".
    QCOMPARE(row.pathEdit->text(), QStringLiteral("%1（%2 张）").arg(chosen.path()).arg(images));
    QCOMPARE(row.paths, files);
    SceneClip out = row.toClip(kBase);
    QCOMPARE(out.imageDirectory, chosen.path());
    QCOMPARE(out.paths, files);
    // The row sits on the image kind after the pick.
    QCOMPARE(row.kindCombo->currentData().toInt(), SceneRowWidget::kImageKind);

    // Loaded again, the row names the folder alone.
    row.loadClip(out, kBase);
    QCOMPARE(row.pathEdit->text(), chosen.path());
}

void TestSceneRowWidget::browseSceneVideo_data()
{
    QTest::addColumn<bool>("pick");
    QTest::addColumn<bool>("chinese");
    // Rows cover a Chinese pick, an English pick and a Chinese cancel.
    QTest::newRow("file chosen") << true << true;
    QTest::newRow("file chosen, English") << true << false;
    QTest::newRow("cancelled") << false << true;
}

void TestSceneRowWidget::browseSceneVideo()
{
    QFETCH(bool, pick);
    QFETCH(bool, chinese);

    QTemporaryDir earlier;
    QTemporaryDir chosen;
    QVERIFY(earlier.isValid() && chosen.isValid());
    const QString before = earlier.path() + "/before.mp4";
    const QString file = chosen.path() + "/next.mkv";
    QVERIFY(writeEmptyFile(before) && writeEmptyFile(file));

    ProgramArrangementWindow window(nullptr, nullptr);
    window.chineseUi = chinese;
    SceneRowWidget row(&window, nullptr);
    // A channel clip whose current video lies in the earlier folder, so the dialog should open
    // there.
    SceneClip clip = sceneClip(SceneClipKind::Channel, 2);
    clip.sceneVideoPath = before;
    row.loadClip(clip, kBase);

    FileDialogSeen seen;
    {
        const auto answer = answerFileDialog(pick ? file : QString(), &seen);
        row.videoButton->click();
    }
    QVERIFY(seen.seen);
    QCOMPARE(seen.title, chinese ? QString("选择视频文件") : QString("Select video file"));
    QCOMPARE(seen.startFolder, earlier.path());
    // The filter list and title are localized together from the window's chineseUi flag.
    const QStringList filters = chinese ? QStringList{"视频 (*.mp4 *.avi *.mov *.mkv)", "所有文件 (*)"}
                                        : QStringList{"Video (*.mp4 *.avi *.mov *.mkv)", "All Files (*)"};
    QCOMPARE(seen.filters, filters);

    const QString expected = pick ? file : before;
    QCOMPARE(row.pathEdit->text(), expected);
    const SceneClip out = row.toClip(kBase);
    QCOMPARE(out.sceneVideoPath, expected);
    // Picking or cancelling a video leaves the channel number alone.
    QCOMPARE(out.channel, 2);
}

// The test class is declared in this .cpp, so its .moc file is included after this line.
QUORB_TEST_MAIN(TestSceneRowWidget)
#include "tst_scenerowwidget.moc"
