/*
 * Turns a "video=…:audio=…" device string into the FFmpeg input format and URL to open. A camera
 * goes through video4linux2 and a microphone through pulse; both at once become one lavfi graph of
 * movie and amovie sources. Names are matched against FFmpeg's device listing by name or
 * description. A registry of fake devices, keyed by kind and name and guarded by one mutex, maps a
 * name to a lavfi graph. That graph replaces the real device wherever the name is resolved.
 */
#include "platform/capturedevices.h"

#include <QHash>
#include <QList>

#include <cstring>
#include <mutex>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
}

namespace {

using RegistryKey = QPair<int, QString>;

std::mutex registryMutex;
// Guarded by registryMutex.
QHash<RegistryKey, QByteArray>& registry()
{
    static QHash<RegistryKey, QByteArray> fakes;
    return fakes;
}

QByteArray fakeGraph(CaptureDeviceKind kind, const QString& name)
{
    std::lock_guard lock(registryMutex);
    return registry().value({int(kind), name});
}

// Splits "video=A:audio=B" at its unescaped colons and undoes the escaping
// of the names.
bool splitDeviceSpec(const QByteArray& spec, QString* video, QString* audio)
{
    const QString text = QString::fromUtf8(spec);
    QStringList parts;
    QString current;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A backslash takes the next character literally; a trailing backslash is kept as is.
        // "video=a\:b:audio=c" gives video "a:b" and audio "c".
        if (c == QLatin1Char('\\') && i + 1 < text.size()) {
            current += text.at(++i);
        } else if (c == QLatin1Char(':')) {
            parts << current;
            current.clear();
        } else {
            current += c;
        }
    }
    parts << current;
    for (const QString& part : parts) {
        // A part without either prefix fails the whole spec, and so does the empty part from a
        // doubled colon or an empty spec. A repeated prefix keeps its last value.
        if (part.startsWith(QLatin1String("video=")))
            *video = part.mid(6);
        else if (part.startsWith(QLatin1String("audio=")))
            *audio = part.mid(6);
        else
            return false;
    }
    // "video=" with "audio=" and both names empty is also rejected, so at least one device is
    // named.
    return !video->isEmpty() || !audio->isEmpty();
}

struct ListedDevice {
    QString name;
    QString description;
};

// The devices FFmpeg's input format lists; empty when it lists none.
QList<ListedDevice> listedDevices(const char* formatName)
{
    avdevice_register_all();
    const AVInputFormat* format = av_find_input_format(formatName);
    if (!format)
        return {};
    AVDeviceInfoList* list = nullptr;
    QList<ListedDevice> devices;
    if (avdevice_list_input_sources(format, nullptr, nullptr, &list) >= 0 && list) {
        for (int i = 0; i < list->nb_devices; ++i) {
            const AVDeviceInfo* d = list->devices[i];
            devices.append({QString::fromUtf8(d->device_name), QString::fromUtf8(d->device_description)});
        }
    }
    avdevice_free_list_devices(&list);
    return devices;
}

// The device FFmpeg lists under a name or description, or empty.
QByteArray findListedDevice(const char* formatName, const QString& name)
{
    for (const ListedDevice& d : listedDevices(formatName)) {
        // The first match wins, and the device name is returned even when the description matched.
        if (d.name == name || d.description == name)
            return d.name.toUtf8();
    }
    return {};
}

// Escapes a value for a filter option inside a filter graph description:
// once for the option parser, once more for the graph parser.
QByteArray escapeGraphValue(const QByteArray& value)
{
    auto escape = [](const QByteArray& in, const char* specials) {
        QByteArray out;
        for (char c : in) {
            if (std::strchr(specials, c))
                out += '\\';
            out += c;
        }
        return out;
    };
    // The inner pass is read by the option parser and the outer by the graph parser. "hw:0"
    // becomes "hw\:0", then "hw\\:0"; the graph parser turns that back into "hw\:0" and the option
    // parser into "hw:0".
    return escape(escape(value, "\\:'"), "\\'[],;");
}

struct DeviceSource {
    bool ok = false;
    bool fake = false;
    QByteArray graphOrDevice;
};

DeviceSource resolve(CaptureDeviceKind kind, const QString& name)
{
    // A registered fake wins over any real device of the same name.
    const QByteArray graph = fakeGraph(kind, name);
    if (!graph.isEmpty())
        return {true, true, graph};
    if (kind == CaptureDeviceKind::Camera) {
        // Device paths are used as given, without consulting the listing.
        if (name.startsWith(QLatin1String("/dev/video")))
            return {true, false, name.toUtf8()};
        const QByteArray device = findListedDevice("video4linux2", name);
        return {!device.isEmpty(), false, device};
    }
    // Pulse lists its sources only while a server runs; an unlisted name is
    // handed to pulse as a source name and fails at the open if wrong.
    const QByteArray source = findListedDevice("pulse", name);
    // A microphone always resolves, so only a camera can make the plan fail.
    return {true, false, source.isEmpty() ? name.toUtf8() : source};
}

} // namespace

QStringList listCameraNames()
{
    QStringList names;
    for (const ListedDevice& d : listedDevices("video4linux2"))
        names.append(d.description.isEmpty() ? d.name : d.description);
    return names;
}

CaptureInputPlan planCaptureInput(const QByteArray& deviceSpec)
{
    CaptureInputPlan plan;
    QString video;
    QString audio;
    if (!splitDeviceSpec(deviceSpec, &video, &audio)) {
        plan.error = QStringLiteral("malformed device string");
        return plan;
    }
    avdevice_register_all();
    DeviceSource camera;
    DeviceSource microphone;
    // An unresolved camera ends the plan before the microphone is looked at.
    if (!video.isEmpty()) {
        camera = resolve(CaptureDeviceKind::Camera, video);
        if (!camera.ok) {
            plan.error = QStringLiteral("no camera named \"%1\"").arg(video);
            return plan;
        }
    }
    if (!audio.isEmpty())
        microphone = resolve(CaptureDeviceKind::Microphone, audio);

    plan.ok = true;
    // splitDeviceSpec guarantees a name and a camera failure returns early, so the last branch is
    // reached only with both devices resolved.
    if (camera.ok && !microphone.ok) {
        plan.formatName = camera.fake ? "lavfi" : "video4linux2";
        plan.url = camera.graphOrDevice;
    } else if (microphone.ok && !camera.ok) {
        plan.formatName = microphone.fake ? "lavfi" : "pulse";
        plan.url = microphone.graphOrDevice;
    } else {
        // One input carrying both devices, as a DirectShow graph would.
        const QByteArray videoPart = camera.fake
            ? camera.graphOrDevice
            : "movie=" + escapeGraphValue(camera.graphOrDevice) + ":f=video4linux2";
        const QByteArray audioPart = microphone.fake
            ? microphone.graphOrDevice
            : "amovie=" + escapeGraphValue(microphone.graphOrDevice) + ":f=pulse";
        plan.formatName = "lavfi";
        // The labels out0 and out1 are how lavfi names the input's outputs, here video first and
        // audio second.
        plan.url = videoPart + "[out0];" + audioPart + "[out1]";
    }
    return plan;
}

void registerFakeCaptureDevice(CaptureDeviceKind kind, const QString& name, const QByteArray& lavfiGraph)
{
    std::lock_guard lock(registryMutex);
    // Registering a name again replaces its graph.
    registry().insert({int(kind), name}, lavfiGraph);
}

void unregisterFakeCaptureDevice(CaptureDeviceKind kind, const QString& name)
{
    std::lock_guard lock(registryMutex);
    registry().remove({int(kind), name});
}

QStringList fakeCaptureDeviceNames(CaptureDeviceKind kind)
{
    QStringList names;
    {
        std::lock_guard lock(registryMutex);
        for (auto it = registry().cbegin(); it != registry().cend(); ++it) {
            if (it.key().first == int(kind))
                names.append(it.key().second);
        }
    }
    // Sorted because QHash iteration order is arbitrary.
    names.sort();
    return names;
}
