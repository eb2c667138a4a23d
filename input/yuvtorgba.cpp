#include "input/yuvtorgba.h"

#include "engine/bandworkers.h"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/row.h>
#include <libyuv/scale.h>
#include <libyuv/scale_uv.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace yuvtorgba {
namespace {

// I010: 4:2:0 planes of 10-bit samples in the low bits of 16-bit words,
// what HEVC Main10 and VP9/AV1 profile 2 decode to in software.
enum class Layout { None, I420, Nv12, I422, I444, I010 };

Layout layoutOf(int format)
{
    switch (format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
        return Layout::I420;
    case AV_PIX_FMT_NV12:
        return Layout::Nv12;
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P:
        return Layout::I422;
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P:
        return Layout::I444;
    case AV_PIX_FMT_YUV420P10LE:
        return Layout::I010;
    default:
        return Layout::None;
    }
}

bool isFullRange(const AVFrame& frame)
{
    switch (frame.format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
        return true;
    default:
        return frame.color_range == AVCOL_RANGE_JPEG;
    }
}

// libyuv writes bytes R, G, B, A (its "ABGR") through its ARGB converters
// when U and V trade places and the matching mirrored matrix is passed.
const libyuv::YuvConstants* mirroredMatrix(const AVFrame& frame)
{
    const bool full = isFullRange(frame);
    switch (frame.colorspace) {
    case AVCOL_SPC_BT709:
        return full ? &libyuv::kYvuF709Constants : &libyuv::kYvuH709Constants;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
        return full ? &libyuv::kYvuV2020Constants : &libyuv::kYvu2020Constants;
    default:
        return full ? &libyuv::kYvuJPEGConstants : &libyuv::kYvuI601Constants;
    }
}

// The blue and green weights of U for a limited-range matrix, in libyuv's
// 6-bit fixed point (255/224 stretches the limited chroma range).
struct ChromaWeights {
    double blue = 0;
    double green = 0;
};

ChromaWeights limitedRangeWeights(const AVFrame& frame)
{
    constexpr double kScale = 64.0 * 255.0 / 224.0;
    switch (frame.colorspace) {
    case AVCOL_SPC_BT709:
        return {1.8556 * kScale, 0.1873 * kScale};
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
        return {1.8814 * kScale, 0.1646 * kScale};
    default:
        return {1.772 * kScale, 0.3441 * kScale};
    }
}

// libyuv's x86 rows multiply with one signed byte per weight, so its blue
// weight stops at 128 while the limited-range matrices need up to 137:
// saturated blues came out 9 levels off under BT.709. U is stretched about
// 128 by the missing factor instead, and its green weight shrunk to match.
// Its 10-bit rows drop U to 8 bits before the same multiply, so 10-bit U
// is stretched the same way, on all of its bits. (Other architectures keep
// libyuv's own matrices.)
#if defined(__x86_64__) || defined(__i386__)
#define QUORB_STRETCH_BLUE 1
constexpr int kMaxBlueWeight = 128;

struct StretchedU {
    alignas(64) libyuv::YuvConstants matrix;
    std::uint8_t table[256];
    std::uint16_t wideTable[1024];
};
#endif

struct Planes {
    const std::uint8_t* data[3] = {};
    int stride[3] = {};
};

int chromaWidthOf(Layout layout, int width) { return layout == Layout::I444 ? width : (width + 1) / 2; }
int chromaHeightOf(Layout layout, int height)
{
    return layout == Layout::I420 || layout == Layout::Nv12 || layout == Layout::I010 ? (height + 1) / 2 : height;
}

const std::uint16_t* wide(const std::uint8_t* p) { return reinterpret_cast<const std::uint16_t*>(p); }
std::uint16_t* wide(std::uint8_t* p) { return reinterpret_cast<std::uint16_t*>(p); }

// Rows per band: even, so that every chroma row of a 4:2:0 picture belongs
// to one band, and small enough that a helper the system wakes late leaves
// little for the others to wait on.
constexpr int kBandRows = 64;

// A picture's planes and size, as taken from the frame or made on the way.
struct Source {
    Planes planes;
    int width = 0;
    int height = 0;
};

// 10-bit 4:2:0 planes as 8-bit ones (the low two bits dropped) in scratch
// storage of the calling thread, band by band: the 8-bit scalers are
// several times faster than libyuv's 16-bit ones, and the two bits do not
// survive a scaled RGBA picture anyway.
Source narrowPlanes(const AVFrame& frame, BandWorkers* workers)
{
    static thread_local std::vector<std::uint8_t> scratch;
    const int cw = chromaWidthOf(Layout::I010, frame.width);
    const int ch = chromaHeightOf(Layout::I010, frame.height);
    const std::size_t luma = std::size_t(frame.width) * frame.height;
    const std::size_t chroma = std::size_t(cw) * ch;
    if (scratch.size() < luma + 2 * chroma)
        scratch.resize(luma + 2 * chroma);
    std::uint8_t* const planes[3] = {scratch.data(), scratch.data() + luma, scratch.data() + luma + chroma};
    // libyuv's scale 16384 takes 10-bit samples to 8 bits.
    constexpr int kTenToEight = 16384;
    const auto narrowBand = [&](int band) {
        const int top = band * kBandRows;
        const int rows = std::min(kBandRows, frame.height - top);
        const int chromaTop = top / 2;
        const int chromaRows = chromaHeightOf(Layout::I010, top + rows) - chromaTop;
        libyuv::Convert16To8Plane(wide(frame.data[0] + std::size_t(top) * frame.linesize[0]), frame.linesize[0] / 2,
                                  planes[0] + std::size_t(top) * frame.width, frame.width, kTenToEight, frame.width,
                                  rows);
        for (int plane = 1; plane < 3; ++plane)
            libyuv::Convert16To8Plane(wide(frame.data[plane] + std::size_t(chromaTop) * frame.linesize[plane]),
                                      frame.linesize[plane] / 2, planes[plane] + std::size_t(chromaTop) * cw, cw,
                                      kTenToEight, cw, chromaRows);
    };
    const int bands = (frame.height + kBandRows - 1) / kBandRows;
    if (workers)
        workers->run(bands, narrowBand);
    else
        for (int band = 0; band < bands; ++band)
            narrowBand(band);
    return Source{{{planes[0], planes[1], planes[2]}, {frame.width, cw, cw}}, frame.width, frame.height};
}

// Scales the 8-bit planes to width x height into scratch storage, so the
// colour conversion runs once per output pixel, not per source pixel.
// Each plane is one job for the workers: libyuv's scalers read rows of the
// whole plane, so a band of one would not match the whole plane's bytes.
bool scalePlanes(const Source& source, Layout layout, int width, int height, BandWorkers* workers, Planes* out)
{
    // libyuv's whole-picture scalers refuse these; its plane scalers do not check.
    constexpr int kMaxScaledSide = 32768;
    const int planeCount = layout == Layout::Nv12 ? 2 : 3;
    for (int plane = 0; plane < planeCount; ++plane)
        if (!source.planes.data[plane])
            return false;
    if (source.width > kMaxScaledSide || source.height > kMaxScaledSide)
        return false;
    static thread_local std::vector<std::uint8_t> scratch;
    const int cw = chromaWidthOf(layout, width);
    const int ch = chromaHeightOf(layout, height);
    const int sourceCw = chromaWidthOf(layout, source.width);
    const int sourceCh = chromaHeightOf(layout, source.height);
    const std::size_t luma = std::size_t(width) * height;
    const int chromaStride = layout == Layout::Nv12 ? cw * 2 : cw;
    const std::size_t chroma = std::size_t(chromaStride) * ch;
    const std::size_t total = luma + (layout == Layout::Nv12 ? chroma : 2 * chroma);
    if (scratch.size() < total)
        scratch.resize(total);
    std::uint8_t* planes[3] = {scratch.data(), scratch.data() + luma, scratch.data() + luma + chroma};
    const auto filter = libyuv::kFilterBilinear;
    const Planes& in = source.planes;
    std::atomic<bool> failed{false};
    const auto scaleOne = [&](int plane) {
        if (plane == 0) {
            libyuv::ScalePlane(in.data[0], in.stride[0], source.width, source.height, planes[0], width, width, height,
                               filter);
        } else if (layout == Layout::Nv12) {
            if (libyuv::UVScale(in.data[1], in.stride[1], sourceCw, sourceCh, planes[1], chromaStride, cw, ch, filter)
                != 0)
                failed = true;
        } else {
            libyuv::ScalePlane(in.data[plane], in.stride[plane], sourceCw, sourceCh, planes[plane], cw, cw, ch,
                               filter);
        }
    };
    if (workers)
        workers->run(planeCount, scaleOne);
    else
        for (int plane = 0; plane < planeCount; ++plane)
            scaleOne(plane);
    if (failed)
        return false;
    *out = Planes{{planes[0], planes[1], planes[2]}, {width, chromaStride, cw}};
    return true;
}

} // namespace

bool covers(int pixelFormat)
{
    return layoutOf(pixelFormat) != Layout::None;
}

namespace {

// Copies `rows` rows of U samples (every step-th sample of a plane, the
// others copied as they are) through the stretch table into scratch
// storage of the calling thread. Strides are in bytes.
template <typename Sample>
const std::uint8_t* stretchU(const std::uint8_t* plane, int stride, int samplesPerRow, int rows, int step,
                             const Sample* table, int tableSize, int* outStride)
{
    static thread_local std::vector<Sample> scratch;
    scratch.resize(std::size_t(samplesPerRow) * rows);
    for (int r = 0; r < rows; ++r) {
        const auto* in = reinterpret_cast<const Sample*>(plane + std::size_t(r) * stride);
        Sample* out = scratch.data() + std::size_t(r) * samplesPerRow;
        // A sample past the table (a 10-bit plane's unused high bits set)
        // takes the table's last entry rather than reading past it.
        const auto at = [&](Sample v) { return table[std::min(int(v), tableSize - 1)]; };
        if (step == 1) {
            for (int i = 0; i < samplesPerRow; ++i)
                out[i] = at(in[i]);
        } else {
            for (int i = 0; i < samplesPerRow; i += 2) {
                out[i] = at(in[i]);
                out[i + 1] = in[i + 1];
            }
        }
    }
    *outStride = samplesPerRow * int(sizeof(Sample));
    return reinterpret_cast<const std::uint8_t*>(scratch.data());
}

// Everything a band needs, worked out once per picture on the calling
// thread; the bands only read it.
struct Conversion {
    Layout layout = Layout::None;
    Planes planes;
    const libyuv::YuvConstants* matrix = nullptr; // not owned; static or the caller's thread-local
    const std::uint8_t* stretchTable = nullptr;   // not owned; null when U is used as it is
    const std::uint16_t* wideStretchTable = nullptr; // the same for 10-bit U
    int width = 0;
};

// Converts picture rows [top, top + rows) into dst (the picture's first
// row). top is even, so a 4:2:0 band starts on a chroma row of its own.
bool convertRows(const Conversion& c, int top, int rows, std::uint8_t* dst, int dstStride)
{
    const int chromaTop = chromaHeightOf(c.layout, top);
    const int chromaRows = chromaHeightOf(c.layout, rows);
    Planes p;
    for (int i = 0; i < 3; ++i) {
        const int row = i == 0 ? top : chromaTop;
        p.data[i] = c.planes.data[i] ? c.planes.data[i] + std::size_t(row) * c.planes.stride[i] : nullptr;
        p.stride[i] = c.planes.stride[i];
    }
    const int chromaWidth = chromaWidthOf(c.layout, c.width);
    if (c.wideStretchTable)
        p.data[1] =
            stretchU(p.data[1], p.stride[1], chromaWidth, chromaRows, 1, c.wideStretchTable, 1024, &p.stride[1]);
    else if (c.stretchTable && c.layout == Layout::Nv12)
        p.data[1] = stretchU(p.data[1], p.stride[1], chromaWidth * 2, chromaRows, 2, c.stretchTable, 256, &p.stride[1]);
    else if (c.stretchTable)
        p.data[1] = stretchU(p.data[1], p.stride[1], chromaWidth, chromaRows, 1, c.stretchTable, 256, &p.stride[1]);
    std::uint8_t* out = dst + std::size_t(top) * dstStride;
    switch (c.layout) {
    case Layout::I420:
        return libyuv::I420ToARGBMatrix(p.data[0], p.stride[0], p.data[2], p.stride[2], p.data[1], p.stride[1], out,
                                        dstStride, c.matrix, c.width, rows)
               == 0;
    case Layout::Nv12:
        return libyuv::NV21ToARGBMatrix(p.data[0], p.stride[0], p.data[1], p.stride[1], out, dstStride, c.matrix,
                                        c.width, rows)
               == 0;
    case Layout::I422:
        return libyuv::I422ToARGBMatrix(p.data[0], p.stride[0], p.data[2], p.stride[2], p.data[1], p.stride[1], out,
                                        dstStride, c.matrix, c.width, rows)
               == 0;
    case Layout::I444:
        return libyuv::I444ToARGBMatrix(p.data[0], p.stride[0], p.data[2], p.stride[2], p.data[1], p.stride[1], out,
                                        dstStride, c.matrix, c.width, rows)
               == 0;
    case Layout::I010:
        return libyuv::I010ToARGBMatrix(wide(p.data[0]), p.stride[0] / 2, wide(p.data[2]), p.stride[2] / 2,
                                        wide(p.data[1]), p.stride[1] / 2, out, dstStride, c.matrix, c.width, rows)
               == 0;
    case Layout::None:
        break;
    }
    return false;
}

bool convertPicture(const AVFrame& frame, std::uint8_t* dst, int dstStride, int width, int height,
                    BandWorkers* workers)
{
    Conversion c;
    c.layout = layoutOf(frame.format);
    if (c.layout == Layout::None || !dst || width < 1 || height < 1 || frame.width < 1 || frame.height < 1)
        return false;
    c.width = width;
    const Source whole{{{frame.data[0], frame.data[1], frame.data[2]},
                        {frame.linesize[0], frame.linesize[1], frame.linesize[2]}},
                       frame.width,
                       frame.height};
    if (frame.width == width && frame.height == height) {
        c.planes = whole.planes;
    } else if (c.layout == Layout::I010) {
        if (!frame.data[0] || !frame.data[1] || !frame.data[2])
            return false;
        c.layout = Layout::I420;
        if (!scalePlanes(narrowPlanes(frame, workers), c.layout, width, height, workers, &c.planes))
            return false;
    } else if (!scalePlanes(whole, c.layout, width, height, workers, &c.planes)) {
        return false;
    }
    c.matrix = mirroredMatrix(frame);
#ifdef QUORB_STRETCH_BLUE
    const ChromaWeights weights = limitedRangeWeights(frame);
    if (!isFullRange(frame) && weights.blue > kMaxBlueWeight + 0.5) {
        static thread_local StretchedU stretched;
        const double gain = weights.blue / kMaxBlueWeight;
        std::memcpy(&stretched.matrix, c.matrix, sizeof(stretched.matrix));
        // The mirrored matrix takes V first: U's green weight is every second byte.
        for (std::size_t i = 1; i < sizeof(stretched.matrix.kUVToG); i += 2)
            stretched.matrix.kUVToG[i] = std::uint8_t(std::lround(weights.green / gain));
        c.matrix = &stretched.matrix;
        if (c.layout == Layout::I010) {
            for (int v = 0; v < 1024; ++v)
                stretched.wideTable[v] = std::uint16_t(std::clamp(std::lround(512 + (v - 512) * gain), 0L, 1023L));
            c.wideStretchTable = stretched.wideTable;
        } else {
            for (int v = 0; v < 256; ++v)
                stretched.table[v] = std::uint8_t(std::clamp(std::lround(128 + (v - 128) * gain), 0L, 255L));
            c.stretchTable = stretched.table;
        }
    }
#endif
    if (!workers)
        return convertRows(c, 0, height, dst, dstStride);
    std::atomic<bool> failed{false};
    workers->run((height + kBandRows - 1) / kBandRows, [&](int band) {
        const int top = band * kBandRows;
        if (!convertRows(c, top, std::min(kBandRows, height - top), dst, dstStride))
            failed = true;
    });
    return !failed;
}

} // namespace

bool convert(const AVFrame& frame, std::uint8_t* dst, int dstStride, int width, int height)
{
    return convertPicture(frame, dst, dstStride, width, height, nullptr);
}

bool convert(const AVFrame& frame, std::uint8_t* dst, int dstStride, int width, int height, BandWorkers& workers)
{
    return convertPicture(frame, dst, dstStride, width, height, &workers);
}

} // namespace yuvtorgba
