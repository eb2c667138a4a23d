// The decoder's YUV-to-RGBA conversion shared by worker threads against the
// same conversion on the calling thread alone, byte for byte: every format
// it takes, both ranges and each matrix, odd sizes, and pictures scaled on
// the way. 10-bit pictures against the 8-bit ones they widen, converted
// the same way.

#include "avglue/avptr.h"
#include "engine/bandworkers.h"
#include "input/yuvtorgba.h"
#include "support/testsupport.h"

#include <QtTest>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace {

// Noise in every plane, so that neighbouring pixels differ and a chroma row
// taken for the wrong picture row shows. Samples wider than a byte keep to
// their depth, as a decoder's do.
av::FramePtr noiseFrame(int width, int height, AVPixelFormat format, AVColorSpace colorSpace, AVColorRange range,
                        std::uint32_t seed)
{
    av::FramePtr frame(av_frame_alloc());
    frame->width = width;
    frame->height = height;
    frame->format = format;
    frame->colorspace = colorSpace;
    frame->color_range = range;
    if (av_frame_get_buffer(frame.get(), 32) < 0)
        return {};
    std::uint32_t state = seed * 2654435761u + 1;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    // The high byte of a little-endian sample keeps the bits above 8.
    const std::uint8_t highMask = std::uint8_t((1 << std::max(desc->comp[0].depth - 8, 0)) - 1);
    for (int plane = 0; plane < 4 && frame->data[plane]; ++plane) {
        const int rows = plane == 0 ? height : AV_CEIL_RSHIFT(height, desc->log2_chroma_h);
        for (int row = 0; row < rows; ++row) {
            std::uint8_t* line = frame->data[plane] + std::ptrdiff_t(row) * frame->linesize[plane];
            for (int x = 0; x < frame->linesize[plane]; ++x) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                line[x] = std::uint8_t(state >> 24);
                if (desc->comp[0].depth > 8 && x % 2 == 1)
                    line[x] &= highMask;
            }
        }
    }
    return frame;
}

// A 10-bit 4:2:0 copy of an 8-bit 4:2:0 picture: every sample times four,
// the same colour at the higher depth.
av::FramePtr widened(const AVFrame& narrow)
{
    av::FramePtr frame(av_frame_alloc());
    frame->width = narrow.width;
    frame->height = narrow.height;
    frame->format = AV_PIX_FMT_YUV420P10LE;
    frame->colorspace = narrow.colorspace;
    frame->color_range = narrow.color_range;
    if (av_frame_get_buffer(frame.get(), 32) < 0)
        return {};
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? narrow.height : (narrow.height + 1) / 2;
        const int samples = plane == 0 ? narrow.width : (narrow.width + 1) / 2;
        for (int row = 0; row < rows; ++row) {
            const std::uint8_t* in = narrow.data[plane] + std::ptrdiff_t(row) * narrow.linesize[plane];
            auto* out =
                reinterpret_cast<std::uint16_t*>(frame->data[plane] + std::ptrdiff_t(row) * frame->linesize[plane]);
            for (int x = 0; x < samples; ++x)
                out[x] = std::uint16_t(in[x] << 2);
        }
    }
    return frame;
}

// The first differing byte of two RGBA pictures, padding included; empty
// when equal.
QString firstDifference(const std::vector<std::uint8_t>& banded, const std::vector<std::uint8_t>& single, int stride)
{
    for (std::size_t i = 0; i < banded.size(); ++i)
        if (banded[i] != single[i])
            return QString("row %1 byte %2: %3 banded, %4 single")
                .arg(i / std::size_t(stride))
                .arg(i % std::size_t(stride))
                .arg(banded[i])
                .arg(single[i]);
    return {};
}

} // namespace

class TestYuvToRgba : public QObject {
    Q_OBJECT
private slots:
    void bandedMatchesSingle_data();
    void bandedMatchesSingle();
    void tenBitMatchesEightBit_data();
    void tenBitMatchesEightBit();
};

void TestYuvToRgba::bandedMatchesSingle_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("format");
    QTest::addColumn<int>("colorSpace");
    QTest::addColumn<int>("range");
    QTest::addColumn<QSize>("target");
    QTest::addColumn<int>("threads");
    const int limited = AVCOL_RANGE_MPEG;
    const int full = AVCOL_RANGE_JPEG;
    const int bt709 = AVCOL_SPC_BT709;
    const int bt601 = AVCOL_SPC_SMPTE170M;
    const int bt2020 = AVCOL_SPC_BT2020_NCL;
    // Limited range stretches U band by band; full range does not.
    QTest::newRow("1080p I420 BT.709 limited") << 1920 << 1080 << int(AV_PIX_FMT_YUV420P) << bt709 << limited
                                               << QSize(1920, 1080) << 3;
    QTest::newRow("1080p NV12 BT.709 limited") << 1920 << 1080 << int(AV_PIX_FMT_NV12) << bt709 << limited
                                               << QSize(1920, 1080) << 3;
    QTest::newRow("1080p I420 BT.709 full") << 1920 << 1080 << int(AV_PIX_FMT_YUV420P) << bt709 << full
                                            << QSize(1920, 1080) << 2;
    QTest::newRow("2160p I420 BT.2020 limited, 4 threads") << 3840 << 2160 << int(AV_PIX_FMT_YUV420P) << bt2020
                                                          << limited << QSize(3840, 2160) << 4;
    QTest::newRow("641x361 I420 BT.601, odd width and height") << 641 << 361 << int(AV_PIX_FMT_YUV420P) << bt601
                                                               << limited << QSize(641, 361) << 3;
    QTest::newRow("641x361 NV12, odd width and height") << 641 << 361 << int(AV_PIX_FMT_NV12) << bt709 << limited
                                                        << QSize(641, 361) << 3;
    QTest::newRow("641x361 I422, odd width and height") << 641 << 361 << int(AV_PIX_FMT_YUV422P) << bt709 << limited
                                                        << QSize(641, 361) << 3;
    QTest::newRow("641x361 I444, odd width and height") << 641 << 361 << int(AV_PIX_FMT_YUV444P) << bt601 << limited
                                                        << QSize(641, 361) << 3;
    QTest::newRow("641x361 J420, full by its format") << 641 << 361 << int(AV_PIX_FMT_YUVJ420P) << bt601 << limited
                                                      << QSize(641, 361) << 3;
    QTest::newRow("641x361 J422") << 641 << 361 << int(AV_PIX_FMT_YUVJ422P) << bt709 << limited << QSize(641, 361)
                                  << 2;
    QTest::newRow("641x361 J444") << 641 << 361 << int(AV_PIX_FMT_YUVJ444P) << bt709 << limited << QSize(641, 361)
                                  << 2;
    QTest::newRow("642x130, a two-row last band") << 642 << 130 << int(AV_PIX_FMT_YUV420P) << bt709 << limited
                                                  << QSize(642, 130) << 2;
    QTest::newRow("642x129, a one-row last band") << 642 << 129 << int(AV_PIX_FMT_NV12) << bt709 << limited
                                                  << QSize(642, 129) << 2;
    QTest::newRow("1x1") << 1 << 1 << int(AV_PIX_FMT_YUV420P) << bt709 << limited << QSize(1, 1) << 2;
    QTest::newRow("one thread") << 641 << 361 << int(AV_PIX_FMT_YUV420P) << bt709 << limited << QSize(641, 361)
                                << 1;
    // Scaled on the way: the planes side by side, then the bands.
    QTest::newRow("1080p I420 down to 640x360") << 1920 << 1080 << int(AV_PIX_FMT_YUV420P) << bt709 << limited
                                                << QSize(640, 360) << 3;
    QTest::newRow("1080p NV12 down to odd 333x187") << 1920 << 1080 << int(AV_PIX_FMT_NV12) << bt709 << limited
                                                    << QSize(333, 187) << 3;
    QTest::newRow("641x361 I422 up to 1280x720") << 641 << 361 << int(AV_PIX_FMT_YUV422P) << bt601 << limited
                                                 << QSize(1280, 720) << 3;
    QTest::newRow("641x361 I444 up to odd 1001x563") << 641 << 361 << int(AV_PIX_FMT_YUV444P) << bt709 << full
                                                     << QSize(1001, 563) << 2;
    QTest::newRow("641x361 10-bit 4:2:0, odd width and height")
        << 641 << 361 << int(AV_PIX_FMT_YUV420P10LE) << bt709 << limited << QSize(641, 361) << 3;
    QTest::newRow("phone 2160x3840 10-bit 4:2:0 BT.2020 down to 360x640")
        << 2160 << 3840 << int(AV_PIX_FMT_YUV420P10LE) << bt2020 << limited << QSize(360, 640) << 3;
}

void TestYuvToRgba::bandedMatchesSingle()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, format);
    QFETCH(int, colorSpace);
    QFETCH(int, range);
    QFETCH(QSize, target);
    QFETCH(int, threads);
    // Rows padded past the picture, as a token drawn beside black bars has;
    // the padding must stay as it was.
    const int stride = target.width() * 4 + 20;
    BandWorkers workers(threads);
    // The same workers serve picture after picture.
    for (std::uint32_t picture = 0; picture < 3; ++picture) {
        av::FramePtr frame = noiseFrame(width, height, AVPixelFormat(format), AVColorSpace(colorSpace),
                                        AVColorRange(range), picture);
        QVERIFY(frame);
        std::vector<std::uint8_t> single(std::size_t(stride) * target.height(), 0x5a);
        std::vector<std::uint8_t> banded(single);
        QVERIFY(yuvtorgba::convert(*frame, single.data(), stride, target.width(), target.height()));
        QVERIFY(yuvtorgba::convert(*frame, banded.data(), stride, target.width(), target.height(), workers));
        QCOMPARE(firstDifference(banded, single, stride), QString());
        for (int row = 0; row < target.height(); ++row)
            for (int x = target.width() * 4; x < stride; ++x)
                QCOMPARE(int(banded[std::size_t(row) * stride + x]), 0x5a);
    }
}

void TestYuvToRgba::tenBitMatchesEightBit_data()
{
    QTest::addColumn<QSize>("source");
    QTest::addColumn<QSize>("target");
    QTest::addColumn<int>("colorSpace");
    QTest::addColumn<int>("range");
    const int limited = AVCOL_RANGE_MPEG;
    const int full = AVCOL_RANGE_JPEG;
    // Limited range stretches U (8 bits or 10); full range takes it as it is.
    QTest::newRow("BT.709 limited, odd size") << QSize(641, 361) << QSize(641, 361) << int(AVCOL_SPC_BT709) << limited;
    QTest::newRow("BT.2020 limited") << QSize(640, 360) << QSize(640, 360) << int(AVCOL_SPC_BT2020_NCL) << limited;
    QTest::newRow("BT.601 full") << QSize(640, 360) << QSize(640, 360) << int(AVCOL_SPC_SMPTE170M) << full;
    QTest::newRow("phone picture down to program size")
        << QSize(2160, 3840) << QSize(608, 1080) << int(AVCOL_SPC_BT709) << limited;
    QTest::newRow("down to odd 333x187") << QSize(1920, 1080) << QSize(333, 187) << int(AVCOL_SPC_BT709) << limited;
    QTest::newRow("up by two") << QSize(320, 180) << QSize(640, 360) << int(AVCOL_SPC_BT709) << limited;
}

void TestYuvToRgba::tenBitMatchesEightBit()
{
    QFETCH(QSize, source);
    QFETCH(QSize, target);
    QFETCH(int, colorSpace);
    QFETCH(int, range);
    // Unscaled, the deeper samples round differently in the stretched U and
    // in libyuv's rows, by up to 3 levels. A plane read at the wrong depth,
    // stride or row is off by tens of levels in noise, the wrong matrix by
    // about 20.
    constexpr int kMaxLevelDifference = 4;
    const int stride = target.width() * 4;
    BandWorkers workers(2);
    av::FramePtr narrow = noiseFrame(source.width(), source.height(), AV_PIX_FMT_YUV420P, AVColorSpace(colorSpace),
                                     AVColorRange(range), 7);
    QVERIFY(narrow);
    av::FramePtr deep = widened(*narrow);
    QVERIFY(deep);
    std::vector<std::uint8_t> expected(std::size_t(stride) * target.height());
    std::vector<std::uint8_t> actual(expected.size());
    QVERIFY(yuvtorgba::convert(*narrow, expected.data(), stride, target.width(), target.height(), workers));
    QVERIFY(yuvtorgba::convert(*deep, actual.data(), stride, target.width(), target.height(), workers));
    int worst = 0;
    std::size_t worstAt = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const int d = std::abs(int(actual[i]) - int(expected[i]));
        if (d > worst) {
            worst = d;
            worstAt = i;
        }
    }
    QVERIFY2(worst <= kMaxLevelDifference, qPrintable(QString("row %1 byte %2: %3 from 10 bits, %4 from 8")
                                                          .arg(worstAt / std::size_t(stride))
                                                          .arg(worstAt % std::size_t(stride))
                                                          .arg(actual[worstAt])
                                                          .arg(expected[worstAt])));
}

QUORB_TEST_MAIN(TestYuvToRgba)
#include "tst_yuvtorgba.moc"
