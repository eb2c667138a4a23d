// The arrangement rows' path field: a path that does not fit is drawn
// elided in the middle with the whole path as tool tip, and the field keeps
// the whole path as its text.

#include "schedule/elidedpathedit.h"

#include "support/testsupport.h"

#include <QtTest>

class TestElidedPathEdit : public QObject {
    Q_OBJECT
private slots:
    void longPathsElideInTheMiddle_data();
    void longPathsElideInTheMiddle();
    void widenedFieldShowsThePathWhole();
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

QUORB_TEST_MAIN(TestElidedPathEdit)
#include "tst_elidedpathedit.moc"
