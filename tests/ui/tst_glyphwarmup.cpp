// The glyph warm-up draws ahead, on the GUI thread, what the first switch to
// Chinese would draw in one turn: it must give the event loop its turns
// while it works, end on its own, and not start at all when there is
// nothing to draw.

#include "ui/glyphwarmup.h"

#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QtTest>

#include <memory>

namespace {

// A window with a few fonts, as the main window has.
std::unique_ptr<QWidget> windowWithFonts()
{
    auto root = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(root.get());
    for (const int pixels : {11, 13, 16, 20}) {
        auto* label = new QLabel(QStringLiteral("label"), root.get());
        QFont font = label->font();
        font.setPixelSize(pixels);
        font.setBold(pixels == 16);
        label->setFont(font);
        layout->addWidget(label);
    }
    layout->addWidget(new QPushButton(QStringLiteral("button"), root.get()));
    return root;
}

// Every CJK unified ideograph of the first blocks: far more than one slice
// can rasterise.
QStringList manyChineseTexts()
{
    QStringList texts;
    QString text;
    for (char32_t c = 0x4E00; c < 0x6000; ++c) {
        text.append(QString::fromUcs4(&c, 1));
        if (text.size() == 40) {
            texts.append(text);
            text.clear();
        }
    }
    return texts;
}

} // namespace

class TestGlyphWarmup : public QObject {
    Q_OBJECT

private slots:
    void givesTheEventLoopItsTurnsAndEnds()
    {
        const std::unique_ptr<QWidget> root = windowWithFonts();
        GlyphWarmup warmup;
        warmup.start(root.get(), manyChineseTexts());
        QVERIFY(!warmup.finished());

        // Queued after the warm-up's first slice: it runs while the
        // warm-up still has work left, not after all of it.
        bool ranDuringWarmup = false;
        QTimer::singleShot(0, &warmup, [&] { ranDuringWarmup = !warmup.finished(); });
        QTRY_VERIFY_WITH_TIMEOUT(warmup.finished(), 60000);
        QVERIFY(ranDuringWarmup);
    }

    void nothingToDraw_data()
    {
        QTest::addColumn<bool>("withWindow");
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("plain ASCII texts") << true << QStringList{QStringLiteral("Output Settings"), QStringLiteral("Start")};
        QTest::newRow("no texts") << true << QStringList{};
        QTest::newRow("no window") << false << QStringList{QStringLiteral("输出设置")};
    }

    void nothingToDraw()
    {
        QFETCH(bool, withWindow);
        QFETCH(QStringList, texts);
        const std::unique_ptr<QWidget> root = windowWithFonts();
        GlyphWarmup warmup;
        warmup.start(withWindow ? root.get() : nullptr, texts);
        QVERIFY(warmup.finished());
    }

    void startingOverAfterTheWindowIsGone()
    {
        // The fonts are copied at the start: the widgets may go away while
        // the slices run.
        auto root = windowWithFonts();
        GlyphWarmup warmup;
        warmup.start(root.get(), manyChineseTexts().mid(0, 4));
        root.reset();
        QTRY_VERIFY_WITH_TIMEOUT(warmup.finished(), 60000);
    }

    void destroyedWhileTheFontThreadDraws()
    {
        const std::unique_ptr<QWidget> root = windowWithFonts();
        {
            GlyphWarmup warmup;
            warmup.start(root.get(), manyChineseTexts());
        }
        // The thread's end must not reach the warm-up that is gone.
        QTest::qWait(50);
    }
};

QTEST_MAIN(TestGlyphWarmup)
#include "tst_glyphwarmup.moc"
