// The path fields: a path that does not fit is drawn elided in the middle
// (with the whole path as tool tip in the arrangement rows), and the field
// keeps the whole path as its text.

#include "ui/common/elidedpathedit.h"

#include "support/testsupport.h"

#include <QStyleOptionFrame>
#include <QToolButton>
#include <QtTest>

class TestElidedPathEdit : public QObject {
    Q_OBJECT
private slots:
    void longPathsElideInTheMiddle_data();
    void longPathsElideInTheMiddle();
    void widenedFieldShowsThePathWhole();
    void editablePathLeavesRoomForTheClearButton();
};

void TestElidedPathEdit::longPathsElideInTheMiddle_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("elided");

    const QString longPath = QStringLiteral("/srv/media/broadcasts/2026/spring/evening-news/segments/"
                                            "opening-titles-final-cut.mp4");
    QTest::newRow("short path fits") << QStringLiteral("/a/b.mp4") << 300 << false;
    QTest::newRow("long path in a narrow field") << longPath << 160 << true;
    QTest::newRow("long path in a wide field") << longPath << 1200 << false;
    QTest::newRow("Chinese folder names") << QStringLiteral("/素材/晚间新闻/二〇二六年春季/片头/片头最终版本.mp4") << 140
                                          << true;
    QTest::newRow("empty field") << QString() << 160 << false;
}

void TestElidedPathEdit::longPathsElideInTheMiddle()
{
    QFETCH(QString, path);
    QFETCH(int, width);
    QFETCH(bool, elided);

    ElidedPathEdit edit;
    edit.resize(width, edit.sizeHint().height());
    edit.setText(path);
    edit.show();
    QVERIFY(QTest::qWaitForWindowExposed(&edit));

    QVERIFY(edit.property("elidesText").toBool());
    QVERIFY(edit.isReadOnly());
    QCOMPARE(edit.text(), path);
    const QString shown = edit.shownText();
    QCOMPARE(shown != path, elided);
    QCOMPARE(edit.toolTip(), elided ? path : QString());
    if (!elided)
        return;
    // Both ends stay readable: where the path starts and the file's name.
    const int ellipsis = shown.indexOf(QChar(0x2026));
    QVERIFY2(ellipsis > 0 && ellipsis < shown.size() - 1, qPrintable(shown));
    QVERIFY(path.startsWith(shown.left(ellipsis)));
    QVERIFY(path.endsWith(shown.mid(ellipsis + 1)));
    QVERIFY(edit.fontMetrics().horizontalAdvance(shown) < width);
}

void TestElidedPathEdit::widenedFieldShowsThePathWhole()
{
    const QString path = QStringLiteral("/srv/media/broadcasts/2026/spring/evening-news/opening-titles.mp4");
    ElidedPathEdit edit;
    edit.resize(120, edit.sizeHint().height());
    edit.setText(path);
    edit.show();
    QVERIFY(QTest::qWaitForWindowExposed(&edit));
    QCOMPARE(edit.toolTip(), path);

    edit.resize(1600, edit.height());
    QCOMPARE(edit.shownText(), path);
    QVERIFY(edit.toolTip().isEmpty());

    // A shorter path in the narrow field again needs no tool tip.
    edit.resize(120, edit.height());
    QCOMPARE(edit.toolTip(), path);
    edit.setText(QStringLiteral("/a.mp4"));
    QVERIFY(edit.toolTip().isEmpty());
}

// The output file's field: typed into, with a clear button, and a tool tip
// its owner keeps.
void TestElidedPathEdit::editablePathLeavesRoomForTheClearButton()
{
    const QString path = QStringLiteral("/home/operator/Videos/Orvane/quOrbel Pro/evening-news/output.mp4");
    ElidedPathEdit edit(ElidedPathEdit::Use::EditablePath, nullptr);
    edit.setClearButtonEnabled(true);
    edit.setToolTip(QStringLiteral("owner's tip"));
    edit.resize(200, edit.sizeHint().height());
    edit.setText(path);
    edit.show();
    QVERIFY(QTest::qWaitForWindowExposed(&edit));

    QVERIFY(!edit.isReadOnly());
    QCOMPARE(edit.toolTip(), QStringLiteral("owner's tip"));
    const QString shown = edit.shownText();
    QVERIFY2(shown != path && shown.endsWith(QStringLiteral("output.mp4")), qPrintable(shown));

    const QToolButton* clear = edit.findChild<QToolButton*>();
    QVERIFY(clear && clear->isVisible());
    // The elided text ends before the clear button starts.
    QStyleOptionFrame panel;
    panel.initFrom(&edit);
    const int textLeft = edit.style()->subElementRect(QStyle::SE_LineEditContents, &panel, &edit).left();
    QVERIFY2(textLeft + edit.fontMetrics().horizontalAdvance(shown) < clear->x(),
             qPrintable(QStringLiteral("text to %1, button at %2")
                            .arg(textLeft + edit.fontMetrics().horizontalAdvance(shown))
                            .arg(clear->x())));
}

QUORB_TEST_MAIN(TestElidedPathEdit)
#include "tst_elidedpathedit.moc"
