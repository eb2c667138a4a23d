// Pictures fitted for the screen: the size and place of the picture on its
// canvas, black borders, the colours in both byte orders, padded rows, and
// what is refused.
#include "support/testpictures.h"
#include "support/testsupport.h"
#include "engine/picturefit.h"

#include <QtTest>

using picturefit::PixelOrder;

namespace {

// The test picture of four coloured quadrants in the given byte order, each
// row padded with `padding` bytes.
QByteArray quarters(QSize size, PixelOrder order, int padding, qsizetype* bytesPerLine)
{
    *bytesPerLine = qsizetype(size.width()) * 4 + padding;
    // The row stride is the packed width plus the padding, so a 640-wide picture with 8 bytes of
    // padding gets 640*4+8 = 2568 bytes per line; the same stride is passed on to picturefit.
    return testsupport::rowsWithPadding(
        testsupport::quadrants(size, order == PixelOrder::Rgba ? QImage::Format_RGBA8888 : QImage::Format_ARGB32),
        padding);
}

} // namespace

// Checks each picturefit entry point on a four-colour test picture: the letterboxed canvas, the
// aspect-keeping scale, the plain stretch, the refused inputs, and reuse of a canvas that is
// passed back.
class TestPictureFit : public QObject {
    Q_OBJECT

private slots:
    void fittedPlacesThePictureOnBlack_data();
    void fittedPlacesThePictureOnBlack();
    void scaledToFitHasNoBorder();
    void stretchedFillsTheTarget();
    void refusesWhatItCannotRead();
    void drawsIntoACanvasNobodyElseHolds_data();
    void drawsIntoACanvasNobodyElseHolds();
};

// The expected rectangle is the source scaled by the smaller of the two ratios and centred. For
// 1920x1080 into 400x180 the ratios are 0.208 and 0.167, giving 320x180 at x = (400-320)/2 = 40.
// For 333x101 into 97x61 the width limits, giving 97x29 at y = (61-29)/2 = 16.
void TestPictureFit::fittedPlacesThePictureOnBlack_data()
{
    QTest::addColumn<QSize>("source");
    QTest::addColumn<int>("order");
    QTest::addColumn<int>("padding");
    QTest::addColumn<QSize>("canvas");
    QTest::addColumn<QRect>("picture"); // where the picture lies on the canvas

    // The orders are kept as ints in the table and turned back with PixelOrder(order) in the test.
    const int rgba = int(PixelOrder::Rgba), bgra = int(PixelOrder::Bgra);
    QTest::newRow("1080p into a wider canvas") << QSize(1920, 1080) << rgba << 0 << QSize(400, 180)
                                                << QRect(40, 0, 320, 180);
    QTest::newRow("1080p into a taller canvas") << QSize(1920, 1080) << rgba << 12 << QSize(320, 240)
                                                 << QRect(0, 30, 320, 180);
    QTest::newRow("same size") << QSize(64, 36) << rgba << 0 << QSize(64, 36) << QRect(0, 0, 64, 36);
    QTest::newRow("scaled up") << QSize(16, 10) << bgra << 4 << QSize(160, 100) << QRect(0, 0, 160, 100);
    QTest::newRow("screen order") << QSize(640, 360) << bgra << 0 << QSize(320, 180) << QRect(0, 0, 320, 180);
    QTest::newRow("odd sizes") << QSize(333, 101) << rgba << 3 << QSize(97, 61) << QRect(0, 16, 97, 29);
}

// Each side is probed just outside the picture only where the canvas leaves a border there.
// QRect::right() is left+width-1, so for (40,0,320,180) the border starts at x = 360.
void TestPictureFit::fittedPlacesThePictureOnBlack()
{
    QFETCH(QSize, source);
    QFETCH(int, order);
    QFETCH(int, padding);
    QFETCH(QSize, canvas);
    QFETCH(QRect, picture);
    qsizetype bytesPerLine = 0;
    const QByteArray bytes = quarters(source, PixelOrder(order), padding, &bytesPerLine);

    const QImage out = picturefit::fitted(reinterpret_cast<const uchar*>(bytes.constData()), source, bytesPerLine,
                                          PixelOrder(order), canvas);
    QCOMPARE(out.size(), canvas);
    QCOMPARE(out.format(), QImage::Format_RGB32);
    // The borders are black, the picture's corners keep their colours.
    if (picture.left() > 0)
        QCOMPARE(out.pixelColor(picture.left() - 1, picture.center().y()), QColor(Qt::black));
    if (picture.right() < canvas.width() - 1)
        QCOMPARE(out.pixelColor(picture.right() + 1, picture.center().y()), QColor(Qt::black));
    if (picture.top() > 0)
        QCOMPARE(out.pixelColor(picture.center().x(), picture.top() - 1), QColor(Qt::black));
    if (picture.bottom() < canvas.height() - 1)
        QCOMPARE(out.pixelColor(picture.center().x(), picture.bottom() + 1), QColor(Qt::black));
    // The corners must keep their quadrant colours in either byte order: reading red and blue the
    // wrong way round would turn the red corner blue.
    QCOMPARE(out.pixelColor(picture.topLeft()), QColor(Qt::red));
    QCOMPARE(out.pixelColor(picture.topRight()), QColor(Qt::green));
    QCOMPARE(out.pixelColor(picture.bottomLeft()), QColor(Qt::blue));
    QCOMPARE(out.pixelColor(picture.bottomRight()), QColor(Qt::white));
}

// No canvas is added: 1920x1080 into 800x800 scales by 800/1920, giving 800x450 rather than
// 800x800.
void TestPictureFit::scaledToFitHasNoBorder()
{
    qsizetype bytesPerLine = 0;
    const QByteArray bytes = quarters(QSize(1920, 1080), PixelOrder::Rgba, 0, &bytesPerLine);
    const auto* pixels = reinterpret_cast<const uchar*>(bytes.constData());
    const QImage out = picturefit::scaledToFit(pixels, QSize(1920, 1080), bytesPerLine, PixelOrder::Rgba, QSize(800, 800));
    QCOMPARE(out.size(), QSize(800, 450));
    QCOMPARE(out.pixelColor(0, 0), QColor(Qt::red));
    QCOMPARE(out.pixelColor(799, 449), QColor(Qt::white));
    // A line of a picture still gets a row.
    QCOMPARE(picturefit::scaledToFit(pixels, QSize(1920, 1080), bytesPerLine, PixelOrder::Rgba, QSize(100, 1)).size(),
             QSize(1, 1));
    // 1920x2 scaled by 100/1920 would be 0.1 rows high and still yields one row. Only two rows of
    // the 1080-row buffer are read, with its 7680-byte stride.
    QCOMPARE(picturefit::scaledToFit(pixels, QSize(1920, 2), bytesPerLine, PixelOrder::Rgba, QSize(100, 100)).size(),
             QSize(100, 1));
}

// The aspect ratio is dropped: 640x360 becomes 100x300, and every corner still carries its
// quadrant's colour through the BGRA order and the 8-byte padding.
void TestPictureFit::stretchedFillsTheTarget()
{
    qsizetype bytesPerLine = 0;
    const QByteArray bytes = quarters(QSize(640, 360), PixelOrder::Bgra, 8, &bytesPerLine);
    const QImage out = picturefit::stretched(reinterpret_cast<const uchar*>(bytes.constData()), QSize(640, 360),
                                             bytesPerLine, PixelOrder::Bgra, QSize(100, 300));
    QCOMPARE(out.size(), QSize(100, 300));
    QCOMPARE(out.pixelColor(0, 0), QColor(Qt::red));
    QCOMPARE(out.pixelColor(99, 0), QColor(Qt::green));
    QCOMPARE(out.pixelColor(0, 299), QColor(Qt::blue));
    QCOMPARE(out.pixelColor(99, 299), QColor(Qt::white));
}

// Each call gets a null image back: null pixels, a stride of 255 below the 64*4 = 256 a row needs,
// a zero-width source, a zero-width canvas, and a negative target height.
void TestPictureFit::refusesWhatItCannotRead()
{
    const QByteArray bytes(64 * 4 * 64, '\0');
    const auto* pixels = reinterpret_cast<const uchar*>(bytes.constData());
    QVERIFY(picturefit::fitted(nullptr, QSize(64, 64), 256, PixelOrder::Rgba, QSize(10, 10)).isNull());
    QVERIFY(picturefit::fitted(pixels, QSize(64, 64), 255, PixelOrder::Rgba, QSize(10, 10)).isNull());
    QVERIFY(picturefit::fitted(pixels, QSize(0, 64), 256, PixelOrder::Rgba, QSize(10, 10)).isNull());
    QVERIFY(picturefit::fitted(pixels, QSize(64, 64), 256, PixelOrder::Rgba, QSize(0, 10)).isNull());
    QVERIFY(picturefit::scaledToFit(pixels, QSize(64, 64), 256, PixelOrder::Rgba, QSize(10, -1)).isNull());
}

// Only the first row passes a canvas of the asked size and format that is held nowhere else, so
// only there may the output share its bits.
void TestPictureFit::drawsIntoACanvasNobodyElseHolds_data()
{
    QTest::addColumn<QSize>("canvasSize");
    QTest::addColumn<int>("format");
    QTest::addColumn<bool>("heldElsewhere");
    QTest::addColumn<bool>("reused");
    QTest::newRow("free, of the size") << QSize(400, 180) << int(QImage::Format_RGB32) << false << true;
    QTest::newRow("held elsewhere") << QSize(400, 180) << int(QImage::Format_RGB32) << true << false;
    QTest::newRow("of another size") << QSize(320, 180) << int(QImage::Format_RGB32) << false << false;
    QTest::newRow("of another format") << QSize(400, 180) << int(QImage::Format_ARGB32) << false << false;
}

// A canvas passed back is drawn into only when it fits and nobody else
// holds it; what it showed before is gone, borders included, and a canvas
// someone else holds keeps what it shows.
void TestPictureFit::drawsIntoACanvasNobodyElseHolds()
{
    QFETCH(QSize, canvasSize);
    QFETCH(int, format);
    QFETCH(bool, heldElsewhere);
    QFETCH(bool, reused);
    qsizetype bytesPerLine = 0;
    const QByteArray bytes = quarters(QSize(1920, 1080), PixelOrder::Rgba, 0, &bytesPerLine);

    QImage before(canvasSize, QImage::Format(format));
    before.fill(Qt::magenta);
    // Copying the QImage shares its data, so the passed canvas is no longer held by the call
    // alone.
    const QImage elsewhere = heldElsewhere ? before : QImage();
    // The bits pointer is taken before the canvas is moved in, to tell afterwards whether the same
    // buffer came back.
    const uchar* beforeBits = before.constBits();
    const QImage out = picturefit::fitted(reinterpret_cast<const uchar*>(bytes.constData()), QSize(1920, 1080),
                                          bytesPerLine, PixelOrder::Rgba, QSize(400, 180), std::move(before));
    QCOMPARE(out.constBits() == beforeBits, reused);
    QCOMPARE(out.size(), QSize(400, 180));
    QCOMPARE(out.format(), QImage::Format_RGB32);
    // Both canvas corners lie in the 40-pixel side borders, so black there shows the earlier
    // magenta was painted over.
    QCOMPARE(out.pixelColor(0, 0), QColor(Qt::black));
    QCOMPARE(out.pixelColor(399, 179), QColor(Qt::black));
    // The picture begins at x = 40 and ends at x = 359, the edges of the 320-wide area centred in
    // 400.
    QCOMPARE(out.pixelColor(40, 0), QColor(Qt::red));
    QCOMPARE(out.pixelColor(359, 179), QColor(Qt::white));
    // The copy held elsewhere must still show magenta in its middle, so drawing did not write into
    // shared pixels.
    if (heldElsewhere)
        QCOMPARE(elsewhere.pixelColor(200, 90), QColor(Qt::magenta));
}

QUORB_TEST_MAIN(TestPictureFit)
#include "tst_picturefit.moc"
