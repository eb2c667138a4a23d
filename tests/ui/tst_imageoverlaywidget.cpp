// The image overlay editor item: the editor picture loaded on the global
// thread pool and the box it sets, drags through the viewport, the opacity
// preview and apply, and items that go away while their picture loads.

#include "overlayitemtestkit.h"
#include "support/testsupport.h"
#include "ui/imageoverlaywidget.h"
#include "ui/common/uitheme.h"

#include <QGraphicsPixmapItem>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>
#include <QThreadPool>

namespace {

using namespace overlaytest;

// A 640 x 360 scene in a 700 x 460 view aligned top-left: the whole scene fits without scrolling,
// and test points go through mapFromScene to reach the viewport.
struct Editor {
    QGraphicsScene scene{0, 0, 640, 360};
    QGraphicsView view{&scene};

    Editor()
    {
        view.setAlignment(Qt::AlignLeft | Qt::AlignTop);
        view.resize(700, 460);
        // Shown, so the viewport's grab in drawnAt paints the scene, and the mouse events sent to
        // the viewport reach the items.
        view.show();
    }

    ImageOverlayWidget* add(const QString& path, QPointF pos = QPointF(100, 50))
    {
        // The scene rect is the bound that drags are held in: in drags, a body drag stops at x 0,
        // and the toolbar's bottom stops at the scene's 360.
        auto* item = new ImageOverlayWidget(path, scene.sceneRect());
        scene.addItem(item);
        // The position is the box's top-left: pos (100, 50) gives rectInScene starting at (100,
        // 50).
        item->setPos(pos);
        return item;
    }

    void drag(QPointF fromScene, QPointF delta, Qt::MouseButton button = Qt::LeftButton)
    {
        QWidget* viewport = view.viewport();
        const QPoint from = view.mapFromScene(fromScene);
        const QPoint to = view.mapFromScene(fromScene + delta);
        QTest::mousePress(viewport, button, {}, from);
        // A half-way move comes before the last one, so the item gets a drag in steps rather than
        // one jump from press to release.
        QTest::mouseMove(viewport, (from + to) / 2);
        QTest::mouseMove(viewport, to);
        QTest::mouseRelease(viewport, button, {}, to);
    }
};

} // namespace

class TestImageOverlayWidget : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void pictureSetsTheBox_data();
    void pictureSetsTheBox();
    void unreadablePictureKeepsTheDefaultBox();
    void drags_data();
    void drags();
    void opacityPreviewAndApply();
    void drawnPictureFollowsBoxAndOpacity();
    void refusedEditorWidths_data();
    void refusedEditorWidths();
    void itemGoneBeforeItsLoadRuns();
    void itemGoneWhileALargeJpegLoads();

private:
    // Makes the picture file once per name and returns the same path after that, so one name must
    // always be asked for with one size.
    QString picture(const QString& name, QSize size);

    QTemporaryDir m_dir;
};

void TestImageOverlayWidget::initTestCase()
{
    initQuorbelResources();
    QVERIFY(m_dir.isValid());
}

QString TestImageOverlayWidget::picture(const QString& name, QSize size)
{
    const QString path = m_dir.filePath(name);
    // An existing file is returned without checking its size: rows and tests asking for
    // pic_800x600.png all share one file.
    if (QFile::exists(path))
        return path;
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QPainter p(&image);
    // The yellow covers the top-left quarter, e.g. 0,0 to 400,300 of an 800 x 600 picture;
    // drawnPictureFollowsBoxAndOpacity looks for yellow at a quarter of the box and cyan at three
    // quarters.
    p.fillRect(QRect(QPoint(0, 0), size / 2), Qt::yellow);
    p.end();
    if (!image.save(path))
        return {};
    return path;
}

// The box keeps a width of 320 and takes its height from the picture's shape: 800 x 600 gives 320
// x 240, and 4000 x 1000 gives 320 x 80. The two wide pictures are read 1536 wide with the same
// shape (4000 x 1000 becomes 1536 x 384). At width 400, the portrait box is expected to be a whole
// 533 high, not 533.33.
void TestImageOverlayWidget::pictureSetsTheBox_data()
{
    QTest::addColumn<QSize>("pictureSize");
    QTest::addColumn<QSizeF>("box");
    QTest::addColumn<QSize>("editorPicture");
    QTest::addColumn<QSizeF>("boxAt400");

    QTest::newRow("800 x 600") << QSize(800, 600) << QSizeF(320, 240) << QSize(800, 600) << QSizeF(400, 300);
    QTest::newRow("4000 x 1000 is read at 1536 x 384") << QSize(4000, 1000) << QSizeF(320, 80)
                                                       << QSize(1536, 384) << QSizeF(400, 100);
    QTest::newRow("portrait 600 x 800") << QSize(600, 800) << QSizeF(320, 320 * 4.0 / 3.0) << QSize(600, 800)
                                        << QSizeF(400, 533);
}

void TestImageOverlayWidget::pictureSetsTheBox()
{
    QFETCH(QSize, pictureSize);
    QFETCH(QSizeF, box);
    QFETCH(QSize, editorPicture);
    QFETCH(QSizeF, boxAt400);
    const QString path = picture(QStringLiteral("pic_%1x%2.png").arg(pictureSize.width()).arg(pictureSize.height()),
                                 pictureSize);
    QVERIFY(!path.isEmpty());
    Editor e;
    ImageOverlayWidget* item = e.add(path);
    // 65638 is QGraphicsItem::UserType (65536) plus 102.
    QCOMPARE(item->type(), 65638);
    // Neither the picture's arrival nor setEditorWidth sends geometryChanged; only the drags in
    // drags do.
    QSignalSpy geometry(item, &ImageOverlayWidget::geometryChanged);
    // Until the picture arrives: the 16:9 default.
    QCOMPARE(item->rectInScene(), QRectF(100, 50, 320, 180));

    // Waits for the load on the global pool; the top-left stays where the item was put.
    QTRY_VERIFY(fuzzyRect(item->rectInScene(), QRectF(QPointF(100, 50), box)));
    QCOMPARE(previewOf(item)->pixmap().size(), editorPicture);
    // The preview is scaled by its transform to fill the box.
    QVERIFY2(fuzzyRect(previewOf(item)->sceneBoundingRect(), item->rectInScene()),
             qPrintable(show(previewOf(item)->sceneBoundingRect())));
    // The toolbar is exactly as wide as the box, truncated to an int.
    QCOMPARE(toolbarOf(item)->width(), int(box.width()));
    QCOMPARE(geometry.count(), 0);

    item->setEditorWidth(400);
    QCOMPARE(item->rectInScene(), QRectF(QPointF(100, 50), boxAt400));
    QCOMPARE(geometry.count(), 0);
}

void TestImageOverlayWidget::unreadablePictureKeepsTheDefaultBox()
{
    const QString path = m_dir.filePath(QStringLiteral("not-a-picture.png"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("this is text");
    file.close();
    Editor e;
    ImageOverlayWidget* item = e.add(path);
    settleLoads();
    QCOMPARE(item->rectInScene(), QRectF(100, 50, 320, 180));
    // With no readable picture, the preview holds a 1 x 1 pixmap and the box stays 16:9.
    QCOMPARE(previewOf(item)->pixmap().size(), QSize(1, 1));

    QSignalSpy apply(item, &ImageOverlayWidget::overlayApplyRequested);
    toolbarOf(item)->findChild<QPushButton*>(QStringLiteral("applyButton"))->click();
    QCOMPARE(apply.count(), 1);
    // The apply signal carries the item, the path, the box in scene coordinates and the opacity,
    // in that order; an unread picture still applies with opacity 1.
    QCOMPARE(apply.last().at(1).toString(), path);
    QCOMPARE(apply.last().at(2).toRectF(), QRectF(100, 50, 320, 180));
    QCOMPARE(apply.last().at(3).toDouble(), 1.0);
}

void TestImageOverlayWidget::drags_data()
{
    QTest::addColumn<QPointF>("grab"); // in the 320 x 240 box, from its top-left corner
    QTest::addColumn<QPointF>("delta");
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<QRectF>("expected");
    QTest::addColumn<int>("geometrySignals");

    // Dragging the right edge 250 to the left would leave 70 wide; the box stops at 120 wide and
    // keeps 4:3, so 120 x 90.
    QTest::newRow("right edge 250 left stops at 120") << QPointF(318, 120) << QPointF(-250, 0) << Qt::LeftButton
                                                      << QRectF(100, 50, 120, 90) << 2;
    // The top edge moves the whole box down instead of resizing it.
    QTest::newRow("top edge 15 down moves the box") << QPointF(160, 2) << QPointF(0, 15) << Qt::LeftButton
                                                    << QRectF(100, 65, 320, 240) << 2;
    // Every row that hits the box expects two geometryChanged signals, even when the rect ends
    // where it began.
    QTest::newRow("bottom edge changes nothing") << QPointF(160, 238) << QPointF(0, 40) << Qt::LeftButton
                                                 << QRectF(100, 50, 320, 240) << 2;
    // The body would go to x -200; it is held at the scene's left edge, 0.
    QTest::newRow("body stops at the left edge") << QPointF(160, 120) << QPointF(-300, 0) << Qt::LeftButton
                                                 << QRectF(0, 50, 320, 240) << 2;
    // Box, gap and 32 toolbar: 240 + 6 + 32 = 278, so the top stops at 82.
    QTest::newRow("toolbar stops at the bottom edge") << QPointF(160, 120) << QPointF(0, 300) << Qt::LeftButton
                                                      << QRectF(100, 82, 320, 240) << 2;
    QTest::newRow("right button moves the item") << QPointF(160, 120) << QPointF(30, 10) << Qt::RightButton
                                                 << QRectF(130, 60, 320, 240) << 2;
    // A press 4 pixels left of the box misses it: no change and no signal, but drags still expects
    // the item to be selected afterwards.
    QTest::newRow("margin outside the box does nothing") << QPointF(-4, 120) << QPointF(-30, 0) << Qt::LeftButton
                                                         << QRectF(100, 50, 320, 240) << 0;
}

void TestImageOverlayWidget::drags()
{
    QFETCH(QPointF, grab);
    QFETCH(QPointF, delta);
    QFETCH(Qt::MouseButton, button);
    QFETCH(QRectF, expected);
    QFETCH(int, geometrySignals);
    const QString path = picture(QStringLiteral("pic_800x600.png"), QSize(800, 600));
    Editor e;
    ImageOverlayWidget* item = e.add(path);
    // Waits for the picture first; before it arrives the box is the 16:9 default, and the grab
    // point would be off.
    QTRY_COMPARE(item->rectInScene(), QRectF(100, 50, 320, 240));
    QSignalSpy geometry(item, &ImageOverlayWidget::geometryChanged);
    e.drag(item->rectInScene().topLeft() + grab, delta, button);
    QVERIFY2(fuzzyRect(item->rectInScene(), expected),
             qPrintable(show(item->rectInScene()) + " vs " + show(expected)));
    QCOMPARE(geometry.count(), geometrySignals);
    QVERIFY(item->isSelected());
}

void TestImageOverlayWidget::opacityPreviewAndApply()
{
    const QString path = picture(QStringLiteral("pic_800x600.png"), QSize(800, 600));
    Editor e;
    ImageOverlayWidget* item = e.add(path);
    QTRY_COMPARE(item->rectInScene(), QRectF(100, 50, 320, 240));
    QSignalSpy apply(item, &ImageOverlayWidget::overlayApplyRequested);

    // A slider value of 40 gives opacity 0.4 on both the preview and the item at once; only the
    // apply button sends it.
    toolbarOf(item)->findChild<QSlider*>(QStringLiteral("opacitySlider"))->setValue(40);
    QCOMPARE(previewOf(item)->opacity(), 0.4);
    QCOMPARE(apply.count(), 0); // the slider alone sends nothing
    QCOMPARE(item->opacity(), 0.4);

    toolbarOf(item)->findChild<QPushButton*>(QStringLiteral("applyButton"))->click();
    QCOMPARE(apply.count(), 1);
    QCOMPARE(apply.last().at(0).value<ImageOverlayWidget*>(), item);
    QCOMPARE(apply.last().at(1).toString(), path);
    QCOMPARE(apply.last().at(2).toRectF(), QRectF(100, 50, 320, 240));
    QCOMPARE(apply.last().at(3).toDouble(), 0.4);

    QSignalSpy remove(item, &ImageOverlayWidget::removeRequested);
    // The remove button only asks, through removeRequested; the item is still there after the
    // click.
    toolbarOf(item)->findChild<QPushButton*>(QStringLiteral("removeButton"))->click();
    QCOMPARE(remove.count(), 1);
}

namespace {

// The colour the view shows at a scene point.
QColor drawnAt(QGraphicsView& view, QPointF scenePoint)
{
    // Grabs the viewport fresh at each call, so what it reads is a new paint, not an old grab.
    return view.viewport()->grab().toImage().pixelColor(view.mapFromScene(scenePoint));
}

// Allows 4 per channel for blending and rounding; alpha is not compared.
bool near(QColor drawn, QColor expected)
{
    return std::abs(drawn.red() - expected.red()) <= 4 && std::abs(drawn.green() - expected.green()) <= 4
           && std::abs(drawn.blue() - expected.blue()) <= 4;
}

} // namespace

void TestImageOverlayWidget::drawnPictureFollowsBoxAndOpacity()
{
    // The editor keeps what it drew of the picture between repaints; a new
    // box or opacity must still show at once, each repaint after the first.
    const QString path = picture(QStringLiteral("pic_800x600.png"), QSize(800, 600));
    Editor e;
    e.scene.setBackgroundBrush(Qt::black);
    ImageOverlayWidget* item = e.add(path, QPointF(20, 20));
    QTRY_COMPARE(item->rectInScene(), QRectF(20, 20, 320, 240));
    const auto check = [&](QRectF box, double opacity) {
        // Over the black background, colours scale by opacity: at 0.4, yellow is expected as (0.4,
        // 0.4, 0), about 102, 102, 0.
        const QColor yellow = QColor::fromRgbF(opacity, opacity, 0);
        const QColor cyan = QColor(Qt::darkCyan);
        const QColor dimCyan = QColor::fromRgbF(cyan.redF() * opacity, cyan.greenF() * opacity,
                                                cyan.blueF() * opacity);
        for (int repaint = 0; repaint < 2; ++repaint) {
            const QPointF topLeftQuarter = box.topLeft() + QPointF(box.width() / 4, box.height() / 4);
            const QPointF bottomRightQuarter = box.topLeft() + QPointF(box.width() * 3 / 4, box.height() * 3 / 4);
            // Ten pixels right of the box, at three quarters of its height: a picture drawn for an
            // earlier, wider box would still show here.
            const QPointF pastTheBox = box.bottomRight() + QPointF(10, -box.height() / 4);
            QVERIFY2(near(drawnAt(e.view, topLeftQuarter), yellow), qPrintable(drawnAt(e.view, topLeftQuarter).name()));
            QVERIFY2(near(drawnAt(e.view, bottomRightQuarter), dimCyan),
                     qPrintable(drawnAt(e.view, bottomRightQuarter).name()));
            QVERIFY2(near(drawnAt(e.view, pastTheBox), Qt::black), qPrintable(drawnAt(e.view, pastTheBox).name()));
        }
    };
    check(QRectF(20, 20, 320, 240), 1.0);
    item->setEditorWidth(400);
    check(QRectF(20, 20, 400, 300), 1.0);
    toolbarOf(item)->findChild<QSlider*>(QStringLiteral("opacitySlider"))->setValue(40);
    check(QRectF(20, 20, 400, 300), 0.4);
    // From 400 wide down to 200: the point past the new box, x 230, was inside the old one, so a
    // stale drawing would fail the black check.
    item->setEditorWidth(200);
    check(QRectF(20, 20, 200, 150), 0.4);
}

void TestImageOverlayWidget::refusedEditorWidths_data()
{
    QTest::addColumn<int>("width");
    QTest::newRow("0") << 0;
    QTest::newRow("-5") << -5;
    // Each width is refused with a warning, and the box keeps its 320 x 240.
    QTest::newRow("1 at 4:3 would be 1 x 0") << 1;
}

void TestImageOverlayWidget::refusedEditorWidths()
{
    QFETCH(int, width);
    const QString path = picture(QStringLiteral("pic_800x600.png"), QSize(800, 600));
    Editor e;
    ImageOverlayWidget* item = e.add(path);
    QTRY_COMPARE(item->rectInScene(), QRectF(100, 50, 320, 240));
    // The row fails if this warning is not printed.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("ImageOverlayWidget: ignoring editor width"));
    item->setEditorWidth(width);
    QCOMPARE(item->rectInScene(), QRectF(100, 50, 320, 240));
}

void TestImageOverlayWidget::itemGoneBeforeItsLoadRuns()
{
    const QString path = picture(QStringLiteral("pic_800x600.png"), QSize(800, 600));
    Editor e;
    ImageOverlayWidget* kept = nullptr;
    {
        PoolGate gate;
        ImageOverlayWidget* removed = e.add(path);
        kept = e.add(path, QPointF(10, 10));
        // Removed the way the editor removes items: out of the scene, deleted later.
        e.scene.removeItem(removed);
        removed->deleteLater();
        // Runs the deferred delete now, before the gate opens, so the removed item is already gone
        // when its load ends.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        gate.open();
        settleLoads();
    }
    // The surviving item got its picture; the other one was dropped silently.
    QCOMPARE(kept->rectInScene(), QRectF(10, 10, 320, 240));
    QCOMPARE(e.scene.items().count(), 3); // the kept item and its two children
}

void TestImageOverlayWidget::itemGoneWhileALargeJpegLoads()
{
    // One 7680 x 4320 frame of a generated test pattern, saved as a high-quality JPEG, large
    // enough that a read takes a while.
    const QString big = testsupport::ensureFixture(
        QStringLiteral("overlay_editor_big.jpg"),
        {"-f", "lavfi", "-i", "testsrc2=size=7680x4320", "-frames:v", "1", "-q:v", "2"});
    QVERIFY(!big.isEmpty());
    Editor e;
    for (int round = 0; round < 3; ++round) {
        ImageOverlayWidget* item = e.add(big);
        // Waits 0, 20 and 40 ms, then deletes at once rather than later, while the read may still
        // be running.
        QTest::qWait(round * 20); // gone at different stages of the read
        delete item;
    }
    ImageOverlayWidget* kept = e.add(big);
    settleLoads();
    // The 7680 x 4320 picture is read at 1536 x 864. Its 16:9 box equals the default, so the
    // pixmap size is what shows the load arrived.
    QTRY_COMPARE(previewOf(kept)->pixmap().size(), QSize(1536, 864));
    QCOMPARE(kept->rectInScene(), QRectF(100, 50, 320, 180));
}

QUORB_TEST_MAIN(TestImageOverlayWidget)
#include "tst_imageoverlaywidget.moc"
