#pragma once

#include <QString>

// Whether the host a URL names cannot be found by the system's resolver.
// FFmpeg reports a name it cannot resolve as a plain input/output error; the
// lookup tells that apart from other input/output failures. It asks the
// resolver, so it may block for as long as a lookup takes: call it only
// where a failed connection is being explained (decode or publish threads),
// never on the GUI thread. False when the URL names no host.
bool hostCannotBeResolved(const QString& url);
