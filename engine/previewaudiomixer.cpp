#include "engine/previewaudiomixer.h"

#include "engine/audioqueueiodevice.h"
#include "engine/mixeraudiosource.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QCoreApplication>
#include <QMediaDevices>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr float kMinRecordGain = 0.25f;
constexpr float kMaxRecordGain = 4.0f;

float clampUnit(float gain)
{
    // NaN counts as silence rather than poisoning every later sample.
    if (!(gain > 0.0f))
        return 0.0f;
    return std::min(gain, 1.0f);
}

bool validIndex(int i)
{
    return i >= 0 && i < PreviewAudioMixer::kSources;
}

// Soft clip to signed 16-bit: sums above full scale bend instead of wrapping.
std::int16_t softClip(float x)
{
    return std::int16_t(std::lround(std::tanh(x) * 32767.0f));
}

void addScaled(float* bus, const float* x, float gain, int samples)
{
    for (int k = 0; k < samples; ++k)
        bus[k] += x[k] * gain;
}

} // namespace

PreviewAudioMixer::PreviewAudioMixer(MixerAudioSource* audioSource, QObject* parent, const Clock& clock)
    : QObject(parent)
    , clock(&clock)
    , source(audioSource)
{
    for (int i = 0; i < kSources; ++i) {
        channelLocalGain[i].store(0.5f);
        overlayLocalGain[i].store(0.2f);
        overlayProgramGain[i].store(0.2f);
        overlayInProgram[i].store(false);
    }
}

PreviewAudioMixer::~PreviewAudioMixer()
{
    stopPreview();
}

void PreviewAudioMixer::startPreview()
{
    if (device || timer)
        return;
    stopping.store(false);

    auto* created = new AudioQueueIODevice(this);
    created->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    {
        QMutexLocker lock(&deviceMutex);
        device = created;
    }

    if (!audioSink) {
        const QAudioDevice output = QMediaDevices::defaultAudioOutput();
        // Without an output device the mixer still runs: the tap keeps
        // working and the device queue just fills up to its cap.
        if (!output.isNull()) {
            QAudioFormat format;
            format.setSampleRate(kSampleRate);
            format.setChannelCount(kChannels);
            format.setSampleFormat(QAudioFormat::Int16);
            audioSink = new QAudioSink(output, format, this);
            audioSink->setBufferSize(kSinkBufferBytes);
            audioSink->setVolume(1.0);
            audioSink->start(device);
        }
    }

    timer = new QTimer(this);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(kTickMs);
    connect(timer, &QTimer::timeout, this, &PreviewAudioMixer::mixDueFrames);
    framesMixed = 0;
    clockStartNs = clock->nowNs();
    {
        QMutexLocker lock(&tapMutex);
        tapClockStartNs = clockStartNs;
        programTap.resize(0);
        programTapReadPos = 0;
        tapEndFrame = 0;
        tapAligned = false;
    }
    timer->start();
}

void PreviewAudioMixer::stopPreview()
{
    stopping.store(true);
    {
        QMutexLocker lock(&tapMutex);
        tapClockStartNs = 0;
    }
    if (timer) {
        timer->stop();
        delete timer;
        timer = nullptr;
    }
    if (audioSink) {
        audioSink->stop();
        delete audioSink;
        audioSink = nullptr;
    }
    AudioQueueIODevice* old = nullptr;
    {
        QMutexLocker lock(&deviceMutex);
        old = device;
        device = nullptr;
    }
    delete old;
}

void PreviewAudioMixer::stopAndReturnToMainThread()
{
    stopPreview();
    QCoreApplication* app = QCoreApplication::instance();
    if (app && thread() != app->thread())
        moveToThread(app->thread());
}

void PreviewAudioMixer::detachSource()
{
    QMutexLocker lock(&sourceMutex);
    source = nullptr;
}

void PreviewAudioMixer::setChannelLocalGain(int channel, float gain)
{
    if (validIndex(channel))
        channelLocalGain[channel].store(clampUnit(gain), std::memory_order_relaxed);
}

void PreviewAudioMixer::setProgramChannelGain(float gain)
{
    programChannelGain.store(clampUnit(gain), std::memory_order_relaxed);
}

void PreviewAudioMixer::setOverlayLocalGain(int slot, float gain)
{
    if (validIndex(slot))
        overlayLocalGain[slot].store(clampUnit(gain), std::memory_order_relaxed);
}

void PreviewAudioMixer::setOverlayProgramGain(int slot, float gain)
{
    if (validIndex(slot))
        overlayProgramGain[slot].store(clampUnit(gain), std::memory_order_relaxed);
}

void PreviewAudioMixer::setOverlayInProgram(int slot, bool on)
{
    if (validIndex(slot))
        overlayInProgram[slot].store(on, std::memory_order_relaxed);
}

void PreviewAudioMixer::setProgramRecordLinearGain(float gain)
{
    const float g = std::isnan(gain) ? kMinRecordGain : std::clamp(gain, kMinRecordGain, kMaxRecordGain);
    programRecordLinearGain.store(g, std::memory_order_relaxed);
}

void PreviewAudioMixer::setProgramTapEnabled(bool on)
{
    const bool was = programTapEnabled.exchange(on);
    if (on && !was)
        clearProgramTap();
}

void PreviewAudioMixer::clearProgramTap()
{
    QMutexLocker lock(&tapMutex);
    programTap.resize(0);
    programTapReadPos = 0;
    tapAligned = false;
}

void PreviewAudioMixer::mixBuses(MixerAudioSource* from, int frames, float* monitor, float* program)
{
    const int samples = frames * kChannels;
    std::fill(monitor, monitor + samples, 0.0f);
    std::fill(program, program + samples, 0.0f);
    float* x = readBuffer.data();

    const int programChannel = from->programChannelIndex();
    const float programGain = programChannelGain.load(std::memory_order_relaxed);
    for (int i = 0; i < kSources; ++i) {
        const float g = channelLocalGain[i].load(std::memory_order_relaxed);
        if (i == programChannel && programGain > 0.0f) {
            from->readChannelAudio(i, x, frames);
            if (g > 0.0f)
                addScaled(monitor, x, g, samples);
            addScaled(program, x, programGain, samples);
        } else if (g > 0.0f) {
            from->readChannelAudio(i, x, frames);
            addScaled(monitor, x, g, samples);
        }
    }

    for (int j = 0; j < kSources; ++j) {
        const float l = overlayLocalGain[j].load(std::memory_order_relaxed);
        const float p = overlayProgramGain[j].load(std::memory_order_relaxed);
        const bool toProgram = overlayInProgram[j].load(std::memory_order_relaxed) && p > 0.0f;
        // A source heard nowhere is not read, so its queued audio waits.
        if (!(l > 0.0f) && !toProgram)
            continue;
        from->readOverlayAudio(j, x, frames);
        if (l > 0.0f)
            addScaled(monitor, x, l, samples);
        if (toProgram)
            addScaled(program, x, p, samples);
    }
}

void PreviewAudioMixer::mixDueFrames()
{
    // Timer events come late now and then on a busy machine, and a late one
    // does not make up for those it missed. The decoders hand out a file's
    // sound by the steady clock its pictures keep, and the encoder takes
    // the tap by that clock too: each event mixes the sound due since the
    // last one, so none is left out of the program (the recording's sound
    // would otherwise run ahead of its pictures by it).
    const std::int64_t due = (clock->nowNs() - clockStartNs) * kSampleRate / 1000000000;
    // After a stall of more than a second the rest is given up.
    framesMixed = std::max(framesMixed, due - kMaxCatchUpFrames);
    const int frames = int(due - framesMixed);
    if (frames <= 0)
        return;
    mixFrames(frames, framesMixed);
    framesMixed += frames;
}

void PreviewAudioMixer::mixTick() { mixFrames(kTickFrames, kUntimedFrame); }

void PreviewAudioMixer::mixFrames(int frames, std::int64_t firstFrame)
{
    if (!device || frames <= 0)
        return;
    const size_t samples = size_t(frames) * kChannels;
    if (monitorBus.size() < samples) {
        monitorBus.resize(samples);
        programBus.resize(samples);
        readBuffer.resize(samples);
        speakerPcm.resize(samples);
        tapPcm.resize(samples);
    }
    {
        QMutexLocker lock(&sourceMutex);
        if (!source)
            return;
        mixBuses(source, frames, monitorBus.data(), programBus.data());
    }

    const float* monitor = monitorBus.data();
    const float* program = programBus.data();
    std::int16_t* speaker = speakerPcm.data();
    // The operator hears both buses: the program channel at its monitor
    // gain plus its program gain.
    for (size_t k = 0; k < samples; ++k)
        speaker[k] = softClip(monitor[k] + program[k]);
    device->enqueue(reinterpret_cast<const char*>(speaker), int(samples * sizeof(std::int16_t)));

    if (!programTapEnabled.load())
        return;
    const float recordGain = programRecordLinearGain.load(std::memory_order_relaxed);
    std::int16_t* tap = tapPcm.data();
    for (size_t k = 0; k < samples; ++k)
        tap[k] = softClip(program[k] * recordGain);
    appendToTap(tap, frames, firstFrame);
}

void PreviewAudioMixer::appendToTap(const std::int16_t* tap, int frames, std::int64_t firstFrame)
{
    QMutexLocker lock(&tapMutex);
    compactTapLocked();
    const qsizetype unread = programTap.size() - programTapReadPos;
    if (firstFrame == kUntimedFrame) {
        firstFrame = tapEndFrame;
        tapClockStartNs = 0; // no longer known when the tap's sound was mixed
    } else if (unread > 0 && firstFrame > tapEndFrame) {
        // The timer gave up sound after a long stall: silence keeps each
        // frame of the tap at the time it was mixed for.
        const std::int64_t gap = std::min<std::int64_t>(firstFrame - tapEndFrame, kTapCapBytes / kBytesPerFrame);
        programTap.append(QByteArray(qsizetype(gap * kBytesPerFrame), '\0'));
    }
    programTap.append(reinterpret_cast<const char*>(tap), qsizetype(frames) * kBytesPerFrame);
    tapEndFrame = firstFrame + frames;
    while (programTap.size() - programTapReadPos > kTapCapBytes) {
        programTapReadPos = int(programTap.size()) - kTapCapBytes;
        compactTapLocked();
    }
}

void PreviewAudioMixer::readProgramAudio(std::int16_t* dst, int frames)
{
    if (!dst || frames <= 0)
        return;
    const int given = readProgramAudioFrom(dst, frames, kNoTime);
    std::memset(dst + std::size_t(given) * kChannels, 0, std::size_t(frames - given) * kBytesPerFrame);
}

int PreviewAudioMixer::readProgramAudioFrom(std::int16_t* dst, int frames, std::int64_t fromNs)
{
    if (!dst || frames <= 0 || stopping.load())
        return 0;
    QMutexLocker lock(&tapMutex);
    if (fromNs != kNoTime && tapClockStartNs != 0) {
        const std::int64_t unreadFrames = (programTap.size() - programTapReadPos) / kBytesPerFrame;
        const std::int64_t headFrame = tapEndFrame - unreadFrames;
        const std::int64_t wantFrame = (fromNs - tapClockStartNs) * kSampleRate / 1000000000;
        const std::int64_t lead = wantFrame - headFrame;
        // Sound older than asked for is passed over: at the start, to put
        // the sound beside its first pictures; later only when it has
        // fallen far behind them. Sound asked for before the tap holds any
        // (the pictures' time jitters, the mixer runs late) is not made up
        // as silence: the sound goes on from what there is.
        const std::int64_t tolerance = tapAligned ? kResyncFrames : kAlignToleranceFrames;
        if (lead > tolerance) {
            programTapReadPos += int(std::min(lead, unreadFrames) * kBytesPerFrame);
            compactTapLocked();
        }
        tapAligned = tapAligned || unreadFrames > 0;
    }
    const qsizetype copied = copyFromTapLocked(reinterpret_cast<char*>(dst), qsizetype(frames) * kBytesPerFrame);
    return int(copied / kBytesPerFrame);
}

qsizetype PreviewAudioMixer::copyFromTapLocked(char* out, qsizetype wanted)
{
    const qsizetype unread = std::max<qsizetype>(0, programTap.size() - programTapReadPos);
    const qsizetype copied = std::min(unread, wanted);
    if (copied > 0) {
        std::memcpy(out, programTap.constData() + programTapReadPos, size_t(copied));
        programTapReadPos += int(copied);
        compactTapLocked();
    }
    return copied;
}

std::int64_t PreviewAudioMixer::playedFrames() const
{
    QMutexLocker lock(&deviceMutex);
    return device ? device->playedFrames() : 0;
}

void PreviewAudioMixer::compactTapLocked()
{
    if (programTapReadPos <= 0)
        return;
    if (programTapReadPos >= programTap.size()) {
        programTap.resize(0); // keeps the capacity
        programTapReadPos = 0;
    } else if (programTapReadPos >= kTapCompactBytes || programTapReadPos * 2 >= programTap.size()) {
        programTap.remove(0, programTapReadPos);
        programTapReadPos = 0;
    }
}
