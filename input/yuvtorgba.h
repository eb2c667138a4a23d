#pragma once

#include <cstdint>

class BandWorkers;

extern "C" {
#include <libavutil/frame.h>
}

// Decoded pictures to RGBA without the general scaler: the 8-bit planar
// and semi-planar formats cameras, phones and encoders produce, and 10-bit
// 4:2:0 (what phones record as HEVC Main10). The matrix
// and range come from the picture's own tags, the way the scaler reads
// them: BT.709 or BT.2020 when tagged so, BT.601 otherwise, full range when
// tagged full or for the JPEG formats, limited otherwise.
namespace yuvtorgba {

// Whether convert takes pictures of this format.
bool covers(int pixelFormat);

// Writes the picture, scaled to width x height when its size differs, as
// RGBA with opaque alpha. False when the format is not covered or a size
// is empty; dst is then untouched.
bool convert(const AVFrame& frame, std::uint8_t* dst, int dstStride, int width, int height);

// The same conversion shared by the workers: the planes of a scaled
// picture are scaled side by side, then horizontal bands of an even number
// of rows are converted, so every chroma row stays in one band and dst
// matches convert()'s byte for byte. Called by the workers' owner thread.
bool convert(const AVFrame& frame, std::uint8_t* dst, int dstStride, int width, int height, BandWorkers& workers);

} // namespace yuvtorgba
