// Photographs the program as an operator sees it, for people to look at:
// the main window with media in its channels, each panel floating, and each
// dialog, in English and in Chinese. Run by scripts/screenshots.sh on a
// private X server with a window manager and fresh settings.
//
//   helper_screenshots <output folder> <media file>...
//
// The media files go into the channels in order (at most four). Exits
// non-zero, saying which, when a window did not show or was not saved.

#include "support/fakeupdateserver.h"
#include "support/mainwindowtestaccess.h"
#include "support/outputsettingswidgettestaccess.h"
#include "support/testsupport.h"

#include "app/updateclient.h"
#include "schedule/programarrangementwindow.h"
#include "ui/mainwindow.h"
#include "ui/outputsettingswidget.h"
#include "ui/textpanel.h"
#include "ui/videoinputpanel.h"
#include "ui/common/uitheme.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QDockWidget>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QPushButton>
#include <QScreen>
#include <QSize>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include <cstdio>
#include <functional>

namespace {

// Long enough for a window to be placed, framed and painted.
constexpr int kSettleMs = 700;
// Long enough for the channels to decode and show their first frames.
constexpr int kMediaSettleMs = 2500;
constexpr int kModalTimeoutMs = 10000;
constexpr QSize kSmallWindow(1600, 920);

class Photographer {
public:
    explicit Photographer(const QString& folder) : folder(folder) {}

    // The window as the screen shows it, frame of the window manager included.
    void shoot(QWidget* window, const QString& name)
    {
        QScreen* screen = window->screen();
        const QRect frame = window->frameGeometry().intersected(screen->geometry());
        if (frame.isEmpty())
            fail(name, "is not on the screen");
        else
            save(screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()), name);
    }

    void save(const QPixmap& picture, const QString& name)
    {
        const QString path = QDir(folder).filePath(name + ".png");
        if (picture.isNull() || !picture.save(path))
            fail(name, "could not be saved");
        else
            std::printf("%s\n", qPrintable(path));
    }

    // Runs `open`, which shows a modal dialog and returns once it closed;
    // photographs the dialog and closes it.
    void shootModal(const QString& name, const std::function<void()>& open)
    {
        bool seen = false;
        QTimer poll;
        QElapsedTimer clock;
        clock.start();
        QObject::connect(&poll, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal) {
                if (clock.elapsed() > kModalTimeoutMs)
                    poll.stop();
                return;
            }
            poll.stop();
            seen = true;
            QTimer::singleShot(kSettleMs, modal, [this, modal, name] {
                shoot(modal, name);
                modal->close();
            });
        });
        poll.start(50);
        open();
        poll.stop();
        if (!seen)
            fail(name, "did not open");
    }

    void fail(const QString& name, const char* why)
    {
        std::fprintf(stderr, "screenshots: %s %s\n", qPrintable(name), why);
        failures++;
    }

    int failures = 0;

private:
    QString folder;
};

QPushButton* buttonWithText(QWidget* parent, const QString& text)
{
    for (QPushButton* button : parent->findChildren<QPushButton*>()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

void shootLanguage(Photographer& camera, const QString& language, const QStringList& media)
{
    const QString prefix = language + "_";
    testsupport::storeUiLanguage(language);
    MainWindow window;
    MainWindowTestAccess a(window);
    if (!QTest::qWaitForWindowExposed(&window)) {
        camera.fail(prefix + "main_window", "did not show");
        return;
    }
    const std::array<VideoInputPanel*, 4> channels = a.channelPanels();
    for (int i = 0; i < media.size() && i < int(channels.size()); ++i)
        channels[i]->setSource(media[i]);
    QTest::qWait(kMediaSettleMs);
    camera.shoot(&window, prefix + "main_window");

    struct PanelShot {
        const char* name;
        QGroupBox* group;
        QDockWidget* dock;
    };
    const PanelShot panels[] = {
        {"text_overlay", a.textOverlayGroup(), a.textOverlayDock()},
        {"video_overlay", a.videoOverlayGroup(), a.videoOverlayDock()},
        {"image_playback", a.imagePlaybackGroup(), a.imagePlaybackDock()},
        {"output_preview", a.programPreviewGroup(), a.programPreviewDock()},
    };
    for (const PanelShot& panel : panels) {
        const QString name = prefix + "panel_" + panel.name;
        camera.save(panel.group->grab(), name + "_docked");
        QPushButton* floatButton = buttonWithText(panel.group, QStringLiteral("⧈"));
        if (!floatButton) {
            camera.fail(name, "has no float button");
            continue;
        }
        floatButton->click();
        if (!QTest::qWaitForWindowExposed(panel.dock)) {
            camera.fail(name + "_floating", "did not show");
            continue;
        }
        QTest::qWait(kSettleMs);
        camera.shoot(panel.dock, name + "_floating");
        panel.dock->close();
        QTest::qWait(200);
    }

    camera.shootModal(prefix + "dialog_source", [&] {
        if (QPushButton* open = buttonWithText(channels[0], QStringLiteral("📂")))
            open->click();
    });
    camera.shootModal(prefix + "dialog_text_effects", [&] {
        if (auto* add = a.textPanel()->findChild<QPushButton*>("addButton"))
            add->click();
        if (auto* effects = a.textPanel()->findChild<QPushButton*>("effectButton"))
            effects->click();
    });
    camera.shootModal(prefix + "dialog_network_proxy", [&] { a.networkProxyAction()->trigger(); });
    camera.shootModal(prefix + "dialog_about", [&] { a.aboutAction()->trigger(); });
    camera.shootModal(prefix + "dialog_output_file", [&] {
        OutputSettingsWidgetTestAccess(*a.outputSettings()).browse()->click();
    });
    camera.shootModal(prefix + "dialog_colour", [&] {
        if (QPushButton* colour = buttonWithText(a.drawingToolBar(), QStringLiteral("🎨")))
            colour->click();
    });

    a.programSchedulingAction()->trigger();
    QWidget* arrangement = a.programArrangementWindow();
    if (arrangement && QTest::qWaitForWindowExposed(arrangement)) {
        QTest::qWait(kSettleMs);
        camera.shoot(arrangement, prefix + "window_program_scheduling");
        arrangement->close();
    } else {
        camera.fail(prefix + "window_program_scheduling", "did not show");
    }

    // The smaller window size operators run it at, besides the full screen.
    window.showNormal();
    window.resize(kSmallWindow);
    QTest::qWait(kSettleMs);
    camera.shoot(&window, prefix + "main_window_1600x920");
    window.close();
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <output folder> <media file>...\n", argv[0]);
        return 2;
    }
    initQuorbelResources();
    uitheme::installApplicationTheme(app);
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QStringList media;
    for (int i = 2; i < argc; ++i)
        media << QString::fromLocal8Bit(argv[i]);

    // The About dialog asks a local stand-in, which offers a newer version.
    testsupport::FakeUpdateServer updates;
    if (!updates.listen())
        return 1;
    updates.answer("/version.json", R"({"quOrbelPro": "9.9.0"})");
    UpdateService service;
    service.feedUrl = updates.url("/version.json");
    service.downloadBaseUrl = updates.url("/");
    service.productPageUrl = updates.url("/");
    setUpdateServiceForTesting(service);

    Photographer camera(folder);
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("zh")})
        shootLanguage(camera, language, media);
    return camera.failures == 0 ? 0 : 1;
}
