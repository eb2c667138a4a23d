// The application's theme as it is installed at start: the standard icons
// a file dialog shows are made once and shared by every dialog after, and
// look as the style's own.
#include "support/testsupport.h"
#include "ui/common/uitheme.h"

#include <QFileDialog>
#include <QStyle>
#include <QStyleFactory>
#include <QToolButton>
#include <QtTest>

#include <memory>

class TestUiTheme : public QObject {
    Q_OBJECT
private slots:
    void fileDialogIconsAreMadeOnce();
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

QUORB_TEST_MAIN(TestUiTheme)
#include "tst_uitheme.moc"
