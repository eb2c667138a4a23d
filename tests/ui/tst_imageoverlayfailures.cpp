// What the operator is told, in both languages, when an image overlay's
// picture does not read (a missing path, an empty file, garbage, a video
// file): one notice naming the file and why, and nothing left in the overlay
// editor or on the program; a running arrangement tells it once instead of
// adding the picture again at every step.

#include "support/overlayeditorprobe.h"
#include "support/logcapture.h"
#include "support/mainwindowtestaccess.h"
#include "support/testsupport.h"

#include "engine/overlaymanager.h"
#include "ui/imageoverlaywidget.h"
#include "ui/mainwindow.h"
#include "ui/mediaoverlaywidget.h"

#include <QFile>
#include <QGraphicsScene>
#include <QImage>
#include <QMessageBox>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

namespace {

using testsupport::flushDeferredDeletes;
using testsupport::imageItems;

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

const char* const kNotAPictureEnglish = "it is not a picture that can be read (the file is empty, damaged or of "
                                        "another kind)";
const char* const kNotAPictureChinese = "不是可读取的图片（文件为空、已损坏或是其他类型的文件）";

} // namespace

class TestImageOverlayFailures : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void badPictureIsRefused_data();
    void badPictureIsRefused();
    void arrangementTellsABadPictureOnce();

private:
    QString path(const QString& kind) const;
    QTemporaryDir dir;
    QString video;
};

void TestImageOverlayFailures::initTestCase()
{
    QVERIFY(dir.isValid());
    QVERIFY(writeFile(dir.filePath("empty.png"), QByteArray()));
    QByteArray garbage(4096, '\0');
    QRandomGenerator rng(46);
    for (char& c : garbage)
        c = char(rng.bounded(256));
    QVERIFY(writeFile(dir.filePath("garbage.jpg"), garbage));
    QImage picture(160, 90, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    QVERIFY(picture.save(dir.filePath("logo.png")));
    QVERIFY(QDir(dir.path()).mkdir("folder.png"));
    video = testsupport::clipVideoOnly(1, 320, 180, 25);
    QVERIFY(!video.isEmpty());
}

QString TestImageOverlayFailures::path(const QString& kind) const
{
    if (kind == "video")
        return video;
    if (kind == "missing")
        return dir.filePath("no such folder/logo.png");
    return dir.filePath(kind);
}

void TestImageOverlayFailures::badPictureIsRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("chinese");
    // Empty for a picture that reads.
    QTest::addColumn<QString>("reason");

    QTest::newRow("zero-byte file, English") << "empty.png" << false << kNotAPictureEnglish;
    QTest::newRow("zero-byte file, Chinese") << "empty.png" << true << kNotAPictureChinese;
    QTest::newRow("garbage bytes, English") << "garbage.jpg" << false << kNotAPictureEnglish;
    QTest::newRow("garbage bytes, Chinese") << "garbage.jpg" << true << kNotAPictureChinese;
    QTest::newRow("video file, English") << "video" << false << kNotAPictureEnglish;
    QTest::newRow("video file, Chinese") << "video" << true << kNotAPictureChinese;
    QTest::newRow("missing path, English") << "missing" << false << "no such file or folder";
    QTest::newRow("missing path, Chinese") << "missing" << true << "文件或文件夹不存在";
    // A folder is there and may be read: it is simply no picture.
    QTest::newRow("a folder, English") << "folder.png" << false << kNotAPictureEnglish;
    QTest::newRow("a picture stays") << "logo.png" << false << QString();
}

void TestImageOverlayFailures::badPictureIsRefused()
{
    QFETCH(QString, kind);
    QFETCH(bool, chinese);
    QFETCH(QString, reason);
    testsupport::storeUiLanguage(chinese ? "zh" : "en");
    const auto forgetLanguage = qScopeGuard([] { testsupport::storeUiLanguage(QVariant()); });
    MainWindow window;
    MainWindowTestAccess access(window);
    MediaOverlayWidget* panel = access.mediaOverlayPanel();
    testsupport::LogCapture log;
    const QString file = path(kind);

    ImageOverlayWidget* item = panel->addImageOverlay(file, QPointF(20, 20));
    QVERIFY(item);
    if (reason.isEmpty()) {
        // Its picture arrives and gives the box the picture's shape.
        QTRY_COMPARE(item->rectInScene().size(), QSizeF(320, 180));
        QTest::qWait(100);
        QVERIFY(!access.failureNotice() || !access.failureNotice()->isVisible());
        QCOMPARE(imageItems(panel), 1);
        return;
    }

    QTRY_VERIFY(access.failureNotice() && access.failureNotice()->isVisible());
    const QString expected = chinese ? QStringLiteral("无法打开 %1：%2").arg(file, reason)
                                     : QStringLiteral("Cannot open %1: %2").arg(file, reason);
    QCOMPARE(access.failureNotice()->text(), expected);
    QCOMPARE(access.failureNotice()->windowTitle(), chinese ? QStringLiteral("错误") : QStringLiteral("Error"));
    flushDeferredDeletes();
    QCOMPARE(imageItems(panel), 0);
    QVERIFY(access.overlayManager()->mediaOverlays().isEmpty());
    QCOMPARE(log.count("Image overlay:"), 1);
    QCOMPARE(log.count(file), 1);

    // The four places are free again.
    for (int i = 0; i < MediaOverlayWidget::kMaxImageOverlays; ++i)
        QVERIFY(panel->addImageOverlay(path("logo.png"), QPointF(10 * i, 10 * i)));
}

void TestImageOverlayFailures::arrangementTellsABadPictureOnce()
{
    MainWindow window;
    MainWindowTestAccess access(window);
    MediaOverlayWidget* panel = access.mediaOverlayPanel();
    testsupport::LogCapture log;

    ProgramArrangement a;
    OverlayClip bad;
    bad.id = "broken";
    bad.overlayKind = OverlayClipKind::Image;
    bad.path = path("garbage.jpg");
    bad.w = bad.h = 0.25;
    OverlayClip good = bad;
    good.id = "logo";
    good.path = path("logo.png");
    good.x = 0.5;
    a.overlayClips = {bad, good};

    window.startProgramArrangement(a);
    QCOMPARE(imageItems(panel), 2);
    QTRY_VERIFY(access.failureNotice() && access.failureNotice()->isVisible());
    // Steps go on; the broken clip is not added again, the good one stays.
    for (qint64 t = 100; t <= 1000; t += 100) {
        access.arrangementRunner().tickAt(t);
        QTest::qWait(20);
    }
    flushDeferredDeletes();
    QCOMPARE(imageItems(panel), 1);
    QCOMPARE(log.count("Image overlay:"), 1);
    QCOMPARE(access.overlayManager()->mediaOverlays().size(), 1);

    // A new run tries it again, and tells it again.
    window.startProgramArrangement(a);
    QTRY_COMPARE(log.count("Image overlay:"), 2);
    flushDeferredDeletes();
    QCOMPARE(imageItems(panel), 1);
}

QUORB_TEST_MAIN(TestImageOverlayFailures)
#include "tst_imageoverlayfailures.moc"
