#pragma once

#include <QByteArray>
#include <QMetaType>

#include <cstdint>
#include <memory>

// A pictureId no picture had before (never 0). Any thread.
std::uint64_t newPictureId();

// One video picture in RGBA8888. Created only by a FramePool; handed around
// as a FrameTokenPtr whose deleter returns it to the pool it came from.
//
// Invariants a consumer may check: pixelFormat is kRgba8888, bytesPerLine is
// at least width x 4, and data holds at least bytesPerLine x height bytes.
//
// A picture's identity is its pictureId, never its time: two pictures may
// share a stamp and a due time and still both go out.
struct FrameToken {
    static constexpr std::uint8_t kRgba8888 = 1;

    // Which picture this is, unique in the process: given when the token is
    // made or taken from its pool, and to every copy under other times.
    std::uint64_t pictureId = newPictureId();
    // The picture this one stands in place of (its pictureId); 0 for a
    // picture of its own. The composer sets it on a recomposition (the
    // output drops that picture while it still waits to go out); a decoder
    // on a channel's picture handed out again at another size (whose
    // composition then replaces the one composed from the first).
    std::uint64_t replacesPictureId = 0;
    std::int64_t ptsUs = 0;
    std::uint64_t generation = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint8_t pixelFormat = kRgba8888;
    QByteArray data;
    std::int32_t bytesPerLine = 0;
    std::uint64_t reserved = 0;
    // Steady time (ns) at which the source meant this picture to be seen,
    // before its conversion and composition took their time; 0 when the
    // source did not say. The output's slots sample a source by it.
    std::int64_t dueNs = 0;
    // The time between two pictures of the source at its nominal rate (ns);
    // 0 when it has none. The output's slots find the cadence of a source
    // cut to from its first picture by it.
    std::int64_t sourceIntervalNs = 0;
    // Its pool's bookkeeping: the token handed back before this one and not
    // taken in yet (see FramePool).
    FrameToken* returnedNext = nullptr;
};

using FrameTokenPtr = std::shared_ptr<FrameToken>;

// True when the token holds a picture that may be read as RGBA8888:
// positive size, format tag 1, a row stride of at least width x 4 and a
// buffer large enough for every row.
bool isValidFrameToken(const FrameToken& token);
inline bool isValidFrameToken(const FrameTokenPtr& token) { return token && isValidFrameToken(*token); }

// Another picture of the pixels of `frame`, stamped ptsUs and due at dueNs:
// a token of its own pictureId sharing the pixels, which holds `frame`
// until it goes, so the pool cannot hand the buffer out again while it is
// shared. The pixels must not be written through either token.
FrameTokenPtr pictureCopy(const FrameTokenPtr& frame, std::int64_t ptsUs, std::int64_t dueNs);

// Writes `from` into `to` at to's width x height, each pixel of `to` taken
// from the pixel of `from` under its centre. Both must be valid tokens.
void scaleFrameNearest(const FrameToken& from, FrameToken& to);

// Registers FrameTokenPtr under the name "FrameTokenPtr" for queued signals.
void registerFrameTokenMetaType();

Q_DECLARE_METATYPE(FrameTokenPtr)
