// The application's theme as it is installed at start: the standard icons
// a file dialog shows are made once and shared by every dialog after, and
// look as the style's own; a read-only field shows no clear button.
#include "support/testsupport.h"
#include "ui/common/uitheme.h"

#include <QFileDialog>
#include <QLineEdit>
#include <QStyle>
#include <QStyleFactory>
#include <QToolButton>
#include <QtTest>

#include <memory>

class TestUiTheme : public QObject {
    Q_OBJECT
private slots:
    void fileDialogIconsAreMadeOnce();
    void readOnlyFieldHasNoClearButton_data();
    void readOnlyFieldHasNoClearButton();
};

void TestUiTheme::fileDialogIconsAreMadeOnce()
{
    const std::unique_ptr<QStyle> plain(QStyleFactory::create(QApplication::style()->name()));
    QVERIFY(plain);
    uitheme::installApplicationTheme(*qApp);

    const struct {
        const char* button;
        QStyle::StandardPixmap icon;
    } buttons[] = {{"backButton", QStyle::SP_ArrowBack},
                   {"forwardButton", QStyle::SP_ArrowForward},
                   {"toParentButton", QStyle::SP_FileDialogToParent},
                   {"newFolderButton", QStyle::SP_FileDialogNewFolder},
                   {"listModeButton", QStyle::SP_FileDialogListView},
                   {"detailModeButton", QStyle::SP_FileDialogDetailedView}};
    QFileDialog first;
    QFileDialog second;
    for (const auto& [name, icon] : buttons) {
        const QIcon a = first.findChild<QToolButton*>(QLatin1String(name))->icon();
        const QIcon b = second.findChild<QToolButton*>(QLatin1String(name))->icon();
        QVERIFY2(!a.isNull(), name);
        // The same icon, not the same pictures read again.
        QVERIFY2(a.cacheKey() == b.cacheKey(), name);
        QVERIFY2(a.pixmap(16).toImage() == plain->standardIcon(icon).pixmap(16).toImage(), name);
    }
    // Other icons are the style's own, asked each time.
    QVERIFY(!QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning).isNull());
}

void TestUiTheme::readOnlyFieldHasNoClearButton_data()
{
    // What is done to a field, in order: "clear" asks for the clear button,
    // "ro" and "rw" make it read-only and editable, "show" shows it.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<bool>("clearButton");
    QTest::newRow("editable") << QStringList{"clear", "show"} << true;
    QTest::newRow("read-only once shown") << QStringList{"clear", "show", "ro"} << false;
    QTest::newRow("read-only before shown") << QStringList{"clear", "ro", "show"} << false;
    QTest::newRow("clear button asked for once read-only, before shown") << QStringList{"ro", "clear", "show"} << false;
    QTest::newRow("editable again") << QStringList{"clear", "ro", "show", "rw"} << true;
    QTest::newRow("editable again, read-only before shown") << QStringList{"ro", "clear", "show", "rw"} << true;
    QTest::newRow("read-only, no clear button asked for, editable again")
        << QStringList{"ro", "show", "rw"} << false;
}

void TestUiTheme::readOnlyFieldHasNoClearButton()
{
    QFETCH(QStringList, steps);
    QFETCH(bool, clearButton);
    uitheme::installApplicationTheme(*qApp);

    QWidget window;
    auto* field = new QLineEdit("/srv/recordings/show.mp4", &window);
    for (const QString& step : steps) {
        if (step == "clear") {
            field->setClearButtonEnabled(true);
        } else if (step == "ro" || step == "rw") {
            field->setReadOnly(step == "ro");
        } else if (step == "show") {
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
        }
    }
    QCOMPARE(field->isClearButtonEnabled(), clearButton);
    // The button itself: Qt keeps it as an action of the field while it is on.
    QCOMPARE(field->findChild<QAction*>("_q_qlineeditclearaction") != nullptr, clearButton);
}

QUORB_TEST_MAIN(TestUiTheme)
#include "tst_uitheme.moc"
