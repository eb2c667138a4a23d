/*
 * Captures one monitor's rectangle of the X root window for the single thread that owns the
 * duplicator. open connects, finds the default screen and the monitor through xcbMonitors, and
 * checks for 32-bit BGRX pixels. It then sets up a MIT-SHM segment, a DAMAGE object on the root
 * and RandR screen-change events, each only where the server offers it. grabFrame alternates
 * readPendingEvents with the pacer until a copy is due, then copyImage reads the rectangle with
 * alpha forced opaque. handleEvent turns damage inside the rectangle into the damaged flag and a
 * screen change into accessLost, which takeAccessLost hands to the owner. release undoes all of
 * open and is also its first step.
 */
#include "platform/desktopduplicator.h"

#include "platform/xcbmonitors.h"
#include "platform/xcbsupport.h"
#include "platform/xdisplayopening.h"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <memory>

namespace {

// Deleter for xcb replies, which xcb allocates with malloc and the caller frees.
struct Free {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, Free>;

// Writes the log text only where the caller gave somewhere to put it (detail may be null) and
// passes the reason through, so each failure path returns in one statement.
DesktopDuplicator::OpenError setError(QString* detail, DesktopDuplicator::OpenError why, const QString& text)
{
    if (detail)
        *detail = text;
    return why;
}

} // namespace

DesktopDuplicator::OpenError DesktopDuplicator::open(int outputIndex, QString* detail)
{
    // Opening an already open duplicator first drops the previous connection, segment and damage
    // object.
    release();
    int screenNumber = 0;
    connection = platform::connectXDisplay(nullptr, &screenNumber);
    if (!connection || xcb_connection_has_error(connection)) {
        // release also disconnects a connection that came back in an error state.
        release();
        return setError(detail, OpenError::NoDisplay, noXDisplayText());
    }
    const xcb_setup_t* setup = xcb_get_setup(connection);
    auto screens = xcb_setup_roots_iterator(setup);
    // Walks the setup's list of screens up to screenNumber; a number past the end leaves rem at 0,
    // which fails as NoDisplay.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    const xcb_screen_t* screen = screens.rem > 0 ? screens.data : nullptr;
    if (!screen) {
        release();
        return setError(detail, OpenError::NoDisplay, noXDisplayText());
    }
    root = screen->root;

    const std::vector<XcbMonitor> monitors = xcbMonitors(connection, screen);
    // outputIndex counts into the list xcbMonitors builds: with two monitors only 0 and 1 are
    // valid, and 2 fails as NoSuchMonitor.
    if (outputIndex < 0 || outputIndex >= int(monitors.size())) {
        release();
        return setError(detail, OpenError::NoSuchMonitor,
                        QStringLiteral("monitor %1 not among the %2 of the screen").arg(outputIndex).arg(monitors.size()));
    }
    // copyOpaqueBgra takes 4 bytes per pixel in B, G, R, X order, so any other root format is
    // refused here.
    if (!xcbScreenIsBgrx(connection, screen)) {
        release();
        return setError(detail, OpenError::UnsupportedPixels, QStringLiteral("root visual is not 32-bit BGRX"));
    }
    // A fresh connection: its setup data holds the screen's present size.
    const XcbMonitor m =
        xcbClippedToScreen(monitors[std::size_t(outputIndex)], screen->width_in_pixels, screen->height_in_pixels);
    area = QRect(m.x, m.y, m.width, m.height);
    // A monitor wholly outside the screen clips to 0x0 and fails here.
    if (area.width() < 1 || area.height() < 1) {
        release();
        return setError(detail, OpenError::EmptyArea,
                        QStringLiteral("monitor %1 lies outside the screen").arg(outputIndex));
    }

    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(connection, &xcb_shm_id);
    if (shm && shm->present) {
        // The segment holds exactly one picture of the area: a 1920x1080 monitor takes 8,294,400
        // bytes.
        const std::size_t bytes = std::size_t(area.width()) * std::size_t(area.height()) * 4;
        const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id >= 0) {
            void* address = shmat(id, nullptr, 0);
            // On any failure from here on, shmSegment stays 0 and copyImage falls back to plain
            // GetImage.
            if (address != reinterpret_cast<void*>(-1)) {
                const std::uint32_t segment = xcb_generate_id(connection);
                // The attach is checked at once, so a server that cannot attach the segment is
                // known now rather than at the first grab; the local mapping is then detached.
                xcb_generic_error_t* failure =
                    xcb_request_check(connection, xcb_shm_attach_checked(connection, segment, std::uint32_t(id), 0));
                if (failure) {
                    std::free(failure);
                    shmdt(address);
                } else {
                    // Only a segment the server accepted is kept; a nonzero shmSegment is what
                    // selects the MIT-SHM path in copyImage.
                    shmSegment = segment;
                    shmAddress = static_cast<std::uint8_t*>(address);
                    shmBytes = bytes;
                }
            }
            // Both sides are attached (or gave up): the segment goes away
            // with its last user, even if this process dies.
            shmctl(id, IPC_RMID, nullptr);
        }
    }

    const xcb_query_extension_reply_t* damageExtension = xcb_get_extension_data(connection, &xcb_damage_id);
    if (damageExtension && damageExtension->present) {
        const Reply<xcb_damage_query_version_reply_t> version(
            xcb_damage_query_version_reply(connection, xcb_damage_query_version(connection, 1, 1), nullptr));
        // DAMAGE is set up only once the version query answers; otherwise damage stays 0 and
        // grabFrame treats the screen as always changed.
        if (version) {
            damage = xcb_generate_id(connection);
            // Reports changes on the whole root; handleEvent keeps only those that touch the
            // monitor's area.
            xcb_damage_create(connection, damage, root, XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
            damageEventBase = damageExtension->first_event;
        }
    }

    // 1000000 / 60 gives 16666 µs between copies when RandR tells no rate.
    std::int64_t refreshIntervalUs = 1000000 / kFallbackRefreshHz;
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection, &xcb_randr_id);
    if (randr && randr->present) {
        hasRandr = true;
        randrEventBase = randr->first_event;
        // Selecting screen-change events is what lets a resize reach handleEvent as lost access.
        xcb_randr_select_input(connection, root, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
        const Reply<xcb_randr_get_screen_info_reply_t> info(
            xcb_randr_get_screen_info_reply(connection, xcb_randr_get_screen_info(connection, root), nullptr));
        // The rate is in Hz: 75 gives 13333 µs between copies.
        if (info && info->rate > 0)
            refreshIntervalUs = 1000000 / info->rate;
    }
    // Sends the create and select requests now, so reports start before the first grab.
    xcb_flush(connection);

    // damaged starts true, so the first grab copies at once instead of waiting for a change.
    damaged = true;
    accessLost = false;
    pacer.restart(refreshIntervalUs);
    const QSize size = area.size();
    // Only a reopen at a different size skips its first picture; the first open ever has no valid
    // lastOpenedSize and skips nothing.
    skipNextFrame = lastOpenedSize.isValid() && lastOpenedSize != size;
    lastOpenedSize = size;
    return OpenError::None;
}

void DesktopDuplicator::handleEvent(xcb_generic_event_t* event)
{
    // The high bit of response_type marks an event sent by another client; masking it lets such
    // events match too.
    const std::uint8_t type = event->response_type & 0x7f;
    // An extension's event codes are offsets from its first_event, stored by open; a damage of 0
    // means DAMAGE was never set up.
    if (damage && type == damageEventBase + XCB_DAMAGE_NOTIFY) {
        const auto* notify = reinterpret_cast<xcb_damage_notify_event_t*>(event);
        const QRect changed(notify->area.x, notify->area.y, notify->area.width, notify->area.height);
        // Damage elsewhere on the root leaves the flag alone, so changes on other monitors trigger
        // no copy.
        if (changed.intersects(area))
            damaged = true;
    } else if (hasRandr && type == randrEventBase + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
        accessLost = true;
    }
}

void DesktopDuplicator::readPendingEvents()
{
    // Takes only the events already queued, without blocking, and frees each one after handling.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
        handleEvent(event);
        std::free(event);
    }
    // A broken connection also counts as lost access, so the owner reopens.
    if (xcb_connection_has_error(connection))
        accessLost = true;
}

bool DesktopDuplicator::grabFrame(std::vector<std::uint8_t>* pixels, int* width, int* height,
                                  std::uint64_t* timestampUs)
{
    if (!connection || !pixels || !width || !height || !timestampUs)
        return false;
    const std::int64_t deadline = clock.nowUs() + std::int64_t(kGrabTimeoutMs) * 1000;
    for (;;) {
        readPendingEvents();
        if (accessLost)
            return false;
        const std::int64_t now = clock.nowUs();
        // Without DAMAGE the screen counts as always changed, and only the refresh interval paces
        // copies.
        const CapturePacer::Step step = pacer.step(now, deadline, damaged || !damage);
        if (step.kind == CapturePacer::Step::Grab)
            break;
        if (step.kind == CapturePacer::Step::TimedOut)
            return false;
        // The X connection's events end the wait early.
        pollfd fd{xcb_get_file_descriptor(connection), POLLIN, 0};
        // Rounds the wait up to whole milliseconds, at least 1: an untilUs 2500 µs ahead polls for
        // 3 ms. An event from X ends the poll early, and the loop reads it and asks the pacer
        // again.
        poll(&fd, 1, int(std::max<std::int64_t>(1, (step.untilUs - now + 999) / 1000)));
    }

    if (damage) {
        // Subtract before reading so that a change during the copy is seen
        // by the next grab.
        xcb_damage_subtract(connection, damage, XCB_NONE, XCB_NONE);
        damaged = false;
    }
    // The next copy falls due one refresh after this moment, which is taken before the image is
    // read.
    pacer.grabbed(clock.nowUs());
    if (!copyImage(pixels)) {
        // The rectangle no longer fits the screen: its size changed.
        accessLost = true;
        return false;
    }
    // Width, height and stamp are written only when a picture is delivered; the stamp is read
    // after the copy has finished.
    if (skipNextFrame) {
        skipNextFrame = false;
        // A still screen sends no more damage: without this the picture of
        // the new size would wait for the next change on the screen.
        damaged = true;
        return false;
    }
    *width = area.width();
    *height = area.height();
    *timestampUs = std::uint64_t(clock.nowUs());
    return true;
}

bool DesktopDuplicator::copyImage(std::vector<std::uint8_t>* pixels)
{
    const int w = area.width();
    const int h = area.height();
    // Tight rows at 4 bytes per pixel: the same size open gave the segment, as long as area has
    // not changed.
    const std::size_t bytes = std::size_t(w) * std::size_t(h) * 4;
    if (shmSegment) {
        // The server writes the image into the segment at offset 0; the reply carries only its
        // size, which must cover a whole picture.
        const Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
            connection,
            xcb_shm_get_image(connection, root, std::int16_t(area.x()), std::int16_t(area.y()), std::uint16_t(w),
                              std::uint16_t(h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shmSegment, 0),
            nullptr));
        if (!reply || std::size_t(reply->size) < bytes || bytes > shmBytes)
            return false;
        pixels->resize(bytes);
        copyOpaqueBgra(shmAddress, w * 4, pixels->data(), w, h);
        return true;
    }
    // Without MIT-SHM the pixels come back inside the reply itself.
    const Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        connection,
        xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root, std::int16_t(area.x()), std::int16_t(area.y()),
                      std::uint16_t(w), std::uint16_t(h), ~0u),
        nullptr));
    if (!reply || xcb_get_image_data_length(reply.get()) < 0 ||
        std::size_t(xcb_get_image_data_length(reply.get())) < bytes)
        return false;
    pixels->resize(bytes);
    copyOpaqueBgra(xcb_get_image_data(reply.get()), w * 4, pixels->data(), w, h);
    return true;
}

// Reading events while paused keeps the queue short and still records damage, so the first grab
// after the pause copies if anything changed.
void DesktopDuplicator::drainFrames()
{
    if (connection)
        readPendingEvents();
}

// Reports lost access once: reading the flag clears it.
bool DesktopDuplicator::takeAccessLost()
{
    const bool lost = accessLost;
    accessLost = false;
    return lost;
}

// Destroys the server-side objects before disconnecting, then detaches the local mapping, and
// resets every field so that a later open starts fresh; lastOpenedSize is kept.
void DesktopDuplicator::release()
{
    if (connection) {
        if (damage)
            xcb_damage_destroy(connection, damage);
        if (shmSegment)
            xcb_shm_detach(connection, shmSegment);
        xcb_disconnect(connection);
    }
    if (shmAddress)
        shmdt(shmAddress);
    connection = nullptr;
    root = XCB_WINDOW_NONE;
    area = QRect();
    shmSegment = 0;
    shmAddress = nullptr;
    shmBytes = 0;
    damage = 0;
    hasRandr = false;
    damaged = true;
    pacer.restart(1000000 / kFallbackRefreshHz);
    accessLost = false;
    skipNextFrame = false;
}
