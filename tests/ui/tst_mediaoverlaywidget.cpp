// The overlay editor panel: adding up to the limits from the buttons (file
// dialog and message boxes answered by the test) and from the schedule,
// placement, Apply All, Clear All, removal, language, and the docked and
// floating view inside a dock widget.

#include "overlayitemtestkit.h"
#include "support/filechoice.h"
#include "support/testsupport.h"
#include "ui/imageoverlaywidget.h"
#include "ui/mediaoverlaywidget.h"
#include "ui/common/uitheme.h"
#include "ui/videooverlaywidget.h"

#include <QDockWidget>
#include <QFileDialog>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>

#include <functional>
#include <memory>

namespace {

using namespace overlaytest;

QGraphicsScene* sceneOf(MediaOverlayWidget& panel)
{
    return panel.findChild<QGraphicsView*>()->scene();
}

// Looks the button up by object name, so the tests depend on names such as "addVideoButton" and
// "applyAllButton" rather than on captions that change with the language; a name that matches
// nothing gives null.
QPushButton* button(MediaOverlayWidget& panel, const char* name)
{
    return panel.findChild<QPushButton*>(QLatin1String(name));
}

// Collects the scene items that qgraphicsitem_cast accepts as Item, in ascending stacking order,
// so the first element is the bottom-most; the tests that compare whole lists rely on this order.
template <class Item>
QList<Item*> itemsOf(MediaOverlayWidget& panel)
{
    QList<Item*> found;
    for (QGraphicsItem* item : sceneOf(panel)->items(Qt::AscendingOrder))
        if (auto* typed = qgraphicsitem_cast<Item*>(item))
            found << typed;
    return found;
}

// Finds a named control of type T on the toolbar that toolbarOf gives for the item; an item
// without a toolbar gives null instead of a search.
template <class T>
T* controlOf(QGraphicsItem* item, const char* name)
{
    QWidget* bar = toolbarOf(item);
    return bar ? bar->findChild<T*>(QLatin1String(name)) : nullptr;
}

// Answers the next modal dialog of type T once it is shown. The returned
// watcher may be deleted to stop waiting.
template <class T>
QPointer<QTimer> whenModal(std::function<void(T*)> answer)
{
    // Polling is needed because the panel opens its dialogs with a blocking call and runs a nested
    // event loop; this timer keeps firing inside that loop. The timer has no parent: it deletes
    // itself once it has answered, and if no dialog of type T appears it keeps polling until
    // someone deletes it.
    auto* timer = new QTimer;
    timer->setInterval(5);
    // The timer is stopped before answer runs, so a later timeout cannot answer a second dialog,
    // for example one that answer itself causes to open.
    QObject::connect(timer, &QTimer::timeout, [timer, answer] {
        if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
            timer->stop();
            timer->deleteLater();
            answer(dialog);
        }
    });
    timer->start();
    return timer;
}

// A record of what a message box showed; seen stays false until a box was answered, so a test can
// tell "no box" from a box with empty text.
struct BoxSeen {
    QString title;
    QString text;
    bool seen = false;
};

// Reads the next message box and presses its OK button.
std::shared_ptr<BoxSeen> acknowledgeNextBox()
{
    // Shared ownership lets the answering lambda, which outlives this function, fill the same
    // record the caller reads. The watcher is not returned, so it cannot be cancelled and keeps
    // polling until some message box appears.
    auto seen = std::make_shared<BoxSeen>();
    whenModal<QMessageBox>([seen](QMessageBox* box) {
        seen->title = box->windowTitle();
        seen->text = box->text();
        seen->seen = true;
        // Pressing OK ends the box's modal loop, so control returns to the panel code that opened
        // it.
        box->button(QMessageBox::Ok)->click();
    });
    return seen;
}

void chooseInNextFileDialog(const QString& path, std::function<void()> whileOpen = {})
{
    // whileOpen runs first, while the dialog is still modal, so a test can change the panel during
    // the pick; an empty path then cancels through reject(), and any other path is chosen through
    // testsupport::chooseInFileDialog.
    whenModal<QFileDialog>([path, whileOpen](QFileDialog* dialog) {
        if (whileOpen)
            whileOpen();
        if (path.isEmpty()) {
            dialog->reject();
            return;
        }
        testsupport::chooseInFileDialog(dialog, path);
    });
}

// ignoreMessage needs the exact text the panel logs when an add is refused at four, including the
// space before the closing parenthesis.
const char* const kVideoLimitWarning = "MediaOverlayWidget: video overlay limit reached (max 4 )";
const char* const kImageLimitWarning = "MediaOverlayWidget: image overlay limit reached (max 4 )";

} // namespace

// QtTest runs each private slot as a test function, with initTestCase once before the others; a
// slot ending in _data supplies rows to the slot of the same name, which then runs once per row.
class TestMediaOverlayWidget : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void addUpToTheLimits();
    void addButtonAtTheLimit_data();
    void addButtonAtTheLimit();
    void placementFromTheButtons_data();
    void placementFromTheButtons();
    void limitReachedWhileTheDialogIsOpen();
    void relaysItemRequests();
    void applyAll();
    void clearAll_data();
    void clearAll();
    void secondRemovalOfTheSameItem();
    void languageReachesItems();
    void floatingAndDocked();
    void floatingViewRedrawsBarsOnlyWhereTheyChange();
    void panelDestroyedWhileImagesLoad();

private:
    // Holds the two fixture files for all test functions; they stay valid for as long as the test
    // object lives.
    QTemporaryDir m_dir;
    QString m_video;
    QString m_image;
};

void TestMediaOverlayWidget::initTestCase()
{
    initQuorbelResources();
    QVERIFY(m_dir.isValid());
    // The editor never decodes a video file; the dialog only needs it to exist.
    m_video = m_dir.filePath(QStringLiteral("clip.mp4"));
    // Opening with WriteOnly creates an empty file; zero bytes is enough, since the editor never
    // decodes the video.
    QFile video(m_video);
    QVERIFY(video.open(QIODevice::WriteOnly));
    video.close();
    m_image = m_dir.filePath(QStringLiteral("still.png"));
    // The picture is 4:3, like the 320 x 240 box that later tests wait for once an image item has
    // loaded it.
    QImage picture(800, 600, QImage::Format_RGB32);
    picture.fill(Qt::darkMagenta);
    QVERIFY(picture.save(m_image));
}

void TestMediaOverlayWidget::addUpToTheLimits()
{
    MediaOverlayWidget panel;
    QSignalSpy videosAdded(&panel, &MediaOverlayWidget::videoOverlayAdded);
    QSignalSpy imagesAdded(&panel, &MediaOverlayWidget::imageOverlayAdded);
    // With no items, neither Apply All nor Clear All is enabled.
    QVERIFY(!button(panel, "applyAllButton")->isEnabled());
    QVERIFY(!button(panel, "clearAllButton")->isEnabled());

    // Each round adds one video and one image, so after four rounds both kinds are at their limit;
    // video positions run (0,0), (5,7), (10,14), (15,21), which checks that addVideoOverlay places
    // each item exactly at the given point.
    for (int i = 0; i < 4; ++i) {
        VideoOverlayWidget* video = panel.addVideoOverlay(m_video, QPointF(5 * i, 7 * i));
        QVERIFY(video);
        QCOMPARE(video->pos(), QPointF(5 * i, 7 * i));
        // The added signal carries the new item as its first argument.
        QCOMPARE(videosAdded.last().at(0).value<VideoOverlayWidget*>(), video);
        QVERIFY(button(panel, "applyAllButton")->isEnabled());
        // Images are counted apart from videos.
        QVERIFY(panel.addImageOverlay(m_image, QPointF(300, 100)));
    }
    // An expected message must be registered before the call that logs it, and one that never
    // arrives also fails the test.
    QTest::ignoreMessage(QtWarningMsg, kVideoLimitWarning);
    QVERIFY(!panel.addVideoOverlay(m_video, QPointF()));
    QTest::ignoreMessage(QtWarningMsg, kImageLimitWarning);
    QVERIFY(!panel.addImageOverlay(m_image, QPointF()));
    // From here any "limit reached" warning fails the test, so refusing an empty path must not log
    // the limit warning, even though the limit has been reached.
    QTest::failOnWarning(QRegularExpression("limit reached"));
    QVERIFY(!panel.addVideoOverlay(QString(), QPointF())); // silently
    // Refused adds emit no added signal: four of each, as in the scene.
    QCOMPARE(videosAdded.count(), 4);
    QCOMPARE(imagesAdded.count(), 4);
    QCOMPARE(itemsOf<VideoOverlayWidget>(panel).count(), 4);
    QCOMPARE(itemsOf<ImageOverlayWidget>(panel).count(), 4);
    settleLoads();
}

void TestMediaOverlayWidget::addButtonAtTheLimit_data()
{
    QTest::addColumn<bool>("video");
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");

    // The title depends only on the language, the text on both the language and the kind of
    // overlay.
    QTest::newRow("video, English") << true << false << "Overlay Limit" << "Video overlay limit reached max 4.";
    QTest::newRow("image, English") << false << false << "Overlay Limit" << "Image overlay limit reached max 4.";
    QTest::newRow("video, Chinese") << true << true << "叠加上限" << "最多叠加 4 路视频。";
    QTest::newRow("image, Chinese") << false << true << "叠加上限" << "最多叠加 4 路图片。";
}

void TestMediaOverlayWidget::addButtonAtTheLimit()
{
    QFETCH(bool, video);
    QFETCH(bool, chinese);
    QFETCH(QString, title);
    QFETCH(QString, text);
    MediaOverlayWidget panel;
    // The language is set before the box appears, so the box is built in it.
    panel.setChineseUi(chinese);
    panel.show();
    for (int i = 0; i < 4; ++i) {
        if (video)
            QVERIFY(panel.addVideoOverlay(m_video, QPointF()));
        else
            QVERIFY(panel.addImageOverlay(m_image, QPointF()));
    }

    bool dialogSeen = false;
    // Watches for a file dialog that must not open; if one did, it is rejected at once so the test
    // cannot hang.
    QPointer<QTimer> dialogWatch = whenModal<QFileDialog>([&dialogSeen](QFileDialog* d) {
        dialogSeen = true;
        d->reject();
    });
    // The box watcher is armed before the click, because click() blocks in the box's modal loop
    // until the watcher presses OK; box->seen is therefore already true when click returns.
    const auto box = acknowledgeNextBox();
    QPushButton* add = button(panel, video ? "addVideoButton" : "addImageButton");
    QVERIFY(add->isEnabled()); // enabled at the limit: the box explains
    add->click();
    QVERIFY(box->seen);
    QCOMPARE(box->title, title);
    QCOMPARE(box->text, text);
    // Gives a file dialog opened by mistake 50 ms, about ten polls, to show itself before its
    // watcher is removed.
    QTest::qWait(50);
    // If the watcher has already deleted itself, the QPointer is null and this delete does
    // nothing.
    delete dialogWatch.data();
    QVERIFY(!dialogSeen); // no file dialog was opened
    QCOMPARE(itemsOf<VideoOverlayWidget>(panel).count() + itemsOf<ImageOverlayWidget>(panel).count(), 4);
    settleLoads();
}

void TestMediaOverlayWidget::placementFromTheButtons_data()
{
    QTest::addColumn<bool>("video");
    QTest::addColumn<int>("start");
    // start is where the first item from a button goes: 10 for videos, 20 for images. Each later
    // item sits 30 further along both axes, e.g. videos at (10,10), (40,40), (70,70).
    QTest::newRow("video") << true << 10;
    QTest::newRow("image") << false << 20;
}

void TestMediaOverlayWidget::placementFromTheButtons()
{
    QFETCH(bool, video);
    QFETCH(int, start);
    MediaOverlayWidget panel;
    panel.show();
    QPushButton* add = button(panel, video ? "addVideoButton" : "addImageButton");
    const QString path = video ? m_video : m_image;
    // The expected lists below are in add order, so each later item must stack above the earlier
    // ones.
    auto positions = [&] {
        QList<QPointF> found;
        if (video)
            for (auto* item : itemsOf<VideoOverlayWidget>(panel))
                found << item->pos();
        else
            for (auto* item : itemsOf<ImageOverlayWidget>(panel))
                found << item->pos();
        return found;
    };

    // A cancelled dialog adds nothing and moves no offset.
    chooseInNextFileDialog(QString());
    add->click();
    // A fixed wait rather than QTRY, because nothing is expected to change.
    QTest::qWait(100);
    QCOMPARE(positions().count(), 0);

    for (int n = 1; n <= 3; ++n) {
        chooseInNextFileDialog(path);
        add->click();
        // QTRY is needed because the add completes inside the dialog's nested loop, driven by the
        // watcher's timer.
        QTRY_COMPARE(positions().count(), n);
    }
    QCOMPARE(positions(), (QList<QPointF>{QPointF(start, start), QPointF(start + 30, start + 30),
                                          QPointF(start + 60, start + 60)}));

    // Removing everything does not reset the offset.
    for (QGraphicsItem* item : sceneOf(panel)->items()) {
        if (auto* v = qgraphicsitem_cast<VideoOverlayWidget*>(item))
            emit v->removeRequested();
        else if (auto* i = qgraphicsitem_cast<ImageOverlayWidget*>(item))
            emit i->removeRequested();
    }
    QCOMPARE(positions().count(), 0);
    QVERIFY(!button(panel, "clearAllButton")->isEnabled());
    chooseInNextFileDialog(path);
    add->click();
    QTRY_COMPARE(positions().count(), 1);
    // The offset continues from the three earlier adds: start + 3 * 30, i.e. (100,100) for videos
    // and (110,110) for images.
    QCOMPARE(positions().first(), QPointF(start + 90, start + 90));
    settleLoads();
}

void TestMediaOverlayWidget::limitReachedWhileTheDialogIsOpen()
{
    MediaOverlayWidget panel;
    panel.show();
    // Three videos leave one place free, so the button's own check passes and the file dialog
    // opens.
    for (int i = 0; i < 3; ++i)
        QVERIFY(panel.addVideoOverlay(m_video, QPointF()));

    // A schedule run takes the last place while the operator picks a file.
    std::shared_ptr<BoxSeen> box;
    // Inside the open dialog a direct add takes the fourth place, and a box watcher is armed. When
    // the pick then returns, the panel has to check the limit again: it logs the warning and shows
    // the box instead of adding a fifth item.
    chooseInNextFileDialog(m_video, [&] {
        QVERIFY(panel.addVideoOverlay(m_video, QPointF(200, 200)));
        box = acknowledgeNextBox();
    });
    QTest::ignoreMessage(QtWarningMsg, kVideoLimitWarning);
    button(panel, "addVideoButton")->click();
    QTRY_VERIFY(box && box->seen);
    QCOMPARE(box->text, QStringLiteral("Video overlay limit reached max 4."));
    // Four items: the three from before and the direct add, with no fifth.
    QCOMPARE(itemsOf<VideoOverlayWidget>(panel).count(), 4);
    settleLoads();
}

void TestMediaOverlayWidget::relaysItemRequests()
{
    MediaOverlayWidget panel;
    VideoOverlayWidget* video = panel.addVideoOverlay(m_video, QPointF(30, 40));
    ImageOverlayWidget* image = panel.addImageOverlay(m_image, QPointF(300, 20));
    // The image box only takes its 320 x 240 size once the picture has loaded, and the apply
    // request reports that rect, so the test waits for it here.
    QTRY_COMPARE(image->rectInScene().size(), QSizeF(320, 240));
    QSignalSpy videoApply(&panel, &MediaOverlayWidget::videoOverlayApplyRequested);
    QSignalSpy imageApply(&panel, &MediaOverlayWidget::imageOverlayApplyRequested);
    QSignalSpy loop(&panel, &MediaOverlayWidget::videoOverlayLoopChanged);
    QSignalSpy detach(&panel, &MediaOverlayWidget::videoOverlayDetachRequested);

    // The first click requests applying. The request carries the item, its path, the scene rect
    // (position 30,40 and the 320 x 180 video box), position 0 ms and playing true.
    controlOf<QPushButton>(video, "attachButton")->click();
    QCOMPARE(videoApply.count(), 1);
    QCOMPARE(videoApply.last(), (QList<QVariant>{QVariant::fromValue(video), m_video, QRectF(30, 40, 320, 180),
                                                 qlonglong(0), true}));
    // The same button, clicked again, requests a detach instead, so it alternates between the two
    // requests.
    controlOf<QPushButton>(video, "attachButton")->click();
    QCOMPARE(detach.count(), 1);
    QCOMPARE(detach.last().at(0).value<VideoOverlayWidget*>(), video);
    controlOf<QPushButton>(video, "loopButton")->click();
    QCOMPARE(loop.count(), 1);
    QCOMPARE(loop.last().at(0).value<VideoOverlayWidget*>(), video);
    QCOMPARE(loop.last().at(1).toBool(), true);
    controlOf<QPushButton>(image, "applyButton")->click();
    QCOMPARE(imageApply.count(), 1);
    // An untouched image applies with opacity 1.0.
    QCOMPARE(imageApply.last(), (QList<QVariant>{QVariant::fromValue(image), m_image, QRectF(300, 20, 320, 240), 1.0}));
    settleLoads();
}

void TestMediaOverlayWidget::applyAll()
{
    MediaOverlayWidget panel;
    VideoOverlayWidget* first = panel.addVideoOverlay(m_video, QPointF(10, 10));
    ImageOverlayWidget* image = panel.addImageOverlay(m_image, QPointF(300, 20));
    VideoOverlayWidget* second = panel.addVideoOverlay(m_video, QPointF(100, 150));
    QTRY_COMPARE(image->rectInScene().size(), QSizeF(320, 240));
    // A slider value of 40 reaches the apply request as opacity 0.4.
    controlOf<QSlider>(image, "opacitySlider")->setValue(40);

    // The second video played to 3 s and was paused there.
    second->setDurationMs(10000);
    controlOf<QPushButton>(second, "playButton")->click();
    second->setPreviewFrame(QImage(64, 36, QImage::Format_RGBA8888), 3000);
    controlOf<QPushButton>(second, "playButton")->click();
    QVERIFY(!second->isPlaying());

    QStringList order;
    QList<QList<QVariant>> calls;
    // Plain connections rather than spies, so that one list records the order across both signals.
    connect(&panel, &MediaOverlayWidget::videoOverlayApplyRequested, this,
            [&](VideoOverlayWidget* w, QString path, QRectF rect, qlonglong pos, bool playing) {
                order << (w == first ? "first video" : w == second ? "second video" : "?");
                calls << QList<QVariant>{path, rect, pos, playing};
            });
    connect(&panel, &MediaOverlayWidget::imageOverlayApplyRequested, this,
            [&](ImageOverlayWidget* w, QString path, QRectF rect, double opacity) {
                order << (w == image ? "image" : "?");
                calls << QList<QVariant>{path, rect, opacity};
            });
    QSignalSpy sync(second, &VideoOverlayWidget::overlayDecoderSyncRequested);

    button(panel, "applyAllButton")->click();
    // Apply All goes through the items in stacking order, bottom first, and so mixes kinds in the
    // order they were added.
    QCOMPARE(order, (QStringList{"first video", "image", "second video"}));
    QCOMPARE(calls.at(0), (QList<QVariant>{m_video, QRectF(10, 10, 320, 180), qlonglong(0), true}));
    QCOMPARE(calls.at(1), (QList<QVariant>{m_image, QRectF(300, 20, 320, 240), 0.4}));
    // The paused video carries its 3000 ms position with playing true: Apply All resumes it, as
    // the next two checks show.
    QCOMPARE(calls.at(2), (QList<QVariant>{m_video, QRectF(100, 150, 320, 180), qlonglong(3000), true}));
    QVERIFY(second->isPlaying());
    QCOMPARE(controlOf<QPushButton>(second, "playButton")->text(), QStringLiteral("⏸"));
    // Resuming through Apply All asks for no decoder sync.
    QCOMPARE(sync.count(), 0);
    settleLoads();
}

void TestMediaOverlayWidget::clearAll_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("removed");
    QTest::newRow("yes") << "yes" << true;
    QTest::newRow("no") << "no" << false;
    // Closing the box without a button counts as No.
    QTest::newRow("closed") << "close" << false;
}

void TestMediaOverlayWidget::clearAll()
{
    QFETCH(QString, answer);
    QFETCH(bool, removed);
    MediaOverlayWidget panel;
    panel.show();
    // QPointer lets the test see when the items are deleted.
    QPointer<VideoOverlayWidget> first = panel.addVideoOverlay(m_video, QPointF(10, 10));
    QPointer<ImageOverlayWidget> image = panel.addImageOverlay(m_image, QPointF(20, 20));
    QPointer<VideoOverlayWidget> second = panel.addVideoOverlay(m_video, QPointF(40, 40));
    QGraphicsScene* scene = sceneOf(panel);

    QList<VideoOverlayWidget*> announced;
    // Each video must still be in the scene when it is announced, so a listener can still reach it
    // there.
    connect(&panel, &MediaOverlayWidget::videoOverlayRemoveRequested, this, [&](VideoOverlayWidget* w) {
        QCOMPARE(w->scene(), scene); // still in the scene when announced
        announced << w;
    });
    BoxSeen seen;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    // The default button is recorded to check it is No, so a bare Enter does not clear.
    whenModal<QMessageBox>([&](QMessageBox* box) {
        seen = {box->windowTitle(), box->text(), true};
        defaultButton = box->standardButton(box->defaultButton());
        if (answer == "yes")
            box->button(QMessageBox::Yes)->click();
        else if (answer == "no")
            box->button(QMessageBox::No)->click();
        else
            box->close();
    });
    button(panel, "clearAllButton")->click();
    QVERIFY(seen.seen);
    QCOMPARE(seen.title, QStringLiteral("Clear all overlays"));
    QCOMPARE(seen.text, QStringLiteral("Remove all overlay videos and images?"));
    QCOMPARE(defaultButton, QMessageBox::No);

    if (!removed) {
        QVERIFY(announced.isEmpty());
        QCOMPARE(itemsOf<VideoOverlayWidget>(panel).count(), 2);
        QCOMPARE(itemsOf<ImageOverlayWidget>(panel).count(), 1);
        QVERIFY(button(panel, "clearAllButton")->isEnabled());
        settleLoads();
        return;
    }
    // Top-most first; image items go without a panel signal.
    QCOMPARE(announced, (QList<VideoOverlayWidget*>{second.data(), first.data()}));
    QVERIFY(scene->items().isEmpty());
    QVERIFY(!button(panel, "applyAllButton")->isEnabled());
    QVERIFY(!button(panel, "clearAllButton")->isEnabled());
    settleLoads();
    // The pointers are null only after settleLoads let the event loop run, so deletion is deferred
    // beyond the removal itself.
    QVERIFY(!first && !second && !image); // deleted by the event loop
    // After Clear All the count starts again from zero, so four new videos fit.
    for (int i = 0; i < 4; ++i)
        QVERIFY(panel.addVideoOverlay(m_video, QPointF()));
    settleLoads();
}

void TestMediaOverlayWidget::secondRemovalOfTheSameItem()
{
    MediaOverlayWidget panel;
    QSignalSpy announced(&panel, &MediaOverlayWidget::videoOverlayRemoveRequested);
    VideoOverlayWidget* gone = panel.addVideoOverlay(m_video, QPointF());
    VideoOverlayWidget* kept = panel.addVideoOverlay(m_video, QPointF(50, 50));
    ImageOverlayWidget* goneImage = panel.addImageOverlay(m_image, QPointF());
    ImageOverlayWidget* keptImage = panel.addImageOverlay(m_image, QPointF(50, 50));

    // Twice before the deferred deletion runs (a schedule step and the operator).
    emit gone->removeRequested();
    emit gone->removeRequested();
    emit goneImage->removeRequested();
    emit goneImage->removeRequested();
    // Only one announcement for four requests: a repeat request for an item that is already
    // removed is ignored, and image removals never announce.
    QCOMPARE(announced.count(), 1);
    QVERIFY(button(panel, "applyAllButton")->isEnabled()); // two items remain
    QCOMPARE(itemsOf<VideoOverlayWidget>(panel), QList<VideoOverlayWidget*>{kept});
    QCOMPARE(itemsOf<ImageOverlayWidget>(panel), QList<ImageOverlayWidget*>{keptImage});

    // Still four of each at most.
    for (int i = 0; i < 3; ++i) {
        QVERIFY(panel.addVideoOverlay(m_video, QPointF()));
        QVERIFY(panel.addImageOverlay(m_image, QPointF()));
    }
    QTest::ignoreMessage(QtWarningMsg, kVideoLimitWarning);
    QVERIFY(!panel.addVideoOverlay(m_video, QPointF()));
    QTest::ignoreMessage(QtWarningMsg, kImageLimitWarning);
    QVERIFY(!panel.addImageOverlay(m_image, QPointF()));
    settleLoads();
}

void TestMediaOverlayWidget::languageReachesItems()
{
    MediaOverlayWidget panel;
    VideoOverlayWidget* video = panel.addVideoOverlay(m_video, QPointF());
    ImageOverlayWidget* image = panel.addImageOverlay(m_image, QPointF(300, 0));
    // English is the default.
    QCOMPARE(button(panel, "addVideoButton")->text(), QStringLiteral("Add Video"));

    // Switching the language relabels the panel's buttons and the controls on the toolbars of
    // existing items.
    panel.setChineseUi(true);
    QCOMPARE(button(panel, "addVideoButton")->text(), QStringLiteral("添加视频"));
    QCOMPARE(button(panel, "addImageButton")->text(), QStringLiteral("添加图片"));
    QCOMPARE(button(panel, "applyAllButton")->text(), QStringLiteral("全部叠加"));
    QCOMPARE(button(panel, "clearAllButton")->text(), QStringLiteral("清除全部"));
    QCOMPARE(controlOf<QPushButton>(video, "playButton")->toolTip(), QStringLiteral("播放 / 暂停"));
    QCOMPARE(controlOf<QPushButton>(video, "attachButton")->toolTip(), QStringLiteral("叠加到节目输出"));
    QCOMPARE(controlOf<QPushButton>(image, "applyButton")->text(), QStringLiteral("叠加"));
    QCOMPARE(controlOf<QSlider>(image, "opacitySlider")->toolTip(), QStringLiteral("图片叠加透明度"));
    // Items added later start in the panel's language.
    VideoOverlayWidget* later = panel.addVideoOverlay(m_video, QPointF(0, 200));
    QCOMPARE(controlOf<QPushButton>(later, "stopButton")->toolTip(), QStringLiteral("停止"));

    // Switching back reaches the early items and the later one alike.
    panel.setChineseUi(false);
    QCOMPARE(controlOf<QPushButton>(image, "applyButton")->text(), QStringLiteral("Overlay"));
    QCOMPARE(controlOf<QPushButton>(later, "stopButton")->toolTip(), QStringLiteral("Stop"));
    settleLoads();
}

void TestMediaOverlayWidget::floatingAndDocked()
{
    QMainWindow window;
    auto* dock = new QDockWidget(QStringLiteral("Video Overlay"), &window);
    auto* panel = new MediaOverlayWidget;
    // The dock owns the panel, so the window's destruction deletes it.
    dock->setWidget(panel); // the dock becomes the panel's parent
    window.addDockWidget(Qt::RightDockWidgetArea, dock);
    window.resize(1200, 800);
    window.show();
    panel->addVideoOverlay(m_video, QPointF(10, 10));
    auto* view = panel->findChild<QGraphicsView*>();
    auto* scroll = panel->findChild<QScrollArea*>();

    // Docked: a window-state change does not refit the view.
    panel->fitViewToWindow();
    QVERIFY(view->transform().isIdentity());

    dock->setFloating(true);
    dock->resize(1000, 700);
    panel->onDockFloatingChanged(true);
    // QTRY, since the fit may wait for the floating dock's resize to be processed.
    QTRY_VERIFY(!view->transform().isIdentity());
    // Floating: no scroll bars, the scroll area resizes its widget, and every change repaints the
    // whole viewport.
    QCOMPARE(view->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(scroll->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QVERIFY(scroll->widgetResizable());
    QCOMPARE(view->viewportUpdateMode(), QGraphicsView::FullViewportUpdate);
    // The whole canvas, letter-boxed and centred, as large as the viewport allows.
    const QSize viewport = view->viewport()->size();
    // The canvas is 640 x 360 scene units; the smaller ratio fits all of it. A 960 x 600 viewport
    // gives min(1.5, 1.67) = 1.5, a 960 x 540 canvas and 30 px bands above and below.
    const double expected = qMin(viewport.width() / 640.0, viewport.height() / 360.0);
    // Equal scales on both axes keep the canvas's aspect.
    QCOMPARE(view->transform().m11(), view->transform().m22());
    QVERIFY2(qAbs(view->transform().m11() - expected) < 0.02,
             qPrintable(QStringLiteral("scale %1, viewport %2 x %3").arg(view->transform().m11())
                            .arg(viewport.width()).arg(viewport.height())));
    const QRect canvas = view->mapFromScene(QRectF(0, 0, 640, 360)).boundingRect();
    // One pixel of slack allows for rounding in mapFromScene.
    QVERIFY(view->viewport()->rect().adjusted(-1, -1, 1, 1).contains(canvas));
    // Equal margins on both sides, within 3 px, mean the canvas is centred.
    QVERIFY(qAbs(canvas.left() - (viewport.width() - canvas.right())) <= 3);
    QVERIFY(qAbs(canvas.top() - (viewport.height() - canvas.bottom())) <= 3);

    // A window-state change refits to the new size.
    dock->resize(700, 600);
    // Lets the resize arrive before the refit reads the new viewport size.
    QTest::qWait(20);
    panel->fitViewToWindow();
    const QSize smaller = view->viewport()->size();
    QVERIFY(qAbs(view->transform().m11() - qMin(smaller.width() / 640.0, smaller.height() / 360.0)) < 0.02);

    dock->setFloating(false);
    panel->onDockFloatingChanged(false);
    QVERIFY(view->transform().isIdentity());
    QCOMPARE(view->alignment(), Qt::AlignLeft | Qt::AlignTop);
    // Docking resets the dock to 680 x 420, whatever size it had while floating.
    QCOMPARE(dock->size(), QSize(680, 420));
    QCOMPARE(view->horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    QCOMPARE(scroll->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    QVERIFY(!scroll->widgetResizable());
    // Docked, a preview frame repaints its own box, not the whole view.
    QCOMPARE(view->viewportUpdateMode(), QGraphicsView::MinimalViewportUpdate);
    // Called again (window closed, layout reset): still fine.
    panel->onDockFloatingChanged(false);
    QVERIFY(view->transform().isIdentity());
    settleLoads();
}

// A floating editor repaints its whole view for every preview frame. The
// bars under the boxes are drawn from what they looked like before: only a
// part that changed (the position slider) is drawn again, never the buttons.
void TestMediaOverlayWidget::floatingViewRedrawsBarsOnlyWhereTheyChange()
{
    QMainWindow window;
    auto* dock = new QDockWidget(QStringLiteral("Video Overlay"), &window);
    auto* panel = new MediaOverlayWidget;
    dock->setWidget(panel);
    window.addDockWidget(Qt::RightDockWidgetArea, dock);
    window.resize(1200, 800);
    window.show();
    VideoOverlayWidget* first = panel->addVideoOverlay(m_video, QPointF(10, 10));
    VideoOverlayWidget* second = panel->addVideoOverlay(m_video, QPointF(330, 10));
    QVERIFY(first && second);
    // Both items play, so the second one's button can later be paused and change its symbol.
    for (VideoOverlayWidget* item : {first, second}) {
        item->setDurationMs(10000);
        controlOf<QPushButton>(item, "playButton")->click();
    }
    auto* view = panel->findChild<QGraphicsView*>();
    dock->setFloating(true);
    dock->resize(1000, 700);
    panel->onDockFloatingChanged(true);
    QTRY_VERIFY(!view->transform().isIdentity());
    // Paint counts mean nothing until the floating dock is actually shown.
    QVERIFY(QTest::qWaitForWindowExposed(dock));

    testsupport::EventCount viewPaints(view->viewport());
    testsupport::EventCount buttonPaints(controlOf<QPushButton>(second, "playButton"));
    QImage frame(640, 360, QImage::Format_RGBA8888);
    frame.fill(Qt::white);
    // The first frame causes the first full repaint at the view's scale; the button counter is
    // cleared after it, because that pass may paint the button.
    first->setPreviewFrame(frame, 0);
    QTRY_VERIFY(viewPaints.count > 0); // the bars are drawn at the view's scale once
    buttonPaints.count = 0;

    qint64 positionMs = 0;
    // Five frames at 500 ms steps take the position to 2500 ms.
    for (const QColor colour : {Qt::red, Qt::green, Qt::blue, Qt::yellow, Qt::cyan}) {
        frame.fill(colour);
        const int before = viewPaints.count;
        first->setPreviewFrame(frame, positionMs += 500);
        QTRY_VERIFY(viewPaints.count > before);
    }
    QCOMPARE(first->positionMs(), 2500);
    // The other item's bar lies in every repainted view, and nothing on it changed.
    QCOMPARE(buttonPaints.count, 0);

    // What changes on a bar is still shown: pausing turns its button's symbol.
    auto* pause = controlOf<QPushButton>(second, "playButton");
    QWidget* bar = toolbarOf(second);
    // The button's rect goes from toolbar to proxy to scene to viewport, so only that region is
    // grabbed.
    const QRectF onBar(pause->mapTo(bar, QPoint(0, 0)), pause->size());
    const QRect onView = view->mapFromScene(bar->graphicsProxyWidget()->mapToScene(onBar)).boundingRect();
    const QImage playing = view->viewport()->grab(onView).toImage();
    pause->click();
    // The region's pixels must change after pausing, so the new symbol reaches the floating view.
    QTRY_VERIFY(view->viewport()->grab(onView).toImage() != playing);
    settleLoads();
}

void TestMediaOverlayWidget::panelDestroyedWhileImagesLoad()
{
    // Produces a 7680 x 4320 single-frame JPEG from the given arguments, large enough that loading
    // takes time; an empty path means the fixture could not be made.
    const QString big = testsupport::ensureFixture(
        QStringLiteral("overlay_editor_big.jpg"),
        {"-f", "lavfi", "-i", "testsrc2=size=7680x4320", "-frames:v", "1", "-q:v", "2"});
    QVERIFY(!big.isEmpty());
    {
        // Loads still queued when the panel goes.
        PoolGate gate;
        auto panel = std::make_unique<MediaOverlayWidget>();
        for (int i = 0; i < 4; ++i)
            QVERIFY(panel->addImageOverlay(big, QPointF(10 * i, 10 * i)));
        panel.reset();
        gate.open();
        settleLoads();
    }
    {
        // Loads running when the panel goes.
        auto panel = std::make_unique<MediaOverlayWidget>();
        for (int i = 0; i < 4; ++i)
            QVERIFY(panel->addImageOverlay(big, QPointF(10 * i, 10 * i)));
        // 30 ms lets some loads start, so the panel is destroyed while they are running.
        QTest::qWait(30);
        panel.reset();
        settleLoads();
    }
}

QUORB_TEST_MAIN(TestMediaOverlayWidget)
#include "tst_mediaoverlaywidget.moc"
