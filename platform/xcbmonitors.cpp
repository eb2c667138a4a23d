/*
 * Finds the monitors of an X screen and prepares their pixels for capture. xcbMonitors takes the
 * RandR 1.5 monitors and replaces them with the Xinerama heads when there are more heads. When
 * both give none, it falls back to one monitor covering the root. xcbClippedToScreen trims a
 * monitor to the screen's size, and xcbScreenIsBgrx checks that the root's pixel layout is the one
 * copyOpaqueBgra reads. copyOpaqueBgra then copies rows with alpha forced opaque.
 */
#include "platform/xcbmonitors.h"

#include <xcb/randr.h>
#include <xcb/xinerama.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Deleter for xcb replies, which the caller frees.
struct Free {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, Free>;

// RandR 1.5 monitors: what the desktop itself calls its monitors, by name.
std::vector<XcbMonitor> randrMonitors(xcb_connection_t* c, xcb_window_t root)
{
    // Every missing step returns an empty list, which xcbMonitors reads as no RandR monitors.
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_randr_id);
    if (!extension || !extension->present)
        return {};
    const Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    // Monitors need protocol 1.5: a server answering 1.4 gives none.
    if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5))
        return {};
    // The 1 asks for active monitors only.
    const Reply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr));
    if (!reply)
        return {};
    std::vector<XcbMonitor> monitors;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        monitors.push_back({m->name, m->x, m->y, m->width, m->height});
    }
    return monitors;
}

std::vector<XcbMonitor> xineramaScreens(xcb_connection_t* c)
{
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_xinerama_id);
    if (!extension || !extension->present)
        return {};
    const Reply<xcb_xinerama_is_active_reply_t> active(
        xcb_xinerama_is_active_reply(c, xcb_xinerama_is_active(c), nullptr));
    // Xinerama may be present yet inactive; its heads are then not used.
    if (!active || !active->state)
        return {};
    const Reply<xcb_xinerama_query_screens_reply_t> reply(
        xcb_xinerama_query_screens_reply(c, xcb_xinerama_query_screens(c), nullptr));
    if (!reply)
        return {};
    std::vector<XcbMonitor> monitors;
    for (auto it = xcb_xinerama_query_screens_screen_info_iterator(reply.get()); it.rem > 0;
         xcb_xinerama_screen_info_next(&it)) {
        // Xinerama heads carry no name, hence XCB_ATOM_NONE.
        monitors.push_back({XCB_ATOM_NONE, it.data->x_org, it.data->y_org, it.data->width, it.data->height});
    }
    return monitors;
}

} // namespace

std::vector<XcbMonitor> xcbMonitors(xcb_connection_t* connection, const xcb_screen_t* screen)
{
    if (!connection || !screen)
        return {};
    std::vector<XcbMonitor> monitors = randrMonitors(connection, screen->root);
    // A Xinerama display joins several X screens into one, and RandR sees
    // only the first of them: there the Xinerama heads are the monitors.
    std::vector<XcbMonitor> heads = xineramaScreens(connection);
    // A tie keeps RandR's monitors, which carry names: two monitors and two heads keep RandR's.
    if (heads.size() > monitors.size())
        monitors = std::move(heads);
    if (monitors.empty()) {
        int width = 0;
        int height = 0;
        xcbRootSize(connection, screen, &width, &height);
        // Neither extension answered: the whole root becomes one monitor at 0,0.
        monitors.push_back({XCB_ATOM_NONE, 0, 0, width, height});
    }
    return monitors;
}

// Starts from the size in the setup data and prefers the root window's geometry when the server
// answers; a null screen gives 0x0.
void xcbRootSize(xcb_connection_t* connection, const xcb_screen_t* screen, int* width, int* height)
{
    *width = screen ? screen->width_in_pixels : 0;
    *height = screen ? screen->height_in_pixels : 0;
    if (!connection || !screen)
        return;
    const Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, screen->root), nullptr));
    if (geometry) {
        *width = geometry->width;
        *height = geometry->height;
    }
}

// Keeps the part of the monitor inside the screen. On a 1920-wide screen, x 1800 with width 400
// keeps x 1800 and width 120. x -100 with width 400 becomes x 0 and width 300. x 2000 clamps to
// 1920 with width 0.
XcbMonitor xcbClippedToScreen(const XcbMonitor& monitor, int screenWidth, int screenHeight)
{
    XcbMonitor clipped = monitor;
    clipped.x = std::clamp(monitor.x, 0, std::max(0, screenWidth));
    clipped.y = std::clamp(monitor.y, 0, std::max(0, screenHeight));
    clipped.width = std::max(0, std::min(monitor.x + monitor.width, screenWidth) - clipped.x);
    clipped.height = std::max(0, std::min(monitor.y + monitor.height, screenHeight) - clipped.y);
    // An empty side makes both sides zero, so callers may test either.
    if (clipped.width == 0 || clipped.height == 0)
        clipped.width = clipped.height = 0;
    return clipped;
}

bool xcbScreenIsBgrx(xcb_connection_t* connection, const xcb_screen_t* screen)
{
    if (!connection || !screen)
        return false;
    const xcb_setup_t* setup = xcb_get_setup(connection);
    // With LSB-first order and the masks checked below, each pixel lies in memory as blue, green,
    // red, then a spare byte.
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
        return false;
    bool depthIs32Bit = false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
        // The format listed for the root depth decides: depth 24 passes when it is stored in 32
        // bits per pixel.
        if (it.data->depth == screen->root_depth)
            depthIs32Bit = it.data->bits_per_pixel == 32;
    }
    if (!depthIs32Bit)
        return false;
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0; xcb_depth_next(&d)) {
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
            // Only the root visual's masks count; the screen's other visuals are ignored.
            if (v.data->visual_id == screen->root_visual)
                return v.data->red_mask == 0xff0000u && v.data->green_mask == 0xff00u && v.data->blue_mask == 0xffu;
        }
    }
    return false;
}

// Source rows may be padded (sourceStride), while destination rows are tight at width x 4. memcpy
// reads each pixel without needing it aligned, and the OR sets the word's top byte, the fourth in
// memory on a little-endian host, to 0xFF.
void copyOpaqueBgra(const std::uint8_t* source, int sourceStride, std::uint8_t* destination, int width, int height)
{
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* in = source + std::size_t(y) * std::size_t(sourceStride);
        auto* out = reinterpret_cast<std::uint32_t*>(destination + std::size_t(y) * std::size_t(width) * 4);
        for (int x = 0; x < width; ++x) {
            std::uint32_t word;
            std::memcpy(&word, in + std::size_t(x) * 4, 4);
            out[x] = word | 0xff000000u;
        }
    }
}
