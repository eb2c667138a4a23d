/*
 * Opens one X connection per XcbConnection through connectXDisplay, so the opening waits on the
 * process-wide opening lock, then finds the screen that $DISPLAY names. Every reader does one
 * request and one reply, and returns an empty answer while no screen was found, so an errored
 * connection is never queried.
 */
#include "platform/xcbsupport.h"

#include "platform/xdisplayopening.h"

#include <QtGlobal>

QString noXDisplayText()
{
    return QStringLiteral("cannot connect to the X display (DISPLAY unset or the server unreachable)");
}

XcbConnection::XcbConnection()
{
    // xcb_connect(NULL) would fall back to ":0"; without $DISPLAY there is
    // no display of ours to read.
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return;
    int screenNumber = 0;
    // The result is never null; a refused opening gives an errored connection, which the
    // destructor still frees.
    connection = platform::connectXDisplay(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection))
        return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // If the number lies past the last screen, defaultScreen stays null and isOpen() is false.
    for (int i = 0; it.rem > 0; xcb_screen_next(&it), ++i) {
        if (i == screenNumber) {
            defaultScreen = it.data;
            break;
        }
    }
}

XcbConnection::~XcbConnection()
{
    if (connection)
        xcb_disconnect(connection);
}

xcb_atom_t XcbConnection::atom(const char* name) const
{
    if (!isOpen())
        return XCB_ATOM_NONE;
    // only_if_exists is 1, so an unknown name is not created and the answer is XCB_ATOM_NONE.
    const XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, uint16_t(qstrlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

QString XcbConnection::atomName(xcb_atom_t atom) const
{
    if (!isOpen() || atom == XCB_ATOM_NONE)
        return {};
    const XcbReply<xcb_get_atom_name_reply_t> reply(
        xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, atom), nullptr));
    if (!reply)
        return {};
    return QString::fromUtf8(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
}

XcbConnection::Property XcbConnection::property(xcb_window_t window, xcb_atom_t name, int maxBytes) const
{
    Property result;
    if (!isOpen() || name == XCB_ATOM_NONE)
        return result;
    // The length is given in 32-bit units, so 65536 bytes ask for 16384 words; a property is never
    // deleted by reading it.
    const XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, uint32_t(maxBytes / 4)),
        nullptr));
    // A window without the property answers with type XCB_ATOM_NONE.
    if (!reply || reply->type == XCB_ATOM_NONE)
        return result;
    result.type = reply->type;
    result.format = reply->format;
    result.value = QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())),
                              xcb_get_property_value_length(reply.get()));
    return result;
}
