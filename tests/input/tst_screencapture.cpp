/*
 * Drives screen and window capture through a channel decoder against a private Xvfb server that
 * has openbox as its window manager, started once in initTestCase and left for each test. A
 * Painter holds its own xcb connection, through which the tests paint the root or windows in four
 * quadrant colours, resize the screen with RandR and add monitors. Each test opens a capture
 * source in a DecoderRig, waits with waitForQuadrants until a picture's quadrant centres match the
 * expected colours, then checks sizes, times, errors or failure messages. Tests that repaint,
 * resize or add monitors put the screen back afterwards, because later tests assume the 640x480
 * root painted with kQuadrants.
 */
#include "decodertestkit.h"
#include "input/capturesource.h"
#include "input/wgccaptureloader.h"
#include "platform/displaylist.h"
#include "platform/xdisplayopening.h"
#include "support/xvfb.h"
#include "ui/failuremessage.h"

#include <QtTest>

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <sys/uio.h>

#include <cstdlib>

// Monitor and window capture through a channel decoder on a private X
// server: pictures with four known quadrant colours, read back from the
// decoder's tokens and compared with a tolerance.

namespace {

// Colours as 0xRRGGBB, the layout rgbAt returns, so they compare directly with read-back pixels;
// on the depth-24 root visual they also serve as pixel values for the GC foreground.
constexpr quint32 kRed = 0xff0000, kGreen = 0x00ff00, kBlue = 0x0000ff, kWhite = 0xffffff, kYellow = 0xffff00;

// Paints windows on the private server from the test's own connection.
class Painter {
public:
    // Only the screen from the first roots entry is used; its setup data is fixed at connect time,
    // which is why rootSize asks the server instead.
    Painter() : c(platform::connectXDisplay(nullptr, nullptr)), screen(xcb_setup_roots_iterator(xcb_get_setup(c)).data) {}
    // Closing the connection also makes the server drop the RandR modes and monitors this
    // connection created.
    ~Painter() { xcb_disconnect(c); }

    // A pixmap with the four quadrants top-left, top-right, bottom-left,
    // bottom-right; it becomes the window's background, which the server
    // paints itself whenever the window needs it.
    xcb_pixmap_t quadrants(int w, int h, const std::array<quint32, 4>& colours)
    {
        // The left half gets w / 2 columns and the right half the rest, so odd sizes lose no
        // column: for w = 301 that is 150 and 151.
        const xcb_pixmap_t pixmap = xcb_generate_id(c);
        xcb_create_pixmap(c, screen->root_depth, pixmap, screen->root, w, h);
        const xcb_gcontext_t gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, pixmap, 0, nullptr);
        const xcb_rectangle_t rects[4] = {{0, 0, quint16(w / 2), quint16(h / 2)},
                                          {qint16(w / 2), 0, quint16(w - w / 2), quint16(h / 2)},
                                          {0, qint16(h / 2), quint16(w / 2), quint16(h - h / 2)},
                                          {qint16(w / 2), qint16(h / 2), quint16(w - w / 2), quint16(h - h / 2)}};
        for (int i = 0; i < 4; ++i) {
            const quint32 value = colours[std::size_t(i)];
            xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &value);
            xcb_poly_fill_rectangle(c, pixmap, gc, 1, &rects[i]);
        }
        // The GC is only needed for the fills; the caller owns the returned pixmap and frees it
        // once it has become a background.
        xcb_free_gc(c, gc);
        return pixmap;
    }
    // The setup data keeps the size the screen had at the connect.
    QSize rootSize()
    {
        // A null reply gives an empty QSize rather than failing, so callers comparing sizes see
        // the mismatch.
        xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, screen->root), nullptr);
        const QSize size = g ? QSize(g->width, g->height) : QSize();
        std::free(g);
        return size;
    }
    void paintRoot(const std::array<quint32, 4>& colours)
    {
        const QSize size = rootSize();
        const xcb_pixmap_t pixmap = quadrants(size.width(), size.height(), colours);
        // Setting the background does not repaint; the clear with width and height 0 repaints the
        // whole window, and exposures are off so no events are queued.
        xcb_change_window_attributes(c, screen->root, XCB_CW_BACK_PIXMAP, &pixmap);
        xcb_clear_area(c, 0, screen->root, 0, 0, 0, 0);
        // X keeps the background contents after the pixmap is freed, so freeing here does not
        // blank the root.
        xcb_free_pixmap(c, pixmap);
        // Waits until the server has processed the paint, so a capture started afterwards sees the
        // new colours.
        sync();
    }
    // A top-level window is waited for until the window manager framed it;
    // an override-redirect one stays where it is asked to be, unframed.
    xcb_window_t window(int x, int y, int w, int h, const std::array<quint32, 4>& colours,
                        xcb_window_t parent = XCB_NONE, bool overrideRedirect = false)
    {
        const xcb_window_t id = xcb_generate_id(c);
        const xcb_pixmap_t pixmap = quadrants(w, h, colours);
        // Values must follow the bit order of the value mask: BACK_PIXMAP is the lower bit, then
        // OVERRIDE_REDIRECT.
        const quint32 values[] = {pixmap, overrideRedirect ? 1u : 0u};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id, parent ? parent : screen->root, qint16(x), qint16(y),
                          quint16(w), quint16(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_free_pixmap(c, pixmap);
        // A child window (parent given) or an override-redirect one is never framed, so only plain
        // top-level windows wait below.
        xcb_map_window(c, id);
        sync();
        if (!parent && !overrideRedirect) {
            // Framed by the window manager, when one runs.
            (void)QTest::qWaitFor([&] { return parentOf(id) != screen->root; }, 5000);
            QTest::qWait(50); // the frame's first paint
        }
        return id;
    }
    xcb_window_t parentOf(xcb_window_t id)
    {
        // Returns XCB_NONE if the query fails, for example for a destroyed window; callers compare
        // with the root to tell framed from unframed.
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, id), nullptr);
        const xcb_window_t parent = tree ? tree->parent : XCB_NONE;
        std::free(tree);
        return parent;
    }
    void destroy(xcb_window_t id)
    {
        // Synced so that a capture opened next sees the window already gone, as the closed-window
        // rows rely on.
        xcb_destroy_window(c, id);
        sync();
    }
    void resize(xcb_window_t id, int w, int h, const std::array<quint32, 4>& colours)
    {
        const xcb_pixmap_t pixmap = quadrants(w, h, colours);
        // The new background is set before the size changes, so the enlarged area is painted in
        // the new quadrants once cleared.
        xcb_change_window_attributes(c, id, XCB_CW_BACK_PIXMAP, &pixmap);
        const quint32 size[] = {quint32(w), quint32(h)};
        xcb_configure_window(c, id, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        xcb_clear_area(c, 0, id, 0, 0, 0, 0);
        xcb_free_pixmap(c, pixmap);
        sync();
    }
    // A GetInputFocus round trip: its reply can only come after every earlier request has been
    // processed, so returning means the server has applied them all.
    void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

    // Sets the screen and its one output to size, as a display settings
    // dialog does. Xvfb offers only its start size, so the mode is made here;
    // the server drops it when this connection closes.
    bool resizeScreen(QSize size)
    {
        // Announces RandR 1.5 to the server before any other RandR request, as the extension
        // expects; the reply carries nothing used here.
        std::free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
        xcb_randr_get_screen_resources_current_reply_t* res = xcb_randr_get_screen_resources_current_reply(
            c, xcb_randr_get_screen_resources_current(c, screen->root), nullptr);
        // A server with no CRTC or no output cannot change its screen mode this way, so the method
        // returns false and lets the caller's QVERIFY fail.
        if (!res || !xcb_randr_get_screen_resources_current_crtcs_length(res) ||
            !xcb_randr_get_screen_resources_current_outputs_length(res)) {
            std::free(res);
            return false;
        }
        // Only the first CRTC and the first output are driven; Xvfb's single output is the
        // screen's one monitor.
        const xcb_randr_crtc_t crtc = xcb_randr_get_screen_resources_current_crtcs(res)[0];
        xcb_randr_output_t output = xcb_randr_get_screen_resources_current_outputs(res)[0];
        const xcb_timestamp_t configTime = res->config_timestamp;
        xcb_randr_mode_t mode = XCB_NONE;
        const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(res);
        // Reuses an existing mode of exactly the wanted size, so restoring the start size finds
        // Xvfb's own mode and creates nothing.
        for (int i = 0; i < xcb_randr_get_screen_resources_current_modes_length(res); ++i) {
            if (modes[i].width == size.width() && modes[i].height == size.height())
                mode = modes[i].id;
        }
        std::free(res);
        if (mode == XCB_NONE) {
            const QByteArray name = QByteArray::number(size.width()) + "x" + QByteArray::number(size.height());
            xcb_randr_mode_info_t info{};
            // Sync and total values equal to the visible size give a mode with no blanking; with
            // dot_clock = w * h * 60 it refreshes at 60 Hz, e.g. 512 * 384 * 60 = 11796480.
            info.width = info.hsync_start = info.hsync_end = info.htotal = quint16(size.width());
            info.height = info.vsync_start = info.vsync_end = info.vtotal = quint16(size.height());
            info.dot_clock = quint32(size.width() * size.height() * 60);
            info.name_len = quint16(name.size());
            xcb_randr_create_mode_reply_t* made = xcb_randr_create_mode_reply(
                c, xcb_randr_create_mode(c, screen->root, info, quint32(name.size()), name.constData()), nullptr);
            if (!made)
                return false;
            mode = made->mode;
            std::free(made);
            // A new mode is only usable on an output after it has been added to that output's mode
            // list; the checked request makes a refusal visible here.
            if (xcb_generic_error_t* e = xcb_request_check(c, xcb_randr_add_output_mode_checked(c, output, mode))) {
                std::free(e);
                return false;
            }
        }
        // The output must fit the screen at every step: a shrinking screen
        // takes the smaller mode first, a growing one its size first.
        const QSize now = rootSize();
        // Compares areas: 640x480 (307200) to 512x384 (196608) is shrinking, so the CRTC takes the
        // small mode first and the screen shrinks after; growing back runs the other way.
        const bool shrinking = size.width() * size.height() < now.width() * now.height();
        auto setSize = [&] {
            xcb_generic_error_t* e = xcb_request_check(
                c, xcb_randr_set_screen_size_checked(c, screen->root, quint16(size.width()),
                                                     quint16(size.height()), 300, 200));
            std::free(e);
            return !e;
        };
        auto setMode = [&] {
            xcb_randr_set_crtc_config_reply_t* r = xcb_randr_set_crtc_config_reply(
                c, xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, configTime, 0, 0, mode,
                                             XCB_RANDR_ROTATION_ROTATE_0, 1, &output),
                nullptr);
            const bool ok = r && r->status == XCB_RANDR_SET_CONFIG_SUCCESS;
            std::free(r);
            return ok;
        };
        // The && stops at the first failing step, so a refused mode leaves the screen size as it
        // was.
        return shrinking ? setMode() && setSize() : setSize() && setMode();
    }
    // A RandR monitor of any rectangle, as a desktop splitting a wide screen
    // makes; the server drops it when this connection closes. The request is
    // built here: libxcb-randr's own SetMonitor call sends a broken length.
    xcb_atom_t addMonitor(const char* name, const QRect& rect)
    {
        std::free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
        // Interning with only_if_exists = 0 creates the atom if needed; the atom names the monitor
        // and is what removeMonitor passes to delete it.
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, quint16(strlen(name)), name), nullptr);
        if (!atom)
            return XCB_NONE;
        struct {
            xcb_randr_set_monitor_request_t head;
            xcb_randr_monitor_info_t info;
        } request{};
        request.head.window = screen->root;
        request.info.name = atom->atom;
        request.info.x = qint16(rect.x());
        request.info.y = qint16(rect.y());
        request.info.width = quint16(rect.width());
        request.info.height = quint16(rect.height());
        const xcb_atom_t monitorName = atom->atom;
        std::free(atom);
        // Count 1 (one iovec), the RandR extension, the SetMonitor opcode and 1 meaning the
        // request has no reply.
        static const xcb_protocol_request_t protocol = {1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
        // libxcb may write into the two iovecs before the vector it is given, so three are
        // declared and the data goes in the third.
        iovec parts[3];
        parts[2].iov_base = &request;
        parts[2].iov_len = sizeof request;
        const xcb_void_cookie_t cookie{xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &protocol)};
        // Checking the request waits for the server's verdict, so a refused rectangle returns
        // XCB_NONE rather than a name of a monitor that does not exist.
        if (xcb_generic_error_t* e = xcb_request_check(c, cookie)) {
            std::free(e);
            return XCB_NONE;
        }
        return monitorName;
    }
    void removeMonitor(xcb_atom_t name)
    {
        // Deletion is not checked; the sync makes listDisplays in a following test see the monitor
        // gone.
        xcb_randr_delete_monitor(c, screen->root, name);
        sync();
    }

    // Public so tests can issue their own requests, as coveredWindowIsCapturedWhole does for the
    // frame geometry.
    xcb_connection_t* c;
    xcb_screen_t* screen;
};

// The token's RGB at (x, y) as 0xRRGGBB, and its alpha.
quint32 rgbAt(const FrameToken& t, int x, int y, int* alpha = nullptr)
{
    // Tokens are read as four bytes per pixel, R, G, B, A, with rows bytesPerLine apart; x and y
    // must lie inside the token, nothing is bounds-checked.
    const auto* p = reinterpret_cast<const quint8*>(t.data.constData()) + std::size_t(y) * t.bytesPerLine + x * 4;
    if (alpha)
        *alpha = p[3];
    return (quint32(p[0]) << 16) | (quint32(p[1]) << 8) | p[2];
}

// Each channel may differ by at most 24: 0xff0000 against 0xe80a00 differs by 23 in red and 10 in
// green, so it counts as near, while 0xe00000 does not.
bool near(quint32 a, quint32 b)
{
    for (int shift : {0, 8, 16}) {
        if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > 24)
            return false;
    }
    return true;
}

// Checks the quadrant centres of the picture placed at rect inside the token.
QString quadrantMismatch(const FrameToken& t, const QRect& rect, const std::array<quint32, 4>& colours)
{
    // Centres of the quadrants in the same order as colours, a quarter of the way in from each
    // edge, so scaling blur along the middle lines and the rect edges does not reach them.
    const QPoint centres[4] = {{rect.left() + rect.width() / 4, rect.top() + rect.height() / 4},
                               {rect.left() + rect.width() * 3 / 4, rect.top() + rect.height() / 4},
                               {rect.left() + rect.width() / 4, rect.top() + rect.height() * 3 / 4},
                               {rect.left() + rect.width() * 3 / 4, rect.top() + rect.height() * 3 / 4}};
    for (int i = 0; i < 4; ++i) {
        int alpha = 0;
        const quint32 got = rgbAt(t, centres[i].x(), centres[i].y(), &alpha);
        // Alpha must be exactly 255: a picture that is transparent where the capture placed it
        // fails even if its colour is right.
        if (!near(got, colours[std::size_t(i)]) || alpha != 255)
            return QStringLiteral("quadrant %1: %2 alpha %3, wanted %4")
                .arg(i)
                .arg(got, 6, 16, QLatin1Char('0'))
                .arg(alpha)
                .arg(colours[std::size_t(i)], 6, 16, QLatin1Char('0'));
    }
    return {};
}

// Waits for a token whose quadrants match: a minute, ended as soon as one
// does (a capture through the library under a sanitizer on a busy machine
// gives its first picture after several seconds).
QString waitForQuadrants(DecoderRig& rig, const QRect& rect, const std::array<quint32, 4>& colours,
                         int timeoutMs = kEventuallyMs)
{
    // Stays "no picture" if no token arrives before the timeout; otherwise it holds the mismatch
    // of the last token looked at.
    QString mismatch = QStringLiteral("no picture");
    (void)QTest::qWaitFor(
        [&] {
            // Only the newest token is checked on each poll, so older pictures showing earlier
            // colours do not end the wait.
            const FrameTokenPtr t = rig.pictures.last();
            if (!t)
                return false;
            mismatch = quadrantMismatch(*t, rect, colours);
            return mismatch.isEmpty();
        },
        timeoutMs);
    return mismatch;
}

// Top-left red, top-right green, bottom-left blue, bottom-right white, the order quadrants and
// quadrantMismatch use.
const std::array<quint32, 4> kQuadrants{kRed, kGreen, kBlue, kWhite};

// A captured picture's time is its time since the capture started (what a
// channel's time label shows), so never more than the time from the open
// (steady clock, microseconds) to its arrival.
QString timeSinceCaptureStartMismatch(const DecoderRig& rig, std::int64_t openedUs)
{
    for (const PictureCollector::Picture& p : rig.pictures.pictures()) {
        // A picture whose time is negative, or exceeds the microseconds from openedUs to its own
        // arrival, fails; e.g. a picture arriving 200000 us after the open may carry any time from
        // 0 to 200000.
        if (p.ptsUs < 0 || p.ptsUs > p.arrivalUs - openedUs)
            return QStringLiteral("picture at %1 us arrived %2 us after the open").arg(p.ptsUs).arg(p.arrivalUs - openedUs);
    }
    return {};
}

} // namespace

class TestScreenCapture : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void captureItems_data();
    void captureItems();
    void monitorThroughDecoder_data();
    void monitorThroughDecoder();
    void invalidMonitorIndexIsReported();
    void missingCaptureTargetIsTold_data();
    void missingCaptureTargetIsTold();
    void noDisplayIsReported_data();
    void noDisplayIsReported();
    void monitorFollowsScreenSize_data();
    void monitorFollowsScreenSize();
    void monitorPastScreenEdgeIsClipped_data();
    void monitorPastScreenEdgeIsClipped();
    void playAfterPauseShowsChangedScreen();
    void windowHandles_data();
    void windowHandles();
    void coveredWindowIsCapturedWhole();
    void windowClosedDuringCaptureIsReported();
    void resizedWindowKeepsBeingCaptured();
    void fitTable_data();
    void fitTable();
    void libraryBesideProgram_data();
    void libraryBesideProgram();

private:
    // Both processes run for the whole test case; Xvfb's display is exported in DISPLAY for the
    // decoder and the Painter.
    testsupport::PeerProcess xvfb;
    testsupport::PeerProcess openbox;
    // Created after openbox so its connection sees a managed server; reset before DISPLAY is unset
    // in cleanupTestCase.
    std::unique_ptr<Painter> painter;
};

void TestScreenCapture::initTestCase()
{
    QString error;
    // A 640x480 screen at depth 24, the size every monitor test and the fit geometry below assume.
    const QString display = testsupport::startXvfb(xvfb, &error, "640x480x24");
    QVERIFY2(!display.isEmpty(), qPrintable("needs Xvfb (package xvfb): " + error));
    // The decoder and Painter find the server through DISPLAY in this process; openbox gets it
    // through its own environment below.
    qputenv("DISPLAY", display.toUtf8());
    // Window capture meets real frames: openbox reparents every client
    // into a decorated frame, which is what gets captured.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    QVERIFY2(openbox.start("openbox", {}, 0, testsupport::PeerProcess::Wait::None, 10000, env),
             qPrintable("needs openbox: " + openbox.errorString()));
    painter = std::make_unique<Painter>();
    // Painted before any test so monitor captures have known colours; tests that repaint put this
    // back.
    painter->paintRoot(kQuadrants);
    // Managed means framed: wait until openbox frames a probe window.
    const xcb_window_t probe = painter->window(0, 0, 20, 20, kQuadrants);
    // window() only waits up to 5 s, so this check is what fails when openbox never manages
    // windows.
    QVERIFY2(painter->parentOf(probe) != painter->screen->root, "openbox never framed a window");
    painter->destroy(probe);
}

void TestScreenCapture::cleanupTestCase()
{
    // Closes the Painter's connection while DISPLAY still names the server.
    painter.reset();
    qunsetenv("DISPLAY");
}

void TestScreenCapture::captureItems_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<int>("monitor");
    QTest::addColumn<bool>("wantsLibrary");
    QTest::addColumn<quint64>("window");
    QTest::newRow("plain") << "desktop://capture?monitor=2" << 2 << false << quint64(0);
    // An index that is negative, not a number or past int range comes back as 0.
    QTest::newRow("negative monitor") << "desktop://capture?monitor=-1" << 0 << false << quint64(0);
    QTest::newRow("not a number") << "desktop://capture?monitor=abc" << 0 << false << quint64(0);
    QTest::newRow("beyond int") << "desktop://capture?monitor=99999999999" << 0 << false << quint64(0);
    // The table expects wgc=1 and wgc=TRUE to ask for the library and wgc=yes not to.
    QTest::newRow("wgc 1") << "desktop://capture?monitor=1&wgc=1" << 1 << true << quint64(0);
    QTest::newRow("wgc TRUE") << "desktop://capture?monitor=0&wgc=TRUE" << 0 << true << quint64(0);
    QTest::newRow("wgc yes") << "desktop://capture?monitor=0&wgc=yes" << 0 << false << quint64(0);
    // Window handles take hex with 0x or 0X or plain decimal; a bad or missing handle gives 0.
    QTest::newRow("hex") << "wgc://capture?hwnd=0x1a00003" << 0 << false << quint64(0x1a00003);
    QTest::newRow("hex mixed case") << "wgc://capture?hwnd=0X1A00003" << 0 << false << quint64(0x1a00003);
    QTest::newRow("decimal") << "wgc://capture?hwnd=27262979" << 0 << false << quint64(27262979);
    QTest::newRow("garbage") << "wgc://capture?hwnd=0xzz" << 0 << false << quint64(0);
    QTest::newRow("missing") << "wgc://capture" << 0 << false << quint64(0);
}

void TestScreenCapture::captureItems()
{
    QFETCH(QString, source);
    QFETCH(int, monitor);
    QFETCH(bool, wantsLibrary);
    QFETCH(quint64, window);
    // These calls parse the string only; no server or decoder is involved.
    QCOMPARE(captureMonitorIndexOf(source), monitor);
    QCOMPARE(captureWantsLibraryOf(source), wantsLibrary);
    QCOMPARE(captureWindowHandleOf(source), window);
}

void TestScreenCapture::monitorThroughDecoder_data()
{
    QTest::addColumn<QString>("source");
    QTest::newRow("duplicator") << "desktop://capture?monitor=0";
    // An index that parses to nothing falls back to monitor 0, as captureItems expects, so this
    // captures like the first row.
    QTest::newRow("unreadable index captures output 0") << "desktop://capture?monitor=x";
    QTest::newRow("through the library") << "desktop://capture?monitor=0&wgc=1";
}

void TestScreenCapture::monitorThroughDecoder()
{
    QFETCH(QString, source);
    // A 1280x720 target wider than the screen's 4:3, so the picture gets side bars.
    DecoderRig rig(QSize(1280, 720));
    // Taken before open so every picture's arrival is later than this.
    const std::int64_t openedUs = steadyNowNs() / 1000;
    rig.open(source);
    // 640x480 fitted into 1280x720: 960x720 with bars of 160 columns.
    QCOMPARE(waitForQuadrants(rig, QRect(160, 0, 960, 720), kQuadrants), QString());
    // The token that matched, or a later one with the same content.
    const FrameTokenPtr t = rig.pictures.last();
    QCOMPARE(QSize(t->width, t->height), QSize(1280, 720));
    int alpha = 0;
    // x = 40 lies in the left bar (0 to 159), which must be opaque black; 1240 lies in the right
    // bar starting at 1120.
    QCOMPARE(rgbAt(*t, 40, 360, &alpha), 0u);
    QCOMPARE(alpha, 255);
    QCOMPARE(rgbAt(*t, 1240, 360), 0u);
    QVERIFY(rig.recorder.errors.isEmpty());
    // Polled because the coded size may be published after the first picture.
    QTRY_COMPARE(rig.decoder.codedSourceSize(), QSize(640, 480));
    QCOMPARE(timeSinceCaptureStartMismatch(rig, openedUs), QString());
}

void TestScreenCapture::invalidMonitorIndexIsReported()
{
    DecoderRig rig;
    // The Xvfb server has one monitor, index 0, so 3 does not exist.
    rig.open("desktop://capture?monitor=3");
    QTRY_COMPARE(rig.recorder.failures.size(), std::size_t(1));
    QCOMPARE(rig.recorder.failures.front().reason, FailureReason::NoSuchMonitor);
    QCOMPARE(rig.recorder.failures.front().task, MediaTask::OpenSource);
    // The failure comes from opening, so no picture is ever handed out.
    QCOMPARE(rig.pictures.count(), 0);
}

void TestScreenCapture::missingCaptureTargetIsTold_data()
{
    QTest::addColumn<QString>("source"); // "closed": a window that was there and is gone
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("chinese");
    QTest::newRow("monitor beyond the display")
        << "desktop://capture?monitor=3" << "Cannot open desktop://capture?monitor=3: there is no monitor with this number"
        << "无法打开 desktop://capture?monitor=3：没有这个编号的显示器";
    QTest::newRow("monitor through the library beyond the display")
        << "desktop://capture?monitor=7&wgc=1"
        << "Cannot open desktop://capture?monitor=7&wgc=1: there is no monitor with this number"
        << "无法打开 desktop://capture?monitor=7&wgc=1：没有这个编号的显示器";
    QTest::newRow("window that never existed")
        << "wgc://capture?hwnd=0x7ffffff0"
        << "Cannot open wgc://capture?hwnd=0x7ffffff0: the window does not exist or has been closed"
        << "无法打开 wgc://capture?hwnd=0x7ffffff0：窗口不存在或已关闭";
    QTest::newRow("window closed before the capture")
        << "closed" << "Cannot open wgc://capture?hwnd=%1: the window does not exist or has been closed"
        << "无法打开 wgc://capture?hwnd=%1：窗口不存在或已关闭";
    QTest::newRow("no window named") << "wgc://capture?hwnd=0"
                                     << "Cannot open wgc://capture?hwnd=0: the window does not exist or has been closed"
                                     << "无法打开 wgc://capture?hwnd=0：窗口不存在或已关闭";
}

void TestScreenCapture::missingCaptureTargetIsTold()
{
    QFETCH(QString, source);
    QFETCH(QString, english);
    QFETCH(QString, chinese);
    // The closed window's id exists only at run time, so the row's %1 placeholders are filled
    // here.
    if (source == "closed") {
        // Created and destroyed at once, so the id was valid and is now gone when the capture
        // opens.
        const xcb_window_t gone = painter->window(0, 0, 50, 50, kQuadrants);
        painter->destroy(gone);
        source = QStringLiteral("wgc://capture?hwnd=%1").arg(gone);
        english = english.arg(gone);
        chinese = chinese.arg(gone);
    }
    DecoderRig rig;
    rig.open(source);
    QTRY_COMPARE(rig.recorder.failures.size(), std::size_t(1));
    // Workers stop before the messages are compared so no second failure is added while the checks
    // read the first.
    rig.decoder.stopWorkers();
    QCOMPARE(failureMessage(rig.recorder.failures.front(), false), english);
    QCOMPARE(failureMessage(rig.recorder.failures.front(), true), chinese);
    QCOMPARE(rig.pictures.count(), 0);
}

void TestScreenCapture::noDisplayIsReported_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<QString>("message");
    // %1 is filled with each row's source below.
    const QString english = "Cannot open %1: no X display can be reached (DISPLAY is not set or the X server does "
                            "not answer; a Wayland-only session cannot be captured)";
    const QString chinese = "无法打开 %1：无法连接 X 显示（未设置 DISPLAY 或 X 服务器不可达；仅 Wayland 时无法采集桌面）";
    // Each source gets an English and a Chinese row, the flag selecting the language in
    // failureMessage.
    for (bool inChinese : {false, true}) {
        const QString sentence = inChinese ? chinese : english;
        const char* language = inChinese ? ", Chinese" : ", English";
        QTest::addRow("monitor%s", language)
            << "desktop://capture?monitor=0" << inChinese << sentence.arg("desktop://capture?monitor=0");
        QTest::addRow("monitor through the library%s", language)
            << "desktop://capture?monitor=0&wgc=1" << inChinese << sentence.arg("desktop://capture?monitor=0&wgc=1");
        // No window handle can be checked without a display: what is missing
        // is the display, not a valid handle.
        QTest::addRow("window%s", language)
            << "wgc://capture?hwnd=0x400001" << inChinese << sentence.arg("wgc://capture?hwnd=0x400001");
    }
}

void TestScreenCapture::noDisplayIsReported()
{
    QFETCH(QString, source);
    QFETCH(bool, chinese);
    QFETCH(QString, message);
    // A Wayland-only session has no X display to capture.
    const QByteArray display = qgetenv("DISPLAY");
    // Without DISPLAY the capture cannot find the Xvfb server and must report that instead of
    // opening.
    qunsetenv("DISPLAY");
    DecoderRig rig;
    rig.open(source);
    // The error signal is awaited; the failure record is checked only after the workers have
    // stopped.
    QTRY_COMPARE(rig.recorder.errors.size(), 1);
    rig.decoder.stopWorkers();
    // Restored before any check that could end the test, so later tests still reach Xvfb.
    qputenv("DISPLAY", display);
    QCOMPARE(rig.recorder.failures.size(), std::size_t(1));
    QCOMPARE(failureMessage(rig.recorder.failures.front(), chinese), message);
    QCOMPARE(rig.pictures.count(), 0);
}

void TestScreenCapture::monitorFollowsScreenSize_data()
{
    QTest::addColumn<QString>("source");
    QTest::newRow("duplicator") << "desktop://capture?monitor=0";
    QTest::newRow("through the library") << "desktop://capture?monitor=0&wgc=1";
}

void TestScreenCapture::monitorFollowsScreenSize()
{
    QFETCH(QString, source);
    // Taken from the server, so restore returns to whatever size the screen had when the test
    // started.
    const QSize start = painter->rootSize();
    // The guard runs even when a QVERIFY below returns early, so later tests find the 640x480
    // screen with kQuadrants.
    auto restore = qScopeGuard([&] {
        painter->resizeScreen(start);
        painter->paintRoot(kQuadrants);
    });
    // The token is 640x480 and both screen sizes here are 4:3, so either fills it with no bars and
    // the same rect applies throughout.
    DecoderRig rig(QSize(640, 480));
    rig.open(source);
    QCOMPARE(waitForQuadrants(rig, QRect(0, 0, 640, 480), kQuadrants), QString());

    // The screen shrinks while the capture runs; its monitor with it.
    QVERIFY(painter->resizeScreen(QSize(512, 384)));
    QCOMPARE(painter->rootSize(), QSize(512, 384));
    const std::array<quint32, 4> changed{kYellow, kBlue, kGreen, kRed};
    painter->paintRoot(changed);
    // Only after the capture has picked up the new size do the new colours show in all four
    // quadrant centres.
    QCOMPARE(waitForQuadrants(rig, QRect(0, 0, 640, 480), changed), QString());
    QTRY_COMPARE(rig.decoder.codedSourceSize(), QSize(512, 384));

    // And grows back.
    QVERIFY(painter->resizeScreen(start));
    painter->paintRoot(kQuadrants);
    QCOMPARE(waitForQuadrants(rig, QRect(0, 0, 640, 480), kQuadrants), QString());
    QTRY_COMPARE(rig.decoder.codedSourceSize(), start);
    QVERIFY(rig.recorder.errors.isEmpty());
    rig.decoder.stopWorkers();
}

void TestScreenCapture::monitorPastScreenEdgeIsClipped_data()
{
    QTest::addColumn<QString>("source"); // %1: the monitor's index
    QTest::addColumn<QRect>("monitor");
    // The part of the monitor inside the screen: a monitor at (160, 120) sized 640x480 keeps
    // 480x360 of it, and one at (-160, -120) keeps its bottom-right 480x360 from the screen
    // origin.
    QTest::addColumn<QRect>("onScreen"); // of the 640x480 screen
    const QString duplicator = "desktop://capture?monitor=%1";
    const QString library = "desktop://capture?monitor=%1&wgc=1";
    for (const QString& source : {duplicator, library}) {
        // The row name prefix keeps names unique between the two source patterns.
        const QByteArray path = source == library ? "library: " : "duplicator: ";
        QTest::newRow(path + "past the right and bottom edges")
            << source << QRect(160, 120, 640, 480) << QRect(160, 120, 480, 360);
        QTest::newRow(path + "before the left and top edges")
            << source << QRect(-160, -120, 640, 480) << QRect(0, 0, 480, 360);
    }
}

void TestScreenCapture::monitorPastScreenEdgeIsClipped()
{
    QFETCH(QString, source);
    QFETCH(QRect, monitor);
    QFETCH(QRect, onScreen);
    // Repainted because an earlier test may have left other colours.
    painter->paintRoot(kQuadrants);
    const xcb_atom_t name = painter->addMonitor("half-off", monitor);
    QVERIFY(name != XCB_NONE);
    auto remove = qScopeGuard([&] { painter->removeMonitor(name); });
    int index = -1;
    // The added monitor's index is looked up by its geometry rather than assumed to follow the
    // screen's output.
    for (const DisplayInfo& display : listDisplays()) {
        if (display.geometry == monitor)
            index = display.outputIndex;
    }
    QVERIFY2(index >= 0, "the server does not list the added monitor");

    // The part shown fills the 640x480 token; a grid of points across it
    // must show the screen's quadrant colours of the places they come from.
    DecoderRig rig(QSize(640, 480));
    // The index is inserted into the source's %1.
    rig.open(source.arg(index));
    QString mismatch = "no picture";
    const bool shown = QTest::qWaitFor(
        [&] {
            const FrameTokenPtr t = rig.pictures.last();
            if (!t)
                return false;
            mismatch.clear();
            // Points every 40 pixels from 20, 16 by 12 of them, each mapped back to the screen:
            // with onScreen (160, 120, 480, 360) token x = 180 comes from screen x = 160 + 180 *
            // 480 / 640 = 295.
            for (int tx = 20; tx < 640 && mismatch.isEmpty(); tx += 40) {
                for (int ty = 20; ty < 480 && mismatch.isEmpty(); ty += 40) {
                    const int x = onScreen.x() + tx * onScreen.width() / 640;
                    const int y = onScreen.y() + ty * onScreen.height() / 480;
                    // Points within 8 pixels of the screen's middle lines (x = 320, y = 240) are
                    // skipped: tx = 220 maps to 325 and is not checked.
                    if (std::abs(x - 320) < 8 || std::abs(y - 240) < 8)
                        continue; // the scaler blends across the edges
                    // The screen's quadrant that the source point lies in, indexed like
                    // kQuadrants.
                    const quint32 wanted = kQuadrants[std::size_t((y >= 240 ? 2 : 0) + (x >= 320 ? 1 : 0))];
                    if (!near(rgbAt(*t, tx, ty), wanted))
                        mismatch = QStringLiteral("(%1, %2) from the screen's (%3, %4)").arg(tx).arg(ty).arg(x).arg(y);
                }
            }
            return mismatch.isEmpty();
        },
        kEventuallyMs);
    QVERIFY2(shown, qPrintable(mismatch));
    // The coded size is the clipped part, 480x360 for both rows, not the monitor's 640x480.
    QTRY_COMPARE(rig.decoder.codedSourceSize(), onScreen.size());
    QVERIFY(rig.recorder.errors.isEmpty());
    rig.decoder.stopWorkers();
}

void TestScreenCapture::playAfterPauseShowsChangedScreen()
{
    painter->paintRoot(kQuadrants);
    DecoderRig rig(QSize(640, 480));
    rig.open("desktop://capture?monitor=0");
    QCOMPARE(waitForQuadrants(rig, QRect(0, 0, 640, 480), kQuadrants), QString());
    // Pauses stream 0; the second argument is the playing flag.
    rig.decoder.setPlayback(0, false);
    QTest::qWait(100);
    const std::array<quint32, 4> changed{kYellow, kBlue, kGreen, kRed};
    painter->paintRoot(changed);
    QTest::qWait(100);
    const FrameTokenPtr paused = rig.pictures.last();
    // While paused the last picture still shows the old colours, even though the screen changed
    // 100 ms earlier.
    QVERIFY(quadrantMismatch(*paused, QRect(0, 0, 640, 480), kQuadrants).isEmpty());
    rig.decoder.setPlayback(0, true);
    // On play the capture reads the screen again and shows the changed colours.
    QCOMPARE(waitForQuadrants(rig, QRect(0, 0, 640, 480), changed), QString());
    // Puts back the colours later tests expect.
    painter->paintRoot(kQuadrants);
}

void TestScreenCapture::windowHandles_data()
{
    QTest::addColumn<QString>("pattern"); // %1: the window id
    QTest::addColumn<bool>("child");
    QTest::addColumn<bool>("captured");
    QTest::newRow("0x hex") << "wgc://capture?hwnd=0x%1" << false << true;
    QTest::newRow("0X mixed case") << "wgc://capture?hwnd=0X%1" << false << true;
    QTest::newRow("decimal") << "wgc://capture?hwnd=%1" << false << true;
    // A child window's handle is resolved to its top-level window, which is what gets captured.
    QTest::newRow("child captures its top level") << "wgc://capture?hwnd=0x%1" << true << true;
    QTest::newRow("zero") << "wgc://capture?hwnd=0" << false << false;
    QTest::newRow("garbage") << "wgc://capture?hwnd=window" << false << false;
    QTest::newRow("closed window") << "closed" << false << false;
}

void TestScreenCapture::windowHandles()
{
    QFETCH(QString, pattern);
    QFETCH(bool, child);
    QFETCH(bool, captured);
    // Framed by openbox; a 320x240 token fits it with no bars only if the capture takes the client
    // window, not the frame.
    const xcb_window_t window = painter->window(100, 80, 320, 240, kQuadrants);
    xcb_window_t named = window;
    if (child)
        named = painter->window(10, 10, 40, 30, {kYellow, kYellow, kYellow, kYellow}, window);
    QString source;
    if (pattern == "closed") {
        const xcb_window_t gone = painter->window(0, 0, 50, 50, kQuadrants);
        painter->destroy(gone);
        source = QStringLiteral("wgc://capture?hwnd=%1").arg(gone);
    } else if (pattern.contains("0X")) {
        // Uppercase hex with the first character taken back from the lowercase form, so an id
        // starting with a letter yields mixed case; an id starting with a digit is all upper case.
        source = pattern.arg(QString::number(named, 16).toUpper().replace(0, 1, QString::number(named, 16).left(1)));
    } else if (pattern.contains("0x")) {
        source = pattern.arg(QString::number(named, 16));
    } else {
        // Rows without %1 (zero, garbage) use the pattern as it is.
        source = pattern.contains("%1") ? pattern.arg(named) : pattern;
    }
    DecoderRig rig(QSize(320, 240));
    // Only used by the captured rows, to check picture times.
    const std::int64_t openedUs = steadyNowNs() / 1000;
    rig.open(source);
    if (captured) {
        // The child's yellow corner sits inside the red quadrant's corner,
        // away from the centre that is checked.
        QCOMPARE(waitForQuadrants(rig, QRect(0, 0, 320, 240), kQuadrants), QString());
        QVERIFY(rig.recorder.errors.isEmpty());
        QCOMPARE(timeSinceCaptureStartMismatch(rig, openedUs), QString());
    } else {
        // Every failing row, including the closed window, reports NoSuchWindow with exactly one
        // error and no picture.
        QTRY_COMPARE(rig.recorder.failures.size(), std::size_t(1));
        QCOMPARE(rig.recorder.failures.front().reason, FailureReason::NoSuchWindow);
        QCOMPARE(rig.recorder.errors.size(), 1);
        QCOMPARE(rig.pictures.count(), 0);
    }
    rig.decoder.stopWorkers();
    // The child, when made, goes with its parent.
    painter->destroy(window);
}

void TestScreenCapture::coveredWindowIsCapturedWhole()
{
    // A framed window; the frame's position depends on openbox, so it is read back below.
    const xcb_window_t window = painter->window(50, 50, 320, 240, kQuadrants);
    // Over the window's left half, wherever openbox put its frame.
    xcb_get_geometry_reply_t* frame = xcb_get_geometry_reply(
        painter->c, xcb_get_geometry(painter->c, painter->parentOf(window)), nullptr);
    QVERIFY(frame);
    // Override-redirect, so openbox neither frames nor moves it; 170 wide from the frame's left
    // edge, it covers the frame border and the window's red and blue quadrant centres at x = 80.
    const xcb_window_t cover =
        painter->window(frame->x, frame->y, 170, 300, {kYellow, kYellow, kYellow, kYellow}, XCB_NONE, true);
    // The reply's position was read in the call above, so it is freed only now.
    std::free(frame);
    DecoderRig rig(QSize(320, 240));
    rig.open(QStringLiteral("wgc://capture?hwnd=0x%1").arg(window, 0, 16));
    // The left centres must still be red and blue, so the capture reads the window's own contents
    // and not the screen where the cover is.
    QCOMPARE(waitForQuadrants(rig, QRect(0, 0, 320, 240), kQuadrants), QString());
    rig.decoder.stopWorkers();
    painter->destroy(cover);
    painter->destroy(window);
}

void TestScreenCapture::windowClosedDuringCaptureIsReported()
{
    const xcb_window_t window = painter->window(50, 50, 320, 240, kQuadrants);
    DecoderRig rig(QSize(320, 240));
    rig.open(QStringLiteral("wgc://capture?hwnd=0x%1").arg(window, 0, 16));
    QCOMPARE(waitForQuadrants(rig, QRect(0, 0, 320, 240), kQuadrants), QString());
    // Destroyed while the capture runs, so the failure comes while reading, not at opening.
    painter->destroy(window);
    QTRY_COMPARE(rig.recorder.failures.size(), std::size_t(1));
    QCOMPARE(rig.recorder.errors.size(), 1);
    const MediaFailure& failure = rig.recorder.failures.front();
    // The target is taken from the failure itself, which names the source as opened.
    QCOMPARE(failureMessage(failure, false),
             QStringLiteral("Cannot go on reading %1: the window does not exist or has been closed").arg(failure.target));
    QCOMPARE(failureMessage(failure, true), QStringLiteral("无法继续读取 %1：窗口不存在或已关闭").arg(failure.target));
}

void TestScreenCapture::resizedWindowKeepsBeingCaptured()
{
    const xcb_window_t window = painter->window(0, 0, 320, 240, kQuadrants);
    DecoderRig rig(QSize(640, 480));
    // A 320x240 window in a 640x480 token fills it by doubling.
    rig.open(QStringLiteral("wgc://capture?hwnd=0x%1").arg(window, 0, 16));
    QCOMPARE(waitForQuadrants(rig, QRect(0, 0, 640, 480), kQuadrants), QString());
    const std::array<quint32, 4> changed{kYellow, kBlue, kGreen, kRed};
    // 600x400 in new colours; the capture must follow both size and content.
    painter->resize(window, 600, 400, changed);
    // The frame adds openbox's decoration (a few pixels, a title bar) to
    // 600x400; fitted into 640x480 it fills the width, roughly centred.
    QCOMPARE(waitForQuadrants(rig, QRect(0, 27, 640, 426), changed), QString());
    const QSize captured = rig.decoder.codedSourceSize();
    // The captured size is the frame: 600x400 plus a few pixels of border and the title bar, hence
    // the bounds.
    QVERIFY2(captured.width() >= 600 && captured.width() < 620 && captured.height() >= 400 && captured.height() < 440,
             qPrintable(QStringLiteral("%1x%2").arg(captured.width()).arg(captured.height())));
    rig.decoder.stopWorkers();
    painter->destroy(window);
}

void TestScreenCapture::fitTable_data()
{
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<int>("stride");
    QTest::addColumn<QSize>("target");
    QTest::addColumn<QRect>("placed"); // empty: nothing delivered
    // 1280x1024 scaled to 1080 high is 1280 * 1080 / 1024 = 1350 wide, leaving (1920 - 1350) / 2 =
    // 285 columns each side.
    QTest::newRow("1280x1024 into 1080p: bars of 285") << QSize(1280, 1024) << 1280 * 4 << QSize(1920, 1080)
                                                        << QRect(285, 0, 1350, 1080);
    QTest::newRow("same size") << QSize(640, 360) << 640 * 4 << QSize(640, 360) << QRect(0, 0, 640, 360);
    QTest::newRow("small picture is upscaled") << QSize(160, 90) << 160 * 4 << QSize(640, 360)
                                               << QRect(0, 0, 640, 360);
    // Rows of 1280 bytes carry 301 * 4 = 1204 bytes of picture and padding; 301x201 to 360 high is
    // about 539 wide, placed as 540 with 50-column bars.
    QTest::newRow("odd size, padded rows") << QSize(301, 201) << 1280 << QSize(640, 360) << QRect(50, 0, 540, 360);
    // A stride four bytes short of a row: the table expects nothing delivered.
    QTest::newRow("stride too short") << QSize(320, 240) << 320 * 4 - 4 << QSize(640, 360) << QRect();
    QTest::newRow("empty picture") << QSize(0, 240) << 0 << QSize(640, 360) << QRect();
}

void TestScreenCapture::fitTable()
{
    QFETCH(QSize, picture);
    QFETCH(int, stride);
    QFETCH(QSize, target);
    QFETCH(QRect, placed);
    const int w = picture.width();
    const int h = picture.height();
    // Rows overlap when the stride is too short; the last row still fits.
    std::vector<quint8> bgra(std::size_t(std::max(1, stride)) * std::max(0, h - 1) + std::size_t(w) * 4 + 4, 0);
    const quint32 bgr[4] = {0x0000ff, 0x00ff00, 0xff0000, 0xffffff}; // red, green, blue, white as B,G,R bytes
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The same quadrant split as quadrants(): the right half starts at w / 2.
            const int q = (y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0);
            quint8* p = bgra.data() + std::size_t(y) * stride + x * 4;
            // Bytes in memory are B, G, R, A; for red (0x0000ff here) p[0] and p[1] are 0 and p[2]
            // is 255.
            p[0] = quint8(bgr[q] >> 16);
            p[1] = quint8(bgr[q] >> 8);
            p[2] = quint8(bgr[q]);
            p[3] = 255;
        }
    }
    FramePool pool(2, target.width(), target.height());
    FFmpegVideoDecoder decoder(&pool);
    PictureCollector collected;
    decoder.setFrameCallback(collected.callback());
    // Hands the buffer to the decoder as one captured picture with time 4242 us, bypassing any
    // real capture.
    FFmpegVideoDecoderProbe::deliverCaptured(decoder, bgra.data(), w, h, stride, &pool, target, 4242);
    if (placed.isEmpty()) {
        QCOMPARE(collected.count(), 0);
        return;
    }
    QCOMPARE(collected.count(), 1);
    const FrameTokenPtr t = collected.last();
    QCOMPARE(QSize(t->width, t->height), target);
    QCOMPARE(t->ptsUs, 4242);
    QCOMPARE(quadrantMismatch(*t, placed, kQuadrants), QString());
    // Rows with side bars check the column on each side of the placed picture: opaque black.
    if (placed.left() > 0) {
        int alpha = 0;
        QCOMPARE(rgbAt(*t, placed.left() - 1, target.height() / 2, &alpha), 0u);
        QCOMPARE(alpha, 255);
        QCOMPARE(rgbAt(*t, placed.right() + 1, target.height() / 2), 0u);
    }
}

void TestScreenCapture::libraryBesideProgram_data()
{
    QTest::addColumn<QByteArray>("copyBody"); // empty: no library at all
    QTest::addColumn<QString>("source");       // %1: a live window id
    QTest::addColumn<bool>("pictures");
    QTest::addColumn<QString>("error");

    // The monitor case expects the same sentence as the window case.
    const QString windowTooLarge =
        "the picture is larger than capture can take; make the window smaller or lower the resolution";
    const QString monitorTooLarge = windowTooLarge;
    const QString notFound =
        "the window capture library libwgccapture.so is missing or damaged (it belongs beside the program)";
    // Without the library a monitor capture is still expected to give pictures through another
    // path and report nothing.
    QTest::newRow("no library: monitor falls back silently")
        << QByteArray() << "desktop://capture?monitor=0&wgc=1" << true << QString();
    QTest::newRow("no library: window reports it") << QByteArray() << "wgc://capture?hwnd=%1" << false << notFound;
    // A size past the buffer must be refused before anything reads it.
    QTest::newRow("window wider than the buffer")
        << QByteArray("*w = 100000; *h = 100000; return 0;") << "wgc://capture?hwnd=%1" << false << windowTooLarge;
    // (cap / 4 + 1) * 4 bytes exceed cap by up to four bytes, the smallest size that no longer
    // fits.
    QTest::newRow("one byte too many")
        << QByteArray("*w = cap / 4 + 1; *h = 1; return 0;") << "wgc://capture?hwnd=%1" << false << windowTooLarge;
    // 65536 * 65536 is 2^32, which wraps in a 32-bit int, so a size check multiplying in int could
    // pass it.
    QTest::newRow("product overflows int")
        << QByteArray("*w = 65536; *h = 65536; return 0;") << "wgc://capture?hwnd=%1" << false << windowTooLarge;
    QTest::newRow("negative size")
        << QByteArray("*w = -4; *h = 300; return 0;") << "wgc://capture?hwnd=%1" << false << windowTooLarge;
    QTest::newRow("monitor larger than the buffer")
        << QByteArray("*w = 100000; *h = 100000; return 0;") << "desktop://capture?monitor=0&wgc=1" << false
        << monitorTooLarge;
    // Return codes -4 and -5 from the library are expected to be told as the too-large and
    // window-gone messages.
    QTest::newRow("library says too large")
        << QByteArray("return -4;") << "wgc://capture?hwnd=%1" << false << windowTooLarge;
    QTest::newRow("window gone") << QByteArray("return -5;") << "wgc://capture?hwnd=%1" << false
                                 << "the window does not exist or has been closed";
}

void TestScreenCapture::libraryBesideProgram()
{
    QFETCH(QByteArray, copyBody);
    QFETCH(QString, source);
    QFETCH(bool, pictures);
    QFETCH(QString, error);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    // Two levels deep inside a fresh directory, so the only libwgccapture.so beside the helper is
    // the one compiled here, or none.
    const QString appDir = root.path() + "/a/b";
    QVERIFY(QDir().mkpath(appDir));
    const QString helper = appDir + "/helper_capturechannel";
    QVERIFY(QFile::copy(QString(QUORB_TEST_BIN_DIR) + "/helper_capturechannel", helper));
    if (!copyBody.isEmpty()) {
        // A stub library: create returns the handle itself as the pointer, destroy does nothing,
        // and the copy function runs the row's body with the buffer capacity in cap.
        const QByteArray library =
            "#define X extern \"C\" __attribute__((visibility(\"default\")))\n"
            "X void* wgc_capture_create(unsigned long w) { return (void*)w; }\n"
            "X void* wgc_capture_create_monitor(unsigned long m) { return (void*)m; }\n"
            "X void wgc_capture_destroy(void*) {}\n"
            "X int wgc_capture_copy_bgra(void*, unsigned char*, int cap, int* w, int* h, long long* t) { " +
            copyBody + " }\n";
        QProcess compiler;
        // Reads the source from stdin ("-" with "-x c++") and writes the library beside the
        // helper.
        compiler.start("g++", {"-shared", "-fPIC", "-x", "c++", "-", "-o", appDir + "/libwgccapture.so"});
        QVERIFY2(compiler.waitForStarted(), "needs g++");
        compiler.write(library);
        compiler.closeWriteChannel();
        QVERIFY(compiler.waitForFinished(60000));
        QVERIFY2(compiler.exitCode() == 0, compiler.readAllStandardError().constData());
    }
    // Created before the helper runs, so rows naming %1 get a live window id.
    const xcb_window_t window = painter->window(10, 10, 64, 48, kQuadrants);
    QProcess run;
    // The helper receives the source and "15000" as its two arguments; the 60 s wait bounds it.
    run.start(helper, {source.contains("%1") ? source.arg(window) : source, "15000"});
    QVERIFY(run.waitForFinished(60000));
    painter->destroy(window);
    const QString out = QString::fromUtf8(run.readAllStandardOutput());
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.exitCode(), 0);
    // The helper prints "error <message>" lines and one "pictures <n>" line; count stays -1 if
    // that line is missing, which fails both branches of the final check.
    const QStringList lines = out.split('\n', Qt::SkipEmptyParts);
    QStringList errors;
    int count = -1;
    for (const QString& line : lines) {
        if (line.startsWith("error "))
            errors << line.mid(6);
        else if (line.startsWith("pictures "))
            count = line.mid(9).toInt();
    }
    // At most one error is allowed, and only the row's expected one.
    QCOMPARE(errors, error.isEmpty() ? QStringList{} : QStringList{error});
    QVERIFY2(pictures ? count > 0 : count == 0, qPrintable(out));
}

QUORB_TEST_MAIN(TestScreenCapture)
#include "tst_screencapture.moc"
