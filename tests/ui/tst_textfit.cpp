// Texts that were cut, measured against the room their widgets give them:
// the output panel's row labels, its file path and stream address fields,
// the audio mixer's labels, and the About dialog's busy buttons and a long
// message. The main window is measured at the sizes operators run it at,
// from fresh settings, in both languages.

#include "support/aboutdialogtestaccess.h"
#include "support/fakeupdateserver.h"
#include "support/mainwindowtestaccess.h"
#include "support/outputsettingswidgettestaccess.h"
#include "support/testsupport.h"

#include "app/updateclient.h"
#include "base/settingsstore.h"
#include "ui/aboutdialog.h"
#include "ui/mainwindow.h"
#include "ui/outputsettingswidget.h"
#include "ui/volumectrlwidget.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QStyle>
#include <QStyleOption>
#include <QTextLayout>
#include <QToolButton>
#include <QtMath>
#include <QtTest>

#include <memory>

namespace {

// Empty when `text` in `font` fits `room`; otherwise what is cut, in words.
QString cutText(const QString& what, const QString& text, const QFont& font, const QRect& room)
{
    // Laid out as Qt draws it: a Chinese text takes its glyphs, and the
    // height of its line, from the fallback font.
    QTextLayout layout(text, font);
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();
    const QSize need(qCeil(line.naturalTextWidth()), std::max(QFontMetrics(font).height(), qCeil(line.height())));
    if (need.width() <= room.width() && need.height() <= room.height())
        return {};
    return QStringLiteral("%1 \"%2\" needs %3x%4 px, has %5x%6")
        .arg(what, text)
        .arg(need.width())
        .arg(need.height())
        .arg(room.width())
        .arg(room.height());
}

QString labelCut(const QString& what, const QLabel* label)
{
    return cutText(what, label->text(), label->font(), label->contentsRect());
}

QString buttonCut(const QString& what, const QPushButton* button)
{
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    const QRect room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    QString text = button->text();
    text.remove(QLatin1Char('&'));
    return cutText(what, text, button->font(), room);
}

// Where a line edit draws its text or placeholder: the style's contents,
// less the text margins, the room kept for the clear button and the edit's
// own 2 px on either side. The line is centred in that height and clipped
// to it.
QRect lineEditTextRoom(const QLineEdit* edit)
{
    QStyleOptionFrame option;
    option.initFrom(edit);
    option.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit) : 0;
    QRect room = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
    room = room.marginsRemoved(edit->textMargins());
    for (const QToolButton* side : edit->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly))
        room.setRight(std::min(room.right(), side->geometry().left() - 1));
    return room.adjusted(2, 0, -2, 0);
}

QString placeholderCut(const QString& what, const QLineEdit* edit)
{
    return cutText(what, edit->placeholderText(), edit->font(), lineEditTextRoom(edit));
}

// A line edit whose text may be longer than the field scrolls sideways:
// only the height of its line must fit.
QString lineHeightCut(const QString& what, const QLineEdit* edit)
{
    return cutText(what, QString(), edit->font(), lineEditTextRoom(edit));
}

void settle()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QTest::qWait(20);
    }
}

// What of the About dialog is cut while it checks, while it downloads, and
// once a download failed with a message that wraps to four lines.
QStringList aboutDialogCuts(AboutDialog& dialog, bool chinese)
{
    AboutDialogTestAccess access(dialog);
    auto* check = dialog.findChild<QPushButton*>("checkUpdatesButton");
    auto* updateNow = dialog.findChild<QPushButton*>("updateNowButton");
    auto* message = dialog.findChild<QLabel*>("updateErrorLabel");
    auto* buttons = dialog.findChild<QDialogButtonBox*>();
    if (!check || !updateNow || !message || !buttons || buttons->buttons().size() != 1)
        return {"the dialog's controls are missing"};
    auto* close = qobject_cast<QPushButton*>(buttons->buttons().first());

    QStringList cuts;
    access.showChecking();
    settle();
    cuts << buttonCut("check button, checking", check);

    access.showDownloading(QStringLiteral("9.9.9"));
    settle();
    if (!updateNow->isVisible())
        cuts << "the update button is hidden while downloading";
    cuts << buttonCut("check button, downloading", check) << buttonCut("update button, downloading", updateNow);

    // One sentence the label wraps into four lines or more, as the
    // download's failures read.
    const QString fourLines =
        chinese ? QStringLiteral("无法下载安装程序：在整个文件到达之前，服务器 updates.example.com 关闭了连接（已收到 "
                                 "12.4 MB，共 48.0 MB）。请检查网络连接或代理设置，然后再试一次。如果问题仍然存在，"
                                 "请稍后再试或联系技术支持。")
                : QStringLiteral("The installer could not be downloaded: the server updates.example.com closed the "
                                 "connection before the whole file arrived (12.4 MB of 48.0 MB). Check the network "
                                 "connection or the proxy settings and try again.");
    access.showFailure(fourLines);
    settle();
    if (!message->isVisible())
        cuts << "the message is hidden";
    const QRect room = message->contentsRect();
    const int needed = message->heightForWidth(message->width());
    if (room.height() < needed)
        cuts << QStringLiteral("message needs %1 px of height, has %2").arg(needed).arg(room.height());
    cuts << buttonCut("check button, after the failure", check) << buttonCut("close button", close);
    // The close button lies whole inside the dialog.
    const QRect closeRect(close->mapTo(&dialog, QPoint(0, 0)), close->size());
    if (!dialog.rect().contains(closeRect))
        cuts << QStringLiteral("close button reaches outside the dialog");
    cuts.removeAll(QString());
    return cuts;
}

} // namespace

class TestTextFit : public QObject {
    Q_OBJECT
private slots:
    void init();
    void mainWindowTextsFit_data();
    void mainWindowTextsFit();
    void aboutDialogFitsItsTexts_data();
    void aboutDialogFitsItsTexts();
};

void TestTextFit::init()
{
    // Every case starts as on a first start: nothing stored but the language.
    QSettings(settingsstore::kOrganisation, settingsstore::kApplication).clear();
}

void TestTextFit::mainWindowTextsFit_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QSize>("size");
    QTest::newRow("English, 1600x920") << "en" << QSize(1600, 920);
    QTest::newRow("English, 1920x1080") << "en" << QSize(1920, 1080);
    QTest::newRow("Chinese, 1600x920") << "zh" << QSize(1600, 920);
    QTest::newRow("Chinese, 1920x1080") << "zh" << QSize(1920, 1080);
}

void TestTextFit::mainWindowTextsFit()
{
    QFETCH(QString, language);
    QFETCH(QSize, size);
    testsupport::storeUiLanguage(language);
    MainWindow window;
    // Out of the maximised state it opens in, at the operator's size.
    window.showNormal();
    window.resize(size);
    settle();
    QCOMPARE(window.size(), size);

    MainWindowTestAccess a(window);
    OutputSettingsWidgetTestAccess out(*a.outputSettings());
    QStringList cuts;
    cuts << labelCut("resolution label", out.resolutionLabel()) << labelCut("gain label", out.gainLabel())
         << labelCut("gain value", out.gainValue()) << labelCut("encoding label", out.encodingLabel())
         << buttonCut("browse button", out.browse()) << buttonCut("start button", out.startStop())
         << lineHeightCut("file path", out.filePath());
    for (int i = 0; i < a.outputSettings()->streamDestinationCount(); ++i) {
        const QString n = QString::number(i + 1);
        cuts << placeholderCut("stream address " + n, out.url(i)) << labelCut("stream status " + n, out.status(i));
    }
    for (QLabel* label : a.volumeCtrl()->findChildren<QLabel*>())
        cuts << labelCut("mixer label", label);
    cuts.removeAll(QString());
    QVERIFY2(cuts.isEmpty(), qPrintable(cuts.join('\n')));
}

void TestTextFit::aboutDialogFitsItsTexts_data()
{
    QTest::addColumn<bool>("chinese");
    QTest::newRow("English") << false;
    QTest::newRow("Chinese") << true;
}

void TestTextFit::aboutDialogFitsItsTexts()
{
    QFETCH(bool, chinese);
    // The dialog checks the feed as it opens; a feed that never answers
    // leaves the states below to the test.
    testsupport::FakeUpdateServer server;
    QVERIFY(server.listen());
    server.setRoute("/feed.json", {200, {}, testsupport::FakeUpdateServer::Behaviour::Silent});
    UpdateService service;
    service.feedUrl = server.url("/feed.json");
    service.downloadBaseUrl = server.url("/");
    service.productPageUrl = server.url("/");
    setUpdateServiceForTesting(service);

    // Opened from the Help menu, as the operator opens it: the dialog is a
    // child of the window and takes on the window's style sheet.
    testsupport::storeUiLanguage(chinese ? "zh" : "en");
    MainWindow window;
    QStringList cuts;
    bool opened = false;
    testsupport::onNextModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<AboutDialog*>(modal);
        opened = dialog != nullptr;
        if (dialog)
            cuts = aboutDialogCuts(*dialog, chinese);
        modal->close();
    });
    MainWindowTestAccess(window).aboutAction()->trigger();
    QVERIFY(opened);
    QVERIFY2(cuts.isEmpty(), qPrintable(cuts.join('\n')));
}

QUORB_TEST_MAIN(TestTextFit)
#include "tst_textfit.moc"

