#pragma once

// The protocol options a stream destination carries in its query
// ("udp://239.0.0.1:5000?ttl=16&pkt_size=1316"), checked before anything
// starts against the values FFmpeg's protocol takes for them: one out of
// range made every open fail ("Invalid argument") and the destination
// retried for ever. Pure functions, any thread.

#include <QByteArray>

struct DestinationOptionCheck {
    enum class Problem {
        None,
        NotANumber,   // a number option given text ("ttl=abc")
        UnknownValue, // a named-value option given a name it does not know ("mode=server")
        OutOfRange,   // "ttl=999"
    };
    Problem problem = Problem::None;
    QByteArray name;  // as written
    QByteArray value; // as written
    // OutOfRange: the range it takes; `unbounded` when the top is only the
    // number type's own limit.
    double min = 0;
    double max = 0;
    bool unbounded = false;
};

// The first option of the URL's query that the protocol cannot take. Only
// the protocols whose query FFmpeg reads as its options are checked (UDP,
// RTP, SRT, TCP); options the protocol does not list, and text options,
// pass.
DestinationOptionCheck checkDestinationOptions(const QByteArray& url);
