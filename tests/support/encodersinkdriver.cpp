/*
 * Builds synthetic test input for an FfmpegEncoderSink: RGBA pictures with a moving bar and a
 * continuous 1 kHz tone. It pushes that input through the sink at a paced rate, then reads the
 * written file back with ffprobe, ffmpeg and gst-discoverer to judge its stamps, stream ends and
 * duration. probePackets feeds probeFile, whose stream pointers come from findStream.
 * recordedShowFaults chains timelineFaults, endTogether and endsText and returns the first fault
 * it finds. A RecordingSink must be configured before runSinkOnEncodeThread drives it, and that
 * run closes the sink itself.
 */
#include "support/encodersinkdriver.h"

#include "output/ffmpegencodersink.h"
#include "support/testsupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>


#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace testsupport {

FrameTokenPtr makeRgbaFrame(int width, int height, int index, bool noise)
{
    auto token = std::make_shared<FrameToken>();
    token->width = width;
    token->height = height;
    token->bytesPerLine = width * 4;
    // The stamps advance 33333 µs per index, about 30 fps, whatever rate the run uses.
    token->ptsUs = std::int64_t(index) * 33333;
    token->generation = 1;
    token->data = QByteArray(token->bytesPerLine * height, Qt::Uninitialized);
    auto* px = reinterpret_cast<std::uint32_t*>(token->data.data());
    // The background's second-lowest byte steps by 3 per frame and wraps at 256; the lowest byte
    // stays 0x40.
    const std::uint32_t background = 0xff000000u | std::uint32_t((index * 3) & 0xff) << 8 | 0x40u;
    // The bar moves 8 pixels per frame and wraps: at width 320 and index 50, barX is 400 % 320 =
    // 80, so columns 80..111 are white. A bar near the right edge is cut off by the x loop.
    const int barX = (index * 8) % std::max(1, width);
    // The seed depends only on index, so the same frame always gets the same noise.
    std::uint32_t seed = 2166136261u ^ std::uint32_t(index);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint32_t value = (x >= barX && x < barX + width / 10) ? 0xffffffffu : background;
            if (noise) {
                // This linear congruential step runs once per pixel, and its output replaces the
                // bar and the background entirely.
                seed = seed * 1664525u + 1013904223u;
                value = 0xff000000u | (seed >> 8);
            }
            px[std::size_t(y) * width + x] = value;
        }
    }
    return token;
}

void TonePuller::operator()(std::int16_t* dst, int frames)
{
    constexpr double kTwoPi = 6.283185307179586;
    for (int i = 0; i < frames; ++i) {
        // m_phase counts sample frames across calls, so the sine continues where the last call
        // stopped. At 48 kHz a 1 kHz cycle spans 48 samples, with a peak of 8000 out of 32767.
        const auto s = std::int16_t(std::lround(8000.0 * std::sin(kTwoPi * 1000.0 * double(m_phase++) / 48000.0)));
        dst[2 * i] = s;
        dst[2 * i + 1] = s;
    }
    // m_pulled is atomic so another thread can read framesPulled while the encode thread writes
    // it.
    m_pulled += frames;
}

bool RecordingSink::configure(const QString& path, const SegmentOptions& segments, int bitrateKbps,
                              int keyframeSeconds, double fps)
{
    // On failure nothing else is set up and no callbacks are installed.
    if (!sink.configure(path, {}, OutputRate::fromFps(fps)))
        return false;
    sink.setEncoderOptions({bitrateKbps, keyframeSeconds, EncoderOptions::SoftwareOnly, 0});
    sink.setSegmentation(segments);
    // The callback ignores its third argument and always reports the full count asked for, so the
    // sink never runs short of sound.
    sink.setAudioPullCallback([this](std::int16_t* dst, int frames, std::int64_t) { tone(dst, frames); return frames; });
    sink.setFatalErrorCallback([this] { ++fatalCalls; });
    sink.setRecordingFailedCallback([this](const RecordingFailure& failure) {
        lastRecordingFailure = failure;
        ++recordingFailures;
    });
    return true;
}

int runSinkOnEncodeThread(FfmpegEncoderSink& sink, const SinkRun& run)
{
    // The router probes the encoder before its worker starts; the first
    // frame then finds it open and is not late.
    sink.probeEncoder(run.width, run.height);
    int encoded = 0;
    // The thread is joined at once, so the caller blocks. The thread exists so that encoding and
    // close run on a thread other than the one that configured the sink.
    std::thread encodeThread([&] {
        using clock = std::chrono::steady_clock;
        // The nanoseconds are truncated: 30 fps gives 33333333 ns.
        const auto interval = std::chrono::nanoseconds(std::int64_t(1e9 / run.fps));
        auto due = clock::now();
        for (int i = 0; i < run.frames; ++i) {
            // Returning false still leads to sink.close() below; encoded then counts only the
            // frames handed over so far.
            if (run.beforeFrame && !run.beforeFrame(i))
                break;
            if (!run.steppedClock)
                std::this_thread::sleep_until(due);
            FrameTokenPtr frame = makeRgbaFrame(run.width, run.height, i, run.noise);
            if (run.pictureTimes) {
                // The time passed is the frame's due time, not the moment it is handed over. That
                // keeps stamps one interval apart even when sleep_until wakes late.
                sink.setPictureTime(run.steppedClock ? run.steppedClock->nowNs()
                                                     : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                           due.time_since_epoch())
                                                           .count());
            }
            sink.encodeFrame(frame, nullptr, 0, run.sequence ? run.sequence(i) : 1);
            ++encoded;
            due += interval;
            // A stall shifts every later due time. With stallAfterFrame 10 and stallMs 500, frame
            // 11 is due 500 ms after its regular slot, and frame 12 follows one interval after
            // that.
            const auto stall = i == run.stallAfterFrame ? std::chrono::milliseconds(run.stallMs)
                                                        : std::chrono::milliseconds(0);
            due += stall;
            if (run.steppedClock)
                run.steppedClock->advanceNs(std::chrono::nanoseconds(interval + stall).count());
        }
        sink.close();
    });
    encodeThread.join();
    return encoded;
}

double ProbedStream::start() const
{
    // This is the first packet in listing order, not the smallest stamp.
    return packets.empty() ? 0.0 : packets.front().pts;
}

double ProbedStream::end() const
{
    // Starting at 0 means a stream whose packets all end before 0 reports 0.
    double end = 0;
    for (const ProbedPacket& p : packets)
        end = std::max(end, p.pts + p.duration);
    return end;
}

std::vector<ProbedStream> probePackets(const QString& path)
{
    QProcess p;
    p.start(findProgram("ffprobe"),
            {"-v", "error", "-show_entries",
             "stream=index,codec_type,codec_name,width,height,sample_rate,channels,r_frame_rate,has_b_frames:"
             "packet=stream_index,pts_time,dts_time,duration_time,flags",
             "-of", "json", path});
    // On timeout the process is killed and reaped, and the caller sees no streams. The exit code
    // is not checked: whatever JSON came out is parsed.
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    const QJsonObject root = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
    std::vector<ProbedStream> streams;
    for (const QJsonValue& v : root.value("streams").toArray()) {
        const QJsonObject s = v.toObject();
        ProbedStream ps;
        ps.codecType = s.value("codec_type").toString();
        ps.codecName = s.value("codec_name").toString();
        ps.width = s.value("width").toInt();
        ps.height = s.value("height").toInt();
        // ffprobe writes sample_rate as a JSON string, so it goes through toString. r_frame_rate
        // is kept as its fraction text.
        ps.sampleRate = s.value("sample_rate").toString().toInt();
        ps.channels = s.value("channels").toInt();
        ps.frameRate = s.value("r_frame_rate").toString();
        ps.hasBFrames = s.value("has_b_frames").toInt();
        const int index = s.value("index").toInt();
        // Streams are stored at their own index, so a packet's stream_index addresses the vector
        // directly. Any skipped index leaves a default stream with an empty codecType.
        if (index >= int(streams.size()))
            streams.resize(std::size_t(index) + 1);
        streams[std::size_t(index)] = ps;
    }
    for (const QJsonValue& v : root.value("packets").toArray()) {
        const QJsonObject o = v.toObject();
        const int index = o.value("stream_index").toInt();
        if (index < 0 || index >= int(streams.size()))
            continue;
        ProbedPacket pkt;
        pkt.pts = o.value("pts_time").toString().toDouble();
        // A packet without a decoding stamp is treated as decoding at its presentation stamp.
        pkt.dts = o.contains("dts_time") ? o.value("dts_time").toString().toDouble() : pkt.pts;
        pkt.duration = o.value("duration_time").toString().toDouble();
        pkt.key = o.value("flags").toString().startsWith('K');
        streams[std::size_t(index)].packets.push_back(pkt);
    }
    return streams;
}

QString timelineFaults(const ProbedStream& stream, double step, double tolerance, bool slotsMayStayEmpty)
{
    QStringList faults;
    // The first pass checks decode order and stops after 5 faults. Only the first pair may share a
    // stamp; any decrease is always a fault.
    for (std::size_t i = 1; i < stream.packets.size() && faults.size() < 5; ++i) {
        // An FLV's first audio packet, the decoder's set-up, shares its
        // stamp with the first sound.
        const bool setUp = i == 1;
        if (stream.packets[i].dts < stream.packets[i - 1].dts
            || (!setUp && stream.packets[i].dts == stream.packets[i - 1].dts))
            faults << QString("packet %1 decodes at %2 s after %3 s")
                          .arg(i)
                          .arg(stream.packets[i].dts)
                          .arg(stream.packets[i - 1].dts);
    }
    std::vector<double> stamps;
    for (const ProbedPacket& packet : stream.packets)
        stamps.push_back(packet.pts);
    // Presentation stamps are sorted because B-frames reach the file out of display order.
    std::sort(stamps.begin(), stamps.end());
    // Starting at 2 skips the first gap. The second pass stops once the list reaches 10 faults.
    for (std::size_t i = 2; i < stamps.size() && faults.size() < 10; ++i) {
        const double gap = stamps[i] - stamps[i - 1];
        // Empty slots round the gap to whole steps. At step 1/30, a gap of 0.1 s counts as 3 steps
        // and passes, while 0.05 s rounds to 2 steps, is 0.0167 s off, and fails a 0.002
        // tolerance. Without empty slots, any gap other than one step fails.
        const double intervals = slotsMayStayEmpty ? std::max(1.0, std::round(gap / step)) : 1.0;
        if (std::abs(gap - intervals * step) > tolerance)
            faults << QString("%1 s from %2 s to the next stamp").arg(gap).arg(stamps[i - 1]);
    }
    return faults.join("; ");
}

const ProbedStream* findStream(const std::vector<ProbedStream>& streams, const QString& codecType)
{
    for (const ProbedStream& s : streams) {
        if (s.codecType == codecType)
            return &s;
    }
    return nullptr;
}

ProbedFile probeFile(const QString& path)
{
    ProbedFile file;
    // Moving a std::vector keeps its buffer, so video and audio still point at the moved streams.
    file.streams = probePackets(path);
    file.video = findStream(file.streams, "video");
    file.audio = findStream(file.streams, "audio");
    return file;
}

bool endTogether(const ProbedStream& audio, const ProbedStream& video, double slackSeconds)
{
    return std::abs(audio.end() - video.end()) <= slackSeconds;
}

QString endsText(const ProbedStream& audio, const ProbedStream& video)
{
    return QString("audio %1..%2 s in %3 packets, video %4..%5 s in %6 packets")
        .arg(audio.start())
        .arg(audio.end())
        .arg(audio.packets.size())
        .arg(video.start())
        .arg(video.end())
        .arg(video.packets.size());
}

QString recordedShowFaults(const QString& path, QSize size, int fps, double* durationSeconds)
{
    const ProbedFile file = probeFile(path);
    // Checks run in order and return at the first fault.
    if (!file.video || !file.audio)
        return path + ": no video or no audio packets";
    if (QSize(file.video->width, file.video->height) != size)
        return QString("%1: pictures of %2x%3, not %4x%5")
            .arg(path)
            .arg(file.video->width)
            .arg(file.video->height)
            .arg(size.width())
            .arg(size.height());
    const std::size_t pictures = file.video->packets.size();
    // A second of the show: the program reached the file at all.
    if (pictures < std::size_t(fps))
        return QString("%1: %2 pictures").arg(path).arg(pictures);
    const double interval = 1.0 / fps;
    // Pictures must be exactly one interval apart. Here slots may not stay empty, unlike the
    // optional mode of timelineFaults.
    if (const QString faults = timelineFaults(*file.video, interval, kFileStampRoundingSeconds); !faults.isEmpty())
        return path + ": pictures: " + faults;
    // Sound must step one AAC frame at a time, 1024/48000 ≈ 21.3 ms.
    if (const QString faults = timelineFaults(*file.audio, kAacFrameSeconds, kFileStampRoundingSeconds);
        !faults.isEmpty())
        return path + ": sound: " + faults;
    // The allowed slack is one picture plus one AAC frame, about 0.0547 s at 30 fps.
    if (!endTogether(*file.audio, *file.video, interval + kAacFrameSeconds))
        return path + ": " + endsText(*file.audio, *file.video);
    const double duration = ffprobe(path).value("format").toObject().value("duration").toString().toDouble();
    // durationSeconds is written only when all earlier checks pass, but before the last check, so
    // a caller still gets the duration of a file that fails it.
    if (durationSeconds)
        *durationSeconds = duration;
    const double picturesSeconds = double(pictures) / fps;
    // At 30 fps, 90 pictures make 3.0 s, so a duration of 3.04 s passes and 3.06 s fails.
    if (std::abs(duration - picturesSeconds) > interval + kAacFrameSeconds)
        return QString("%1: duration %2 s for %3 pictures (%4 s); %5")
            .arg(path)
            .arg(duration)
            .arg(pictures)
            .arg(picturesSeconds)
            .arg(endsText(*file.audio, *file.video));
    return {};
}

QString decodeErrors(const QString& path)
{
    QProcess p;
    // The null muxer decodes every stream without writing output, so only decoding errors are
    // reported.
    p.start(findProgram("ffmpeg"), {"-v", "error", "-nostdin", "-i", path, "-f", "null", "-"});
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return QStringLiteral("ffmpeg did not finish decoding ") + path;
    }
    const QString errors = QString::fromUtf8(p.readAllStandardError()).trimmed();
    // A nonzero exit returns its code with the error text; a normal exit returns the error text,
    // which is empty when nothing was reported.
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QStringLiteral("ffmpeg exit %1: %2").arg(p.exitCode()).arg(errors);
    return errors;
}

Discovered gstDiscover(const QString& path)
{
    Discovered result;
    QByteArray output;
    const QString program = findProgram("gst-discoverer-1.0");
    if (program.isEmpty()) {
        result.report = "gst-discoverer-1.0 is missing (Debian package gstreamer1.0-plugins-base-apps)";
        return result;
    }
    // The return value of runProgram is not checked. A run that fails simply leaves no Duration
    // line, and ok stays false.
    runProgram(program, {QFileInfo(path).absoluteFilePath()}, &output, 60000);
    result.report = QString::fromUtf8(output);
    const QRegularExpression duration("Duration: (\\d+):(\\d+):(\\d+(?:\\.\\d+)?)");
    const QRegularExpressionMatch m = duration.match(result.report);
    if (m.hasMatch()) {
        result.ok = true;
        // For example, "0:00:03.033" gives 0·3600 + 0·60 + 3.033 = 3.033 s.
        result.duration = m.captured(1).toDouble() * 3600 + m.captured(2).toDouble() * 60 + m.captured(3).toDouble();
    }
    result.seekable = result.report.contains("Seekable: yes");
    return result;
}

double probedDuration(const QString& path)
{
    // This reads the same format field that recordedShowFaults reads, with a new ffprobe run on
    // each call.
    return ffprobe(path).value("format").toObject().value("duration").toString().toDouble();
}

} // namespace testsupport
