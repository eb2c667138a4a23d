/*
 * Makes test clips whose pictures carry a binary counter in a band at the top, beside a sine tone,
 * and reads recordings back to judge how continuous they are. Sound is judged by the loudness of 2
 * ms windows against their median, video by the steps between packet decode times and between
 * sorted presentation stamps, and pictures by the counter read from each one. counters turns a
 * file into one value per picture, with -1 where the band is no counter, and judgeCounters or
 * judgeCadence walks the runs of equal values. Values in different thousands count as different
 * clips, so a jump between them is never judged.
 */
#include "support/continuity.h"

#include "support/encodersinkdriver.h"
#include "support/testsupport.h"

#include <QByteArray>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace continuity {

namespace {

constexpr int kCells = 16;
constexpr int kSampleRate = 48000;
// 48000 / 500 = 96 samples, so window i starts at i / 500 seconds.
constexpr int kWindowSamples = kSampleRate / 500; // 2 ms
constexpr double kDropoutLevel = 0.1;            // of the median window
constexpr int kRangeSpan = 1000;                 // counter bases are multiples of this
constexpr int kHoldRun = 4;                      // this many equal pictures or more: a hold
// A millisecond time base (FLV, and the encoder feeding it) rounds the
// slots of 30 fps to 33 and 34 ms.
constexpr double kStampRounding = 0.0011;

// makeCounterClip and counters both use this, so the band written is the band read; at 180 rows it
// is 30 rows, and it never drops below 2.
int bandHeight(int height) { return std::max(2, height / 6); }

// Text is added only while no more than six repeats and skips are counted; the context is up to
// three values before the fault and three after, so at=1 shows values 0 to 4.
void noteFault(CounterFaults& faults, const std::vector<int>& values, std::size_t at, const char* what)
{
    if (faults.repeats + faults.skips > 6)
        return;
    QStringList around;
    for (std::size_t k = at >= 3 ? at - 3 : 0; k < std::min(values.size(), at + 4); ++k)
        around << QString::number(values[k]);
    faults.where += QString("%1 at picture %2 (%3); ").arg(what).arg(at).arg(around.join(' '));
}

} // namespace

// Returns true only when ffmpeg exits with 0 within 120 s.
bool makeCounterClip(const QString& path, int width, int height, double fps, int seconds, int counterBase)
{
    const long rounded = std::lround(fps);
    // A rate such as 29.97 rounds to 30 and is written as 30000/1001, while a whole rate is
    // written as it is.
    const QString rate = std::abs(fps - double(rounded)) < 1e-6 ? QString::number(rounded)
                                                              : QString("%1/1001").arg(rounded * 1000);
    // The sound lasts as long as the pictures: a rate that is no whole
    // number ends its last picture after the whole seconds, and a clip
    // whose sound ends first has a gap of its own at every loop's seam.
    const double soundSeconds = std::ceil(seconds * fps - 1e-6) / fps;
    // Cell k of the band is white when bit k of the counter is set.
    const QString counter = QString("if(lt(Y,%1),if(mod(floor((N+%2)/pow(2,floor(X*%3/W))),2),235,16),128)")
                                .arg(bandHeight(height))
                                .arg(counterBase)
                                .arg(kCells);
    // Rows below the band are mid gray (128); in the band, cell k is set by bit k of the picture
    // number plus counterBase, at 235 or 16. A keyframe comes every rounded-rate pictures.
    return testsupport::runProgram(
               "ffmpeg",
               {"-y", "-v", "error", "-f", "lavfi", "-i",
                QString("color=c=gray:size=%1x%2:rate=%3:duration=%4,format=yuv420p,geq=lum='%5':cb=128:cr=128")
                    .arg(width)
                    .arg(height)
                    .arg(rate)
                    .arg(seconds)
                    .arg(counter),
                "-f", "lavfi", "-i",
                QString("sine=frequency=440:sample_rate=48000:duration=%1").arg(soundSeconds, 0, 'f', 6),
                "-c:v", "libx264", "-preset", "ultrafast", "-qp", "10", "-pix_fmt", "yuv420p", "-g",
                QString::number(rounded), "-c:a", "aac", "-b:a", "160k", "-shortest", path},
               nullptr, 120000)
        == 0;
}

// The first sound stream is decoded to mono 48 kHz signed 16-bit on stdout; when ffmpeg fails, a
// default Dropouts comes back.
Dropouts audioDropouts(const QString& path, double skipSeconds)
{
    QByteArray pcm;
    if (testsupport::runProgram("ffmpeg",
                                {"-v", "error", "-i", path, "-map", "0:a:0", "-ac", "1", "-ar",
                                 QString::number(kSampleRate), "-f", "s16le", "-"},
                                &pcm, 120000)
        != 0)
        return {};
    // Samples are scaled by 1/32768 into [-1, 1).
    const auto* samples = reinterpret_cast<const std::int16_t*>(pcm.constData());
    std::vector<float> mono(std::size_t(pcm.size()) / sizeof(std::int16_t));
    for (std::size_t i = 0; i < mono.size(); ++i)
        mono[i] = float(samples[i]) / 32768.0f;
    return dropoutsIn(mono, skipSeconds);
}

// Each full 2 ms window gives its RMS level, and a trailing partial window is dropped.
Dropouts dropoutsIn(const std::vector<float>& mono, double skipSeconds)
{
    Dropouts result;
    std::vector<double> levels;
    for (std::size_t start = 0; start + kWindowSamples <= mono.size(); start += kWindowSamples) {
        double sum = 0;
        for (int i = 0; i < kWindowSamples; ++i)
            sum += double(mono[start + std::size_t(i)]) * mono[start + std::size_t(i)];
        levels.push_back(std::sqrt(sum / kWindowSamples));
    }
    // skipSeconds leaves out this many windows at each end, so 0.5 s leaves out 250 at the start
    // and 250 at the end.
    const std::size_t skip = std::size_t(skipSeconds * 500);
    // With too few windows left, the result is returned without being marked ok.
    if (levels.size() <= 2 * skip + 1)
        return result;
    std::vector<double> sorted(levels.begin() + std::ptrdiff_t(skip), levels.end() - std::ptrdiff_t(skip));
    // nth_element puts the median of the judged windows in the middle, and a window quieter than a
    // tenth of it counts as silent.
    std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(sorted.size() / 2), sorted.end());
    const double threshold = sorted[sorted.size() / 2] * kDropoutLevel;
    result.ok = true;
    int run = 0;
    // Consecutive silent windows make one run: windows 1000 to 1002 give one run that starts at
    // 2.0 s and lasts 6 ms.
    for (std::size_t i = skip; i < levels.size() - skip; ++i) {
        if (levels[i] < threshold) {
            if (run++ == 0) {
                ++result.count;
                result.runs.push_back({double(i) / 500.0, 0});
            }
            result.runs.back().ms = run * 2.0;
            result.longestMs = std::max(result.longestMs, run * 2.0);
        } else {
            run = 0;
        }
    }
    return result;
}

// Counts steps in decode time, in seconds, longer than one and a half intervals, which is 50 ms at
// 30 fps; -1 means there is no video stream.
int packetGaps(const QString& path, double fps)
{
    const std::vector<testsupport::ProbedStream> streams = testsupport::probePackets(path);
    const testsupport::ProbedStream* video = testsupport::findStream(streams, "video");
    if (!video)
        return -1;
    const double limit = 1.5 / fps;
    // The MP4 muxer moves every picture after the first by the sound's
    // priming (one AAC frame, 1024 samples at 48 kHz), so the first step
    // may be that much longer.
    const double firstLimit = limit + 1024.0 / 48000.0;
    // The first step may reach 50 + 21.3 = 71.3 ms at 30 fps.
    int gaps = 0;
    for (std::size_t i = 1; i < video->packets.size(); ++i) {
        if (video->packets[i].dts - video->packets[i - 1].dts > (i == 1 ? firstLimit : limit))
            ++gaps;
    }
    return gaps;
}

// Stamps are sorted, so the order in which packets are stored does not matter; the limit at 30 fps
// is 33.3 + 1.1 = 34.4 ms, so a rounded 34 ms slot passes.
int stampHoles(const QString& path, double fps)
{
    const std::vector<testsupport::ProbedStream> streams = testsupport::probePackets(path);
    const testsupport::ProbedStream* video = testsupport::findStream(streams, "video");
    if (!video)
        return -1;
    std::vector<double> stamps;
    for (const testsupport::ProbedPacket& packet : video->packets)
        stamps.push_back(packet.pts);
    std::sort(stamps.begin(), stamps.end());
    int holes = 0;
    // The step between the first two stamps is not judged.
    for (std::size_t i = 2; i < stamps.size(); ++i) {
        if (stamps[i] - stamps[i - 1] > 1.0 / fps + kStampRounding)
            ++holes;
    }
    return holes;
}

std::vector<int> counters(const QString& path, int width, int height)
{
    QByteArray frames;
    // passthrough keeps every decoded picture as it is, neither duplicated nor dropped, and each
    // picture arrives as width*height gray bytes.
    if (testsupport::runProgram("ffmpeg",
                                {"-v", "error", "-i", path, "-map", "0:v:0", "-vsync", "passthrough", "-vf",
                                 QString("scale=%1:%2,format=gray").arg(width).arg(height), "-f", "rawvideo", "-"},
                                &frames, 300000)
        != 0)
        return {};
    const std::size_t frameBytes = std::size_t(width) * std::size_t(height);
    const int band = bandHeight(height);
    // Only the middle half of each cell, across and down the band, is averaged, so the cells'
    // edges do not count.
    const int cellWidth = width / kCells;
    std::vector<int> values;
    for (std::size_t offset = 0; offset + frameBytes <= std::size_t(frames.size()); offset += frameBytes) {
        const auto* pixels = reinterpret_cast<const unsigned char*>(frames.constData()) + offset;
        int value = 0;
        bool readable = true;
        for (int k = 0; k < kCells && readable; ++k) {
            long sum = 0;
            int n = 0;
            for (int y = band / 4; y < band * 3 / 4; ++y) {
                for (int x = k * cellWidth + cellWidth / 4; x < k * cellWidth + cellWidth * 3 / 4; ++x) {
                    sum += pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)];
                    ++n;
                }
            }
            // A mean of at most 70 reads as bit 0 and at least 180 as bit 1; any cell in between
            // makes the whole picture -1.
            const double mean = n > 0 ? double(sum) / n : 0;
            // Between black and white the picture is not a counter (the idle
            // picture, an overlay).
            if (mean > 70 && mean < 180)
                readable = false;
            else if (mean >= 180)
                value |= 1 << k;
        }
        values.push_back(readable ? value : -1);
    }
    return values;
}

// Walks runs of equal values. A run of four or more is a hold, counting run-1 as held; a run of
// two or three counts run-1 as repeats.
CounterFaults judgeCounters(const std::vector<int>& values, int clipFrames)
{
    CounterFaults faults;
    std::size_t i = 0;
    bool afterHold = true; // the first picture is where the show began
    int previous = -1;
    while (i < values.size()) {
        std::size_t end = i + 1;
        while (end < values.size() && values[end] == values[i])
            ++end;
        const int value = values[i];
        const int run = int(end - i);
        // A step is judged only between two readable values in the same thousand, and not right
        // after a hold or an unreadable picture.
        if (value >= 0 && previous >= 0 && !afterHold && value / kRangeSpan == previous / kRangeSpan) {
            const int base = value / kRangeSpan * kRangeSpan;
            // The loop's seam is allowed: with clipFrames 300 and base 2000, 2299 followed by 2000
            // is no skip.
            const bool seam = previous == base + clipFrames - 1 && value == base;
            if (value != previous + 1 && !seam) {
                ++faults.skips;
                faults.at.push_back(i);
                noteFault(faults, values, i, "skip");
            }
        }
        if (run >= kHoldRun) {
            faults.held += run - 1;
        } else if (run > 1) {
            faults.repeats += run - 1;
            faults.at.push_back(i);
            noteFault(faults, values, i, "repeat");
        }
        // After a hold or a -1 the next step starts afresh.
        afterHold = run >= kHoldRun || value < 0;
        previous = value;
        i = end;
    }
    return faults;
}

// slotsPerPicture 2.5 gives low 2 and high 3: each picture must move on by one and be held for 2
// or 3 slots. 0.5 gives 2: each slot must be a new picture, two source pictures on.
Cadence judgeCadence(const std::vector<int>& values, double slotsPerPicture, int clipFrames)
{
    Cadence cadence;
    cadence.pictures = int(values.size());
    // Slower sources: each picture held floor..ceil slots, none passed
    // over; faster ones: each slot a new picture, floor..ceil of the
    // source's pictures per slot on.
    const bool slower = slotsPerPicture >= 1.0 - 1e-9;
    const double per = slower ? slotsPerPicture : 1.0 / slotsPerPicture;
    const int low = int(std::floor(per + 1e-6));
    const int high = int(std::ceil(per - 1e-6));
    const auto note = [&](std::size_t at, const QString& what) {
        cadence.errorsAt.push_back(at);
        // Every position is kept in errorsAt, but text is added only while no more than six errors
        // and backward steps are counted.
        if (cadence.errors + cadence.back > 6)
            return;
        QStringList around;
        for (std::size_t k = at >= 4 ? at - 4 : 0; k < std::min(values.size(), at + 5); ++k)
            around << QString::number(values[k]);
        cadence.where += QString("%1 at picture %2 (%3); ").arg(what).arg(at).arg(around.join(' '));
    };
    struct Run {
        std::size_t at;
        int value;
        int hold;
    };
    std::vector<Run> runs;
    for (std::size_t i = 0; i < values.size();) {
        std::size_t end = i + 1;
        while (end < values.size() && values[end] == values[i])
            ++end;
        runs.push_back({i, values[i], int(end - i)});
        cadence.repeats += int(end - i) - 1;
        i = end;
    }
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const Run& run = runs[r];
        if (run.value >= 0)
            ++cadence.shown;
        if (r == 0 || run.value < 0 || runs[r - 1].value < 0)
            continue;
        int step = run.value - runs[r - 1].value;
        // The loop's seam: from the clip's end on to its start.
        if (clipFrames > 0 && step < 0 && run.value / kRangeSpan == runs[r - 1].value / kRangeSpan)
            step = clipFrames - runs[r - 1].value % kRangeSpan + run.value % kRangeSpan;
        if (step < 0) {
            ++cadence.back;
            note(run.at, "back");
            continue;
        }
        const bool stepOk = slower ? step == 1 : step >= low && step <= high;
        // The last run is exempt from the hold check.
        const bool holdOk = r + 1 == runs.size() || (slower ? run.hold >= low && run.hold <= high : run.hold == 1);
        if (!stepOk) {
            ++cadence.errors;
            note(run.at, QString("step %1").arg(step));
        }
        if (!holdOk) {
            ++cadence.errors;
            note(run.at, QString("held %1").arg(run.hold));
        }
    }
    return cadence;
}

} // namespace continuity
