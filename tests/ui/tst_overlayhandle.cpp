// The shared geometry of the overlay editor items: hit test, cursors, the
// resize rules of both kinds of box, clamping to the scene and box sizes
// set from outside.

#include "support/testsupport.h"
#include "ui/overlayhandle.h"

#include <optional>

// Registering the enum as a metatype lets the data tables hold OverlayHandle values in their
// columns and lets QFETCH read them back.
Q_DECLARE_METATYPE(OverlayHandle)

namespace {

// Compares two rectangles field by field with an absolute tolerance of 0.01. The tolerance covers
// widths derived from ratios, such as 100 * 16/9, whose floating-point results need not equal the
// literal in the table.
bool fuzzyRect(const QRectF& a, const QRectF& b)
{
    auto close = [](double x, double y) { return qAbs(x - y) < 0.01; };
    return close(a.x(), b.x()) && close(a.y(), b.y()) && close(a.width(), b.width())
        && close(a.height(), b.height());
}

// Formats a rectangle as "(x, y, w x h)" so that a failing QVERIFY2 prints both the actual and the
// expected box.
QString show(const QRectF& r)
{
    return QStringLiteral("(%1, %2, %3 x %4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

} // namespace

class TestOverlayHandle : public QObject {
    Q_OBJECT
private slots:
    void hitTest_data();
    void hitTest();
    void cursors_data();
    void cursors();
    void videoResize_data();
    void videoResize();
    void imageResize_data();
    void imageResize();
    void clampToScene_data();
    void clampToScene();
    void editorWidths_data();
    void editorWidths();
};

// The rows of this table show corner squares and edge strips about 10 units deep, both measured
// inward from the box border, which counts as inside. (10, 10) is still TopLeft, (10.5, 3) is
// already Top, and (10.5, 10.5) is Body. Corners win where a corner and a strip overlap. Points
// are in item coordinates, so with the moved box, (0, 0) misses. Its bottom edge at 142.5 puts y =
// 140 inside the bottom strip.
void TestOverlayHandle::hitTest_data()
{
    QTest::addColumn<QRectF>("box");
    QTest::addColumn<QPointF>("point");
    QTest::addColumn<OverlayHandle>("expected");

    const QRectF box(0, 0, 320, 180);
    QTest::newRow("top-left corner") << box << QPointF(0, 0) << OverlayHandle::TopLeft;
    QTest::newRow("top-left corner's far edge wins over the edges") << box << QPointF(10, 10) << OverlayHandle::TopLeft;
    QTest::newRow("top-right corner") << box << QPointF(315, 5) << OverlayHandle::TopRight;
    QTest::newRow("bottom-left corner") << box << QPointF(0, 180) << OverlayHandle::BottomLeft;
    QTest::newRow("bottom-right corner on the box edge") << box << QPointF(320, 180) << OverlayHandle::BottomRight;
    QTest::newRow("top edge") << box << QPointF(160, 0) << OverlayHandle::Top;
    QTest::newRow("top edge just past the corner") << box << QPointF(10.5, 3) << OverlayHandle::Top;
    QTest::newRow("bottom edge") << box << QPointF(160, 175) << OverlayHandle::Bottom;
    QTest::newRow("left edge") << box << QPointF(0, 90) << OverlayHandle::Left;
    QTest::newRow("right edge inner line") << box << QPointF(310, 90) << OverlayHandle::Right;
    QTest::newRow("body") << box << QPointF(160, 90) << OverlayHandle::Body;
    QTest::newRow("body just inside the strips") << box << QPointF(10.5, 10.5) << OverlayHandle::Body;
    QTest::newRow("outside right") << box << QPointF(320.5, 90) << OverlayHandle::None;
    QTest::newRow("outside above") << box << QPointF(160, -0.5) << OverlayHandle::None;
    const QRectF moved(20, 30, 200, 112.5);
    QTest::newRow("moved box, its top-left") << moved << QPointF(20, 30) << OverlayHandle::TopLeft;
    QTest::newRow("moved box, item origin is outside") << moved << QPointF(0, 0) << OverlayHandle::None;
    QTest::newRow("moved box, bottom edge") << moved << QPointF(100, 140) << OverlayHandle::Bottom;
}

void TestOverlayHandle::hitTest()
{
    QFETCH(QRectF, box);
    QFETCH(QPointF, point);
    QFETCH(OverlayHandle, expected);
    QCOMPARE(overlaygeometry::hitTest(box, point), expected);
}

// Handles are passed as plain ints, 0 to 9, in the order None, Body, Left, Right, Top, Bottom,
// TopLeft, TopRight, BottomLeft and BottomRight. Opposite corners share a diagonal cursor. Both 0
// and any value past 9 give no cursor, which the table writes as -1.
void TestOverlayHandle::cursors_data()
{
    QTest::addColumn<int>("handle");
    QTest::addColumn<int>("cursor"); // -1: unset

    QTest::newRow("none") << 0 << -1;
    QTest::newRow("body") << 1 << int(Qt::SizeAllCursor);
    QTest::newRow("left") << 2 << int(Qt::SizeHorCursor);
    QTest::newRow("right") << 3 << int(Qt::SizeHorCursor);
    QTest::newRow("top") << 4 << int(Qt::SizeVerCursor);
    QTest::newRow("bottom") << 5 << int(Qt::SizeVerCursor);
    QTest::newRow("top-left") << 6 << int(Qt::SizeFDiagCursor);
    QTest::newRow("top-right") << 7 << int(Qt::SizeBDiagCursor);
    QTest::newRow("bottom-left") << 8 << int(Qt::SizeBDiagCursor);
    QTest::newRow("bottom-right") << 9 << int(Qt::SizeFDiagCursor);
    QTest::newRow("out of range") << 10 << -1;
}

void TestOverlayHandle::cursors()
{
    QFETCH(int, handle);
    QFETCH(int, cursor);
    const std::optional<Qt::CursorShape> shape = overlaygeometry::cursorForHandle(handle);
    QCOMPARE(shape ? int(*shape) : -1, cursor);
}

// Each row resizes a 320 x 180 box. The result always keeps 16:9, and only one component of the
// delta counts. Side handles and corners use dx, so "right 50 left" gives 270 wide and 270 * 9/16
// = 151.875 high, and the 7 in dy is ignored. Top and Bottom use dy, so a height of 200 gives a
// width of 200 * 16/9. When the Right drag goes to 120 wide, the height would be 67.5, and the
// floor of 100 high raises it back to 177.78 x 100.
void TestOverlayHandle::videoResize_data()
{
    QTest::addColumn<OverlayHandle>("handle");
    QTest::addColumn<QPointF>("delta");
    QTest::addColumn<QRectF>("expected");

    const double r = 16.0 / 9.0;
    QTest::newRow("right 50 left") << OverlayHandle::Right << QPointF(-50, 7) << QRectF(0, 0, 270, 151.875);
    QTest::newRow("right 200 left hits the height floor") << OverlayHandle::Right << QPointF(-200, 0)
                                                          << QRectF(0, 0, 100 * r, 100);
    QTest::newRow("bottom-right grows by dx only") << OverlayHandle::BottomRight << QPointF(80, -300)
                                                   << QRectF(0, 0, 400, 225);
    QTest::newRow("left 50 right") << OverlayHandle::Left << QPointF(50, 0) << QRectF(50, 0, 270, 151.875);
    QTest::newRow("bottom-left 40 left") << OverlayHandle::BottomLeft << QPointF(-40, 9) << QRectF(-40, 0, 360, 202.5);
    QTest::newRow("top up 20") << OverlayHandle::Top << QPointF(33, -20) << QRectF(0, -20, 200 * r, 200);
    QTest::newRow("bottom down 20") << OverlayHandle::Bottom << QPointF(-33, 20) << QRectF(0, 0, 200 * r, 200);
    // On the top corners the top edge moves by dy itself rather than keeping the bottom fixed.
    // With (10, 10), the box starts at y 10 and is 174.375 high, so its bottom lands at 184.375,
    // not 180.
    QTest::newRow("top-left shifts the top by dy") << OverlayHandle::TopLeft << QPointF(10, 10)
                                                   << QRectF(10, 10, 310, 174.375);
    QTest::newRow("top-right shifts the top by dy") << OverlayHandle::TopRight << QPointF(20, -5)
                                                    << QRectF(0, -5, 340, 191.25);
    QTest::newRow("none keeps a 16:9 box") << OverlayHandle::None << QPointF(40, 40) << QRectF(0, 0, 320, 180);
}

void TestOverlayHandle::videoResize()
{
    QFETCH(OverlayHandle, handle);
    QFETCH(QPointF, delta);
    QFETCH(QRectF, expected);
    const QRectF box = overlaygeometry::resizeVideoBox(QRectF(0, 0, 320, 180), handle, delta);
    QVERIFY2(fuzzyRect(box, expected), qPrintable(show(box) + " vs " + show(expected)));
}

// Here the box is 320 x 240 at the aspect passed in, 4/3. Corners and side handles scale from dx
// alone, and the top stays at 0 even for the top corners. A Right drag of -250 would leave 70
// wide, and the 120-wide floor gives 120 x 90. Top drags the whole box by dy without resizing it,
// while Bottom does nothing at all.
void TestOverlayHandle::imageResize_data()
{
    QTest::addColumn<OverlayHandle>("handle");
    QTest::addColumn<QPointF>("delta");
    QTest::addColumn<QRectF>("expected");

    // A 320 x 240 box of a 4:3 picture.
    QTest::newRow("right 250 left stops at 120 wide") << OverlayHandle::Right << QPointF(-250, 0)
                                                      << QRectF(0, 0, 120, 90);
    QTest::newRow("top-right grows by dx, top stays") << OverlayHandle::TopRight << QPointF(40, -30)
                                                      << QRectF(0, 0, 360, 270);
    QTest::newRow("bottom-right") << OverlayHandle::BottomRight << QPointF(-20, 50) << QRectF(0, 0, 300, 225);
    QTest::newRow("left 50 right") << OverlayHandle::Left << QPointF(50, 0) << QRectF(50, 0, 270, 202.5);
    QTest::newRow("top-left ignores dy") << OverlayHandle::TopLeft << QPointF(-30, 60) << QRectF(-30, 0, 350, 262.5);
    QTest::newRow("bottom-left") << OverlayHandle::BottomLeft << QPointF(20, 0) << QRectF(20, 0, 300, 225);
    QTest::newRow("top 15 down moves the box") << OverlayHandle::Top << QPointF(40, 15) << QRectF(0, 15, 320, 240);
    QTest::newRow("bottom changes nothing") << OverlayHandle::Bottom << QPointF(40, 50) << QRectF(0, 0, 320, 240);
}

void TestOverlayHandle::imageResize()
{
    QFETCH(OverlayHandle, handle);
    QFETCH(QPointF, delta);
    QFETCH(QRectF, expected);
    const QRectF box = overlaygeometry::resizeImageBox(QRectF(0, 0, 320, 240), handle, delta, 4.0 / 3.0);
    QVERIFY2(fuzzyRect(box, expected), qPrintable(show(box) + " vs " + show(expected)));
}

// clampToScene takes the item position that was asked for and moves it so that the box, offset
// within its item, stays in the scene. For the default box, x must lie in [0, 640 - 320] and y in
// [0, 360 - 180 - 36 = 144]. For the moved box the limits shift by its offset, so the lowest
// position is (-20, -10).
void TestOverlayHandle::clampToScene_data()
{
    QTest::addColumn<QRectF>("box");
    QTest::addColumn<QPointF>("asked");
    QTest::addColumn<QPointF>("expected");

    // Scene 640 x 360; 36 below the box (gap 6 and a bar of 30).
    const QRectF box(0, 0, 320, 180);
    QTest::newRow("inside stays") << box << QPointF(100, 50) << QPointF(100, 50);
    QTest::newRow("past the left edge") << box << QPointF(-50, 50) << QPointF(0, 50);
    QTest::newRow("past the right edge") << box << QPointF(400, 50) << QPointF(320, 50);
    QTest::newRow("past the top edge") << box << QPointF(100, -5) << QPointF(100, 0);
    QTest::newRow("bar past the bottom edge") << box << QPointF(100, 200) << QPointF(100, 144);
    QTest::newRow("corner") << box << QPointF(-10, 999) << QPointF(0, 144);
    QTest::newRow("box moved inside its item") << QRectF(20, 10, 320, 180) << QPointF(-50, -50) << QPointF(-20, -10);
    // When the box plus its bar cannot fit along an axis, that axis is left unchanged. At an exact
    // fit the range shrinks to a single value and the position is pinned to it. The 600-wide box
    // still clamps x to 640 - 600 = 40. The 576-wide box allows x up to 64, so 50 stays.
    QTest::newRow("too wide: x left alone, y clamped") << QRectF(0, 0, 700, 100) << QPointF(-50, 300)
                                                       << QPointF(-50, 224);
    QTest::newRow("exactly as wide: x pinned to the left edge") << QRectF(0, 0, 640, 100) << QPointF(-50, 300)
                                                                << QPointF(0, 224);
    QTest::newRow("too high with its bar: y left alone") << QRectF(0, 0, 600, 337.5) << QPointF(50, -20)
                                                         << QPointF(40, -20);
    QTest::newRow("exactly as high with its bar: y pinned to the top") << QRectF(0, 0, 576, 324)
                                                                       << QPointF(50, -20) << QPointF(50, 0);
}

void TestOverlayHandle::clampToScene()
{
    QFETCH(QRectF, box);
    QFETCH(QPointF, asked);
    QFETCH(QPointF, expected);
    QCOMPARE(overlaygeometry::clampToScene(asked, box, QRectF(0, 0, 640, 360), 36), expected);
}

// Video heights always use 9/16 of the width, whatever the aspect, and image heights use width /
// aspect. Both are truncated toward zero, so 100 gives 56.25 and then 56. A result of 0 or less is
// refused: width 1 gives 0.5625, so both are refused. Width 3 at 4:1 gives a video height of 1 but
// an image height of 0.75, so only the image box is refused.
void TestOverlayHandle::editorWidths_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<double>("aspect");
    QTest::addColumn<int>("videoHeight"); // -1: refused
    QTest::addColumn<int>("imageHeight"); // -1: refused

    QTest::newRow("320") << 320 << 16.0 / 9.0 << 180 << 180;
    QTest::newRow("100 truncates") << 100 << 16.0 / 9.0 << 56 << 56;
    QTest::newRow("400 at 4:3") << 400 << 4.0 / 3.0 << 225 << 300;
    QTest::newRow("320 at 4:1") << 320 << 4.0 << 180 << 80;
    QTest::newRow("2 is the narrowest video box") << 2 << 16.0 / 9.0 << 1 << 1;
    QTest::newRow("1 would be empty") << 1 << 16.0 / 9.0 << -1 << -1;
    QTest::newRow("3 at 4:1 would be empty") << 3 << 4.0 << 1 << -1;
    QTest::newRow("0") << 0 << 16.0 / 9.0 << -1 << -1;
    QTest::newRow("negative") << -5 << 16.0 / 9.0 << -1 << -1;
}

void TestOverlayHandle::editorWidths()
{
    QFETCH(int, width);
    QFETCH(double, aspect);
    QFETCH(int, videoHeight);
    QFETCH(int, imageHeight);
    QCOMPARE(overlaygeometry::videoHeightForWidth(width).value_or(-1), videoHeight);
    QCOMPARE(overlaygeometry::imageHeightForWidth(width, aspect).value_or(-1), imageHeight);
}

// The test runner comes from the included support header, and the moc output is included below
// because the test class with Q_OBJECT lives in this .cpp file.
QUORB_TEST_MAIN(TestOverlayHandle)
#include "tst_overlayhandle.moc"
