#pragma once

// A failure of FFmpeg or of the system while opening or reading a source
// (a file, a stream, a capture of the screen, a window or a device),
// preparing a recording or publishing to a stream destination, kept as plain values so the code that tells the
// operator words it in the UI language and the log keeps the technical
// text. The reasons also serve the program's own network requests. Pure
// values and functions; any thread.

#include "avglue/avlogcapture.h"

#include <QMetaType>
#include <QString>

#include <vector>

// Why it failed, in the terms the operator is told.
enum class FailureReason {
    ConnectionRefused,
    HostNotFound,
    TimedOut,
    NotFound,
    NoPermission,
    Unsupported, // not a media format FFmpeg knows, no picture in it, or no decoder for it
    NotAPicture, // a still picture that does not read: empty, damaged or another kind of file
    DiskFull,
    // Captures of the screen, a window or a device.
    NoDisplay,             // no X display to capture from
    NoSuchMonitor,
    NoSuchWindow,          // never existed, no valid handle, or closed
    DisplayUnsupported,    // the display's pixels are not 32-bit
    WindowCaptureUnsupported, // the X server cannot redirect windows (no Composite)
    PictureTooLarge,       // beyond the capture buffer
    CaptureLibraryMissing, // the window capture library is absent or incomplete
    NoSuchDevice,          // no camera or microphone by that name
    DeviceUnavailable,     // the device exists but does not open
    NoDeviceInput,         // this FFmpeg has no device inputs
    NoSound,               // a microphone source with no decodable audio
    // The program's own HTTP requests.
    SecureConnectionFailed,
    ConnectionClosed,
    ProxyFailed,
    ServerError, // an HTTP error status
    // Network sources and destinations.
    NotFoundOnServer,   // HTTP 404: the server has nothing at this address
    KeyRefused,         // the server refused the stream key or the access (HTTP 401, 403; an RTMP server
                        // that closes the connection when asked to publish)
    StreamNameInUse,    // an RTMP server refused the stream key: another publisher is sending under it
    ServerRefusedConnection, // an RTMP server refused the connection: no such application, or not this client
    StreamRefused,      // an RTMP server refused the stream with words of its own (they go to the log)
    UnknownProtocol,    // no protocol of that name (a typo, or a Windows path read as one)
    InvalidArgument,    // a value in the address or an option is not accepted
    InputOutputError,   // nothing could be sent or received
    CertificateNotVerified, // the server's certificate is not trusted or not for its name
    TlsHandshakeFailed,     // the server does not speak TLS there, or the handshake broke
    NetworkUnreachable, // no route to the network or the host
    AddressInUse,       // the local port is taken
    EndedEarly,         // the data ended before what was needed was read
    OutOfMemory,
    Other, // told in plain words with its number; the library's words go to the log only
};

// What was being done when it failed.
// PublishStream: connecting to a stream destination, or sending to it.
enum class MediaTask { OpenSource, ReadSource, PrepareRecordingFolder, PublishStream };

struct MediaFailure {
    MediaTask task = MediaTask::OpenSource;
    QString target; // the source or folder as given: its secrets are still in it
    int error = 0;  // FFmpeg's code: AVERROR(errno) or one of its own
    FailureReason reason = FailureReason::Other;
    QString step; // for the log: which call failed
};
Q_DECLARE_METATYPE(MediaFailure)

// The reason an FFmpeg error code stands for. A name that cannot be resolved
// comes back from FFmpeg as a plain input/output error, so HostNotFound is
// never returned here: the caller that can look the name up decides that.
FailureReason failureReasonFor(int ffmpegError);

// The reason the library's own lines about a failed connection give (see
// av::ThreadLogCapture), where its error code (`ffmpegError`, 0 when not
// known) says too little: TLS failures come back as a plain input/output
// error or a time-out, and so does an RTMP server's refusal (see
// rtmpRefusalFromLog). Other when the lines tell nothing more.
FailureReason failureReasonFromLog(const std::vector<av::LoggedLine>& lines, int ffmpegError = 0);

// How an RTMP server refused, from FFmpeg's RTMP client's lines: the
// server's error or status text it logs ("Server error: Already
// publishing"), or, when the connection ended with `ffmpegError` an
// input/output error or a closed connection and no such text, how far the
// client got: closed after the connect request, the server refused the
// connection; after the publish request, the stream key. The lines of the
// one RTMP context that logged last are read. Other when they tell no
// refusal.
FailureReason rtmpRefusalFromLog(const std::vector<av::LoggedLine>& lines, int ffmpegError);
