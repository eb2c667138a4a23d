#include "base/clock.h"
#include "input/filepass.h"
#include "support/testsupport.h"

#include <QtTest>

#include <climits>

// A file's pictures as the decode thread decides them, on a clock the test
// steps by hand: what each step leads to is exact, whatever the machine does.

namespace {

constexpr qint64 kFrameUs = 33333; // 30 pictures a second
constexpr qint64 kCatchUpUs = FilePacer::kCatchUpUs;
constexpr qint64 kSoundLeadUs = FilePass::kSoundLeadUs;
constexpr qint64 kLateSoundLeadUs = FilePass::kLateSoundLeadUs;
constexpr std::int64_t kStartNs = 5000000000;

qint64 at(int picture) { return picture * kFrameUs; }

// Pictures [from, to) each taken up as the one before is handed out, waiting
// for its turn and shown.
void playOnTime(FilePass& pass, ManualClock& clock, int from, int to)
{
    for (int i = from; i < to; ++i) {
        pass.pictureArrives(at(i));
        clock.advanceNs(pass.waitUs() * 1000);
        QVERIFY(pass.shows());
        pass.pictureDone();
    }
}

// A file with sound: its timeline never starts again for a late picture.
struct Playing {
    ManualClock clock{kStartNs};
    FilePass pass{clock};
    Playing() { pass.setSoundFollows(true); }
    std::int64_t startUs() const { return kStartNs / 1000; }
};

} // namespace

class TestFilePass : public QObject {
    Q_OBJECT
private slots:
    void latePictures_data();
    void latePictures();
    void firstPictureReadyStartsTheTimeline_data();
    void firstPictureReadyStartsTheTimeline();
    void framesThreadsStartBeforeTheTimeline_data();
    void framesThreadsStartBeforeTheTimeline();
    void framesThreadsHandOver_data();
    void framesThreadsHandOver();
    void fasterDecoderCatchesUpAfterAStall();
    void fasterAgainAfterSlowerHandsOutInOrder();
    void latePicturesLeaveOutUnreferencedOnes_data();
    void latePicturesLeaveOutUnreferencedOnes();
    void leftOutPicturesKeepTheInterval_data();
    void leftOutPicturesKeepTheInterval();
    void jumpToAKeyFrame_data();
    void jumpToAKeyFrame();
    void keyFrameJumpedTo_data();
    void keyFrameJumpedTo();
    void passEndIsPassedOverForTheSound_data();
    void passEndIsPassedOverForTheSound();
    void seamTimesTheNextPass_data();
    void seamTimesTheNextPass();
    void seamReadsTheNextSoundAhead_data();
    void seamReadsTheNextSoundAhead();
    void decoderRunsOnIntoTheNextPass_data();
    void decoderRunsOnIntoTheNextPass();
    void soundLeadCoversTheDecodersHolds_data();
    void soundLeadCoversTheDecodersHolds();
};

// Pictures 0 to 2 on time; the hand-over of picture 2 is held up (a stop of
// the machine, a slow output), and the decoder then takes tookUs for picture
// 3, which is due one interval after picture 2.
void TestFilePass::latePictures_data()
{
    QTest::addColumn<qint64>("heldUpUs");
    QTest::addColumn<qint64>("tookUs");
    QTest::addColumn<qint64>("waitUs");
    QTest::addColumn<bool>("shown");
    QTest::newRow("on time waits for its turn") << qint64(0) << qint64(10000) << kFrameUs - 10000 << true;
    QTest::newRow("due as it comes") << qint64(0) << kFrameUs << qint64(0) << true;
    QTest::newRow("150 ms late after a stall is shown")
        << qint64(150000 + kFrameUs - 1000) << qint64(1000) << qint64(0) << true;
    QTest::newRow("a bunch after a stall, past 150 ms late, is passed over")
        << qint64(150000 + kFrameUs - 1000) << qint64(1001) << qint64(0) << false;
    QTest::newRow("a decoder slower than real time shows what it has")
        << qint64(400000) << kFrameUs << qint64(0) << true;
    QTest::newRow("quicker than an interval, 400 ms late, is passed over")
        << qint64(400000) << kFrameUs - 1 << qint64(0) << false;
}

void TestFilePass::latePictures()
{
    QFETCH(qint64, heldUpUs);
    QFETCH(qint64, tookUs);
    QFETCH(qint64, waitUs);
    QFETCH(bool, shown);
    Playing p;
    playOnTime(p.pass, p.clock, 0, 2);
    p.pass.pictureArrives(at(2));
    p.clock.advanceNs(p.pass.waitUs() * 1000);
    QVERIFY(p.pass.shows());
    p.clock.advanceNs(heldUpUs * 1000);
    p.pass.pictureDone();

    p.clock.advanceNs(tookUs * 1000);
    QCOMPARE(p.pass.pictureArrives(at(3)), p.startUs() + at(3));
    QCOMPARE(p.pass.late(), heldUpUs + tookUs > kFrameUs);
    QCOMPARE(p.pass.waitUs(), std::int64_t(waitUs));
    QCOMPARE(p.pass.shows(), shown);
}

// A clip with sound opened at the clock's start: its decoder gives the first
// picture firstUs later (its frame threads fill: none comes before each has
// a packet), and making it ready to hand out (the first conversion) takes
// convertUs more. The frame threads decode on meanwhile, one picture every
// kFastDecodeUs from the first on (faster than real time), each picture's
// packet sent once the picture `threads` before it is handed out and
// decoded `threads` steps later. The timeline and the sound start with the
// first picture ready: every picture of the 3 s clip is shown at its time,
// none is late or left out, and the sound due then is the first picture's.
void TestFilePass::firstPictureReadyStartsTheTimeline_data()
{
    QTest::addColumn<qint64>("firstUs");
    QTest::addColumn<qint64>("convertUs");
    QTest::addColumn<int>("threads");
    QTest::newRow("at once, 1 thread") << qint64(0) << qint64(0) << 1;
    QTest::newRow("1 s after the open, 8 threads") << qint64(1000000) << qint64(0) << 8;
    QTest::newRow("1 s, converted in 400 ms, 8 threads") << qint64(1000000) << qint64(400000) << 8;
    QTest::newRow("1.8 s, converted in 1 s, 12 threads") << qint64(1800000) << qint64(1000000) << 12;
}

void TestFilePass::firstPictureReadyStartsTheTimeline()
{
    QFETCH(qint64, firstUs);
    QFETCH(qint64, convertUs);
    QFETCH(int, threads);
    constexpr int kPictures = 90;
    constexpr std::int64_t kFastDecodeUs = 17500; // 57 a second
    Playing p;
    p.clock.advanceNs(firstUs * 1000);
    const std::int64_t firstArrivedUs = p.clock.nowUs();
    QVERIFY(p.pass.startsTimeline());
    p.clock.advanceNs(convertUs * 1000);
    const std::int64_t readyUs = p.clock.nowUs();
    QCOMPARE(p.pass.pictureArrives(at(0)), readyUs);
    QVERIFY(p.pass.justAnchored());
    QVERIFY(!p.pass.startsTimeline());
    QCOMPARE(p.pass.timeline().mediaAtUs(readyUs), at(0));

    std::vector<std::int64_t> handedOutUs;
    for (int i = 0; i < kPictures; ++i) {
        if (i > 0) {
            std::int64_t decodedUs = firstArrivedUs + i * kFastDecodeUs;
            if (i >= threads)
                decodedUs = std::max(decodedUs, handedOutUs[std::size_t(i - threads)] + threads * kFastDecodeUs);
            if (decodedUs > p.clock.nowUs())
                p.clock.setNs(decodedUs * 1000);
            QCOMPARE(p.pass.pictureArrives(at(i)), readyUs + at(i));
            QVERIFY2(!p.pass.late(), qPrintable(QString("picture %1").arg(i)));
        }
        p.clock.advanceNs(p.pass.waitUs() * 1000);
        QVERIFY2(p.pass.shows(), qPrintable(QString("picture %1").arg(i)));
        QVERIFY(!p.pass.leavesOutUnreferenced());
        QCOMPARE(p.pass.handOutUs(), readyUs + at(i));
        handedOutUs.push_back(p.clock.nowUs());
        p.pass.pictureDone();
    }
    QCOMPARE(p.pass.timeline().mediaAtUs(p.clock.nowUs()), at(kPictures - 1));
}

// A clip with sound whose decoder has `threads` frame threads. They start one
// after another, each with its first picture, startGapUs apart (slower than
// the clip plays): the first picture comes firstUs after the open, picture i
// of the first `threads` at firstUs + i * startGapUs. From then on each
// thread decodes a picture in threads * decodeUs (faster than real time),
// from when its packet is sent: the packet of picture i goes in as the
// decode thread takes picture i - threads out of the decoder. The decoder
// keeps picturesBeforeTimeline() pictures before it takes up the first:
// every picture of the 3 s clip is then shown at its time on the timeline
// the first started, none late or left out.
void TestFilePass::framesThreadsStartBeforeTheTimeline_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<qint64>("firstUs");
    QTest::addColumn<qint64>("startGapUs");
    QTest::addColumn<qint64>("decodeUs");
    // As a phone's 4K HEVC clip measured on 8 cores: the first picture
    // 1.25 s after the open, the threads' first ones 60-130 ms apart, then
    // 57 a second.
    QTest::newRow("8 threads starting 90 ms apart") << 8 << qint64(1250000) << qint64(90000) << qint64(17500);
    QTest::newRow("8 threads starting 130 ms apart") << 8 << qint64(1250000) << qint64(130000) << qint64(17500);
    // On 2 cores: near real time.
    QTest::newRow("12 threads starting 150 ms apart, 31 a second")
        << 12 << qint64(1800000) << qint64(150000) << qint64(32000);
    QTest::newRow("2 threads starting 50 ms apart") << 2 << qint64(100000) << qint64(50000) << qint64(20000);
    QTest::newRow("one thread") << 1 << qint64(30000) << qint64(0) << qint64(20000);
}

void TestFilePass::framesThreadsStartBeforeTheTimeline()
{
    QFETCH(int, threads);
    QFETCH(qint64, firstUs);
    QFETCH(qint64, startGapUs);
    QFETCH(qint64, decodeUs);
    constexpr int kPictures = 90;
    Playing p;
    const std::int64_t openUs = p.startUs();
    std::vector<std::int64_t> takenOutUs; // when the decode thread took picture i out of the decoder
    const auto readyUs = [&](int i) {
        if (i < threads)
            return openUs + firstUs + i * startGapUs;
        return takenOutUs[std::size_t(i - threads)] + threads * decodeUs;
    };
    const auto takeOut = [&](int i) {
        std::int64_t whenUs = readyUs(i);
        if (i > 0)
            whenUs = std::max(whenUs, takenOutUs.back());
        if (whenUs > p.clock.nowUs())
            p.clock.setNs(whenUs * 1000);
        takenOutUs.push_back(p.clock.nowUs());
    };

    QVERIFY(p.pass.startsTimeline());
    const int kept = int(FilePass::picturesBeforeTimeline(threads));
    for (int i = 0; i < kept; ++i)
        takeOut(i);
    const std::int64_t startUs = p.clock.nowUs();
    for (int i = 0; i < kPictures; ++i) {
        if (i >= kept)
            takeOut(i);
        QCOMPARE(p.pass.pictureArrives(at(i)), startUs + at(i));
        QVERIFY2(!p.pass.late(), qPrintable(QString("picture %1").arg(i)));
        p.clock.advanceNs(p.pass.waitUs() * 1000);
        QVERIFY2(p.pass.shows(), qPrintable(QString("picture %1").arg(i)));
        QVERIFY(!p.pass.leavesOutUnreferenced());
        QCOMPARE(p.pass.handOutUs(), startUs + at(i));
        p.pass.pictureDone();
    }
    QCOMPARE(p.pass.timeline().mediaAtUs(p.clock.nowUs()), at(kPictures - 1));
}

// Frame threads that have picture i ready at readyUs(i) (steps taking turns
// through stepsUs), each picture converted in kConvertUs once handed out. A
// decoder slower than real time shows every picture, each due as it is
// handed out and an interval or more after the one before, so that an
// output at the file's rate has a slot for each; a faster one keeps its
// pictures' times. Threads that give their pictures in bunches, a long wait
// and then the rest at once, are taken by their average, not from one
// picture to the next.
void TestFilePass::framesThreadsHandOver_data()
{
    QTest::addColumn<QList<qint64>>("stepsUs");
    QTest::addColumn<bool>("slower");
    QTest::newRow("two threads at 20 a second, in pairs") << QList<qint64>{10000, 90000} << true;
    QTest::newRow("three threads at 24 a second, unevenly") << QList<qint64>{5000, 78333} << true;
    QTest::newRow("evenly at 25 a second") << QList<qint64>{40000} << true;
    QTest::newRow("four threads at 28 a second, in bunches") << QList<qint64>{127857, 5000, 5000, 5000} << true;
    QTest::newRow("at 40 a second, in pairs") << QList<qint64>{5000, 45000} << false;
    QTest::newRow("evenly, just faster than the file") << QList<qint64>{33000} << false;
}

void TestFilePass::framesThreadsHandOver()
{
    QFETCH(QList<qint64>, stepsUs);
    QFETCH(bool, slower);
    constexpr qint64 kConvertUs = 5000;
    Playing p;
    std::int64_t readyUs = p.startUs();
    std::int64_t lastHandOutUs = 0;
    for (int i = 0; i < 90; ++i) {
        p.clock.setNs(std::max(p.clock.nowNs(), readyUs * 1000));
        const std::int64_t arrivedUs = p.clock.nowUs();
        const std::int64_t dueUs = p.pass.pictureArrives(at(i));
        p.clock.advanceNs(p.pass.waitUs() * 1000);
        const bool shows = p.pass.shows();
        const std::int64_t handOutUs = p.pass.handOutUs();
        if (i >= 30) { // the decoder's pace is known
            QCOMPARE(p.pass.slowerThanRealTime(), slower);
            if (slower) {
                QVERIFY2(shows, qPrintable(QString("picture %1").arg(i)));
                QCOMPARE(handOutUs, p.clock.nowUs());
                QVERIFY(handOutUs >= std::max(arrivedUs, dueUs));
                QVERIFY2(handOutUs - lastHandOutUs >= kFrameUs,
                         qPrintable(QString("picture %1: %2 us after the last").arg(i).arg(handOutUs - lastHandOutUs)));
            } else {
                QVERIFY(shows);
                QCOMPARE(handOutUs, dueUs);
            }
        }
        if (shows)
            lastHandOutUs = handOutUs;
        p.clock.advanceNs(kConvertUs * 1000);
        p.pass.pictureDone();
        readyUs += stepsUs[i % stepsUs.size()];
    }
}

// A decoder faster than the file whose pictures are held up by 140 ms (a stop
// of the machine) shows the late ones at their own times, as soon as it has
// them, and is back on time within a few pictures; its later pictures wait
// for their times again.
void TestFilePass::fasterDecoderCatchesUpAfterAStall()
{
    constexpr qint64 kStepUs = 20000;
    Playing p;
    playOnTime(p.pass, p.clock, 0, 20);
    p.clock.advanceNs(140000 * 1000);
    int lateOnes = 0;
    for (int i = 20; i < 40; ++i) {
        p.clock.advanceNs(kStepUs * 1000);
        const std::int64_t dueUs = p.pass.pictureArrives(at(i));
        const std::int64_t waitUs = p.pass.waitUs();
        QVERIFY(p.pass.shows());
        QVERIFY(!p.pass.slowerThanRealTime());
        QCOMPARE(p.pass.handOutUs(), dueUs);
        if (waitUs == 0)
            ++lateOnes;
        p.clock.advanceNs(waitUs * 1000);
        p.pass.pictureDone();
    }
    QVERIFY2(lateOnes <= 12, qPrintable(QString::number(lateOnes)));
    QCOMPARE(p.clock.nowUs(), p.startUs() + at(39));
}

// A decoder slower than real time for two seconds (25 pictures a second),
// then faster (a busy machine let go). Its late pictures were handed out an
// interval apart, after their times; once faster, no picture is handed out
// at or before the one shown before it (it would stand in that one's slot,
// or behind it): those due by then are passed over, and the pictures are
// soon back at their own times.
void TestFilePass::fasterAgainAfterSlowerHandsOutInOrder()
{
    constexpr qint64 kConvertUs = 5000;
    constexpr int kFasterFrom = 60;
    Playing p;
    std::int64_t readyUs = p.startUs();
    std::int64_t lastHandOutUs = 0;
    int onTimeFrom = -1;
    for (int i = 0; i < 150; ++i) {
        p.clock.setNs(std::max(p.clock.nowNs(), readyUs * 1000));
        const std::int64_t dueUs = p.pass.pictureArrives(at(i));
        const std::int64_t waitUs = p.pass.waitUs();
        p.clock.advanceNs(waitUs * 1000);
        const QString where = QString("picture %1").arg(i);
        if (p.pass.shows()) {
            QVERIFY2(p.pass.handOutUs() > lastHandOutUs, qPrintable(where));
            lastHandOutUs = p.pass.handOutUs();
            if (onTimeFrom < 0 && i > kFasterFrom && waitUs > 0 && lastHandOutUs == dueUs)
                onTimeFrom = i;
        } else {
            QVERIFY2(i > kFasterFrom && onTimeFrom < 0, qPrintable(where));
        }
        if (onTimeFrom >= 0)
            QVERIFY2(p.pass.shows() && lastHandOutUs == dueUs, qPrintable(where));
        p.clock.advanceNs(kConvertUs * 1000);
        p.pass.pictureDone();
        readyUs += i < kFasterFrom ? 40000 : 5000;
    }
    QVERIFY2(onTimeFrom > kFasterFrom && onTimeFrom < kFasterFrom + 40, qPrintable(QString::number(onTimeFrom)));
}

// Pictures 0 to 9 on time, then pictures 10, 11, 12 taken up this late (a
// negative lateness: that early). The decoder leaves out the pictures no
// other refers to from a picture too late to be passed over lightly until
// one is on time, and not after a restart.
void TestFilePass::latePicturesLeaveOutUnreferencedOnes_data()
{
    QTest::addColumn<QList<qint64>>("lateUs");
    QTest::addColumn<QList<bool>>("leavesOut");
    QTest::newRow("on time") << QList<qint64>{0, -1000, 0} << QList<bool>{false, false, false};
    QTest::newRow("150 ms late is passed over lightly")
        << QList<qint64>{150000, 100000, 0} << QList<bool>{false, false, false};
    QTest::newRow("past 150 ms late, until one is on time")
        << QList<qint64>{150001, 100000, 0} << QList<bool>{true, true, false};
    QTest::newRow("until one is early") << QList<qint64>{400000, 1, -5000} << QList<bool>{true, true, false};
}

void TestFilePass::latePicturesLeaveOutUnreferencedOnes()
{
    QFETCH(QList<qint64>, lateUs);
    QFETCH(QList<bool>, leavesOut);
    Playing p;
    playOnTime(p.pass, p.clock, 0, 10);
    for (int i = 0; i < lateUs.size(); ++i) {
        p.clock.setNs((p.startUs() + at(10 + i) + lateUs[i]) * 1000);
        p.pass.pictureArrives(at(10 + i));
        p.clock.advanceNs(p.pass.waitUs() * 1000);
        QVERIFY2(p.pass.leavesOutUnreferenced() == leavesOut[i], qPrintable(QString("picture %1").arg(10 + i)));
        p.pass.pictureDone();
    }
    p.pass.restart();
    QVERIFY(!p.pass.leavesOutUnreferenced());
}

// Pictures 0 to 9 on time, then every other picture up to the pass's end at
// 89, each taken up heldUpUs late (the decoder left the others out), or on
// time (the file steps so). The next pass starts one picture's interval
// after the last picture of the pass, not one of the longer steps the
// pictures left out make; a file that steps longer by itself has that step
// as its interval.
void TestFilePass::leftOutPicturesKeepTheInterval_data()
{
    QTest::addColumn<qint64>("heldUpUs");
    QTest::addColumn<qint64>("nextPassUs");
    QTest::newRow("pictures left out") << qint64(200000) << at(90);
    QTest::newRow("a file that steps longer") << qint64(0) << at(91);
}

void TestFilePass::leftOutPicturesKeepTheInterval()
{
    QFETCH(qint64, heldUpUs);
    QFETCH(qint64, nextPassUs);
    Playing p;
    playOnTime(p.pass, p.clock, 0, 10);
    for (int i = 10; i < 90; i += 2) {
        p.clock.setNs((p.startUs() + at(i) + heldUpUs) * 1000);
        p.pass.pictureArrives(at(i));
        p.clock.advanceNs(p.pass.waitUs() * 1000);
        QCOMPARE(p.pass.leavesOutUnreferenced(), heldUpUs > 0);
        p.pass.pictureDone();
    }
    QCOMPARE(p.pass.runOnIntoNextPass(at(89)), nextPassUs);
}

// A late picture of a file with sound: the pictures read ahead are jumped
// over to a key frame once they are more than a second behind, or as many
// are held back as may be.
void TestFilePass::jumpToAKeyFrame_data()
{
    QTest::addColumn<qint64>("behindUs");
    QTest::addColumn<int>("heldBack");
    QTest::addColumn<qint64>("boundUs"); // -1: none; else after picture 3's time
    constexpr int kLimit = 200;
    QTest::newRow("a second behind decodes on") << kCatchUpUs << 50 << qint64(-1);
    QTest::newRow("past a second jumps to the newest key frame due")
        << kCatchUpUs + 1 << 50 << kCatchUpUs + 1;
    QTest::newRow("a full hold jumps to any key frame") << qint64(200000) << kLimit << qint64(LLONG_MAX);
    QTest::newRow("just short of a full hold decodes on") << qint64(200000) << kLimit - 1 << qint64(-1);
}

void TestFilePass::jumpToAKeyFrame()
{
    QFETCH(qint64, behindUs);
    QFETCH(int, heldBack);
    QFETCH(qint64, boundUs);
    Playing p;
    playOnTime(p.pass, p.clock, 0, 3);
    p.clock.advanceNs((kFrameUs + behindUs) * 1000);
    QCOMPARE(p.pass.pictureArrives(at(3)), p.startUs() + at(3));
    QVERIFY(p.pass.late());
    const std::int64_t bound = p.pass.jumpBoundUs(std::size_t(heldBack), 200);
    if (boundUs < 0)
        QCOMPARE(bound, FilePass::kNone);
    else if (boundUs == LLONG_MAX)
        QCOMPARE(bound, std::int64_t(INT64_MAX));
    else // the media time due now: later key frames would make the channel wait
        QCOMPARE(bound, at(3) + boundUs);
}

void TestFilePass::keyFrameJumpedTo_data()
{
    QTest::addColumn<QString>("held"); // K: key frame, P: other, a picture interval apart; -: no time
    QTest::addColumn<qint64>("boundUs");
    QTest::addColumn<int>("jumpedOver");
    QTest::newRow("to the newest key frame") << "PPKPPKP" << qint64(INT64_MAX) << 5;
    QTest::newRow("not to one after the bound") << "PPKPPKP" << at(4) << 2;
    QTest::newRow("the bound itself is due") << "PPKPPKP" << at(5) << 5;
    QTest::newRow("none due") << "PPPKP" << at(2) << 0;
    QTest::newRow("the first is the only key frame") << "KPPP" << qint64(INT64_MAX) << 0;
    QTest::newRow("no key frame") << "PPPP" << qint64(INT64_MAX) << 0;
    QTest::newRow("a key frame without a time counts as due") << "PP-P" << at(1) << 2;
    QTest::newRow("nothing held") << "" << qint64(INT64_MAX) << 0;
}

void TestFilePass::keyFrameJumpedTo()
{
    QFETCH(QString, held);
    QFETCH(qint64, boundUs);
    QFETCH(int, jumpedOver);
    std::vector<FilePass::HeldPicture> pictures;
    for (int i = 0; i < held.size(); ++i)
        pictures.push_back(held[i] == '-' ? FilePass::HeldPicture{FilePass::kNone, true}
                                          : FilePass::HeldPicture{at(i), held[i] == 'K'});
    QCOMPARE(FilePass::picturesJumpedOver(pictures, boundUs), std::size_t(jumpedOver));
}

// The input's end was read while a late picture is taken up: the rest of the
// pass is passed over when decoding it at the pace of that picture would
// outlast the sound already read.
void TestFilePass::passEndIsPassedOverForTheSound_data()
{
    QTest::addColumn<qint64>("tookUs"); // for the late picture
    QTest::addColumn<int>("heldBack");
    QTest::addColumn<int>("inDecoder");
    QTest::addColumn<qint64>("soundUs");
    QTest::addColumn<bool>("passedOver");
    QTest::newRow("outlasts the sound") << qint64(50000) << 10 << 2 << qint64(599999) << true;
    QTest::newRow("as long as the sound") << qint64(50000) << 10 << 2 << qint64(600000) << false;
    QTest::newRow("the decoder's own pictures count") << qint64(50000) << 10 << 4 << qint64(650000) << true;
    QTest::newRow("a decoder without threads still owes one") << qint64(50000) << 10 << 0 << qint64(549999) << true;
    QTest::newRow("nothing held back, the seam's picture") << qint64(300000) << 0 << 1 << qint64(200000) << true;
}

void TestFilePass::passEndIsPassedOverForTheSound()
{
    QFETCH(qint64, tookUs);
    QFETCH(int, heldBack);
    QFETCH(int, inDecoder);
    QFETCH(qint64, soundUs);
    QFETCH(bool, passedOver);
    Playing p;
    // Before the decoder is done with a picture, it has no pace to judge by.
    p.pass.pictureArrives(at(0));
    QVERIFY(!p.pass.passOverPassEnd(std::size_t(heldBack), inDecoder, 0, at(89)));
    p.pass.waitUs();
    p.pass.pictureDone();
    playOnTime(p.pass, p.clock, 1, 60);

    p.clock.advanceNs(tookUs * 1000);
    p.pass.pictureArrives(at(60));
    QVERIFY(!p.pass.passOverPassEnd(std::size_t(heldBack), inDecoder, soundUs, FilePass::kNone));
    QCOMPARE(p.pass.passOverPassEnd(std::size_t(heldBack), inDecoder, soundUs, at(89)), passedOver);
    QCOMPARE(p.pass.passedOverToUs(), passedOver ? at(89) : FilePass::kNone);
    // Once per pass: what was passed over stays the pass's end.
    if (passedOver) {
        QVERIFY(!p.pass.passOverPassEnd(std::size_t(heldBack), inDecoder, 0, at(90)));
        QCOMPARE(p.pass.passedOverToUs(), at(89));
    }
}

// A loop's end: a pass of 90 pictures of which the first 60 are paced; the
// decoder then falls behind, and the rest of the pass is passed over or not.
// The next pass's first picture is due one interval after the pass's last
// picture, paced or passed over, and the pass after it follows on.
void TestFilePass::seamTimesTheNextPass_data()
{
    QTest::addColumn<bool>("endPassedOver");
    QTest::addColumn<int>("nextPicture"); // the next pass's first, on the timeline
    QTest::newRow("the end passed over") << true << 90;
    QTest::newRow("the end paced") << false << 61;
}

void TestFilePass::seamTimesTheNextPass()
{
    QFETCH(bool, endPassedOver);
    QFETCH(int, nextPicture);
    Playing p;
    playOnTime(p.pass, p.clock, 0, 60);
    constexpr std::int64_t kTookUs = 300000;
    p.clock.advanceNs(kTookUs * 1000);
    p.pass.pictureArrives(at(60));
    // 29 pictures held back, one in the decoder: 9 s to decode at this pace.
    const std::int64_t soundUs = endPassedOver ? 500000 : 30 * kTookUs;
    QCOMPARE(p.pass.passOverPassEnd(29, 1, soundUs, at(89)), endPassedOver);
    p.pass.waitUs();
    p.pass.pictureDone();

    const std::int64_t nextUs = p.pass.startNextPass();
    QCOMPARE(nextUs, at(nextPicture));
    QCOMPARE(p.pass.passedOverToUs(), FilePass::kNone);
    // Still the same timeline: the next pass's first picture is due where
    // the picture after the pass's last one was.
    QCOMPARE(p.pass.pictureArrives(nextUs), p.startUs() + at(nextPicture));
    p.clock.setNs(std::max<std::int64_t>(p.clock.nowNs(), (p.startUs() + nextUs) * 1000));
    p.pass.waitUs();
    p.pass.pictureDone();
    // A pass paced to its end: the next follows its last picture.
    for (int i = 1; i < 90; ++i) {
        p.clock.setNs(std::max<std::int64_t>(p.clock.nowNs(), (p.startUs() + nextUs + at(i)) * 1000));
        p.pass.pictureArrives(nextUs + at(i));
        p.pass.waitUs();
        p.pass.pictureDone();
    }
    QCOMPARE(p.pass.startNextPass(), nextUs + at(90));
}

// The seam reads the next pass's sound ahead for the wait of its first
// picture, the lead every picture has, and the decoder's start over: a
// picture's time for each frame thread (the longer of the interval and what
// the last picture took), half a second at most.
void TestFilePass::seamReadsTheNextSoundAhead_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<qint64>("lastHeldUpUs"); // the last picture's hand-over
    QTest::addColumn<qint64>("leadUs");
    QTest::newRow("one thread, on time") << 1 << qint64(0) << kFrameUs + kSoundLeadUs + kFrameUs;
    QTest::newRow("four threads, the last picture took 50 ms")
        << 4 << qint64(16667) << qint64(16666) + kSoundLeadUs + 4 * 50000;
    QTest::newRow("eight threads at 100 ms, at most half a second")
        << 8 << qint64(66667) << kSoundLeadUs + kLateSoundLeadUs;
}

void TestFilePass::seamReadsTheNextSoundAhead()
{
    QFETCH(int, threads);
    QFETCH(qint64, lastHeldUpUs);
    QFETCH(qint64, leadUs);
    Playing p;
    playOnTime(p.pass, p.clock, 0, 89);
    p.pass.pictureArrives(at(89));
    p.clock.advanceNs(p.pass.waitUs() * 1000);
    p.clock.advanceNs(lastHeldUpUs * 1000);
    p.pass.pictureDone();
    const std::int64_t nextUs = p.pass.startNextPass();
    QCOMPARE(nextUs, at(90));
    QCOMPARE(p.pass.seamSoundLeadUs(nextUs, threads), std::int64_t(leadUs));
}

// A loop's end where the decoder runs on into the next pass: the input's end
// is read while pictures of the pass are still to come out of the decoder
// (those after lastPaced, up to the pass's last, picture 89). The next
// pass's first picture is due one interval after the pass's last; nothing
// starts over, so the pictures on either side of the seam are paced as
// any others: each due one interval after the one before, none anchoring
// the timeline anew, not even a late one (the machine held the decoder up
// at the seam) of a file without sound, whose timeline a decoder starting
// over would start again from it.
void TestFilePass::decoderRunsOnIntoTheNextPass_data()
{
    QTest::addColumn<bool>("withSound");
    QTest::addColumn<int>("lastPaced");
    QTest::addColumn<qint64>("heldUpUs"); // before the next pass's first picture
    QTest::newRow("paced to the pass's end") << true << 89 << qint64(0);
    QTest::newRow("the pass's last pictures still in the decoder") << true << 80 << qint64(0);
    QTest::newRow("held up at the seam") << true << 85 << qint64(300000);
    QTest::newRow("without sound, held up at the seam") << false << 85 << qint64(300000);
}

void TestFilePass::decoderRunsOnIntoTheNextPass()
{
    QFETCH(bool, withSound);
    QFETCH(int, lastPaced);
    QFETCH(qint64, heldUpUs);
    ManualClock clock(kStartNs);
    FilePass pass(clock);
    pass.setSoundFollows(withSound);
    const std::int64_t startUs = kStartNs / 1000;
    QCOMPARE(pass.runOnIntoNextPass(at(89)), FilePacer::kNoTimeline);
    playOnTime(pass, clock, 0, lastPaced + 1);
    const std::int64_t nextUs = pass.runOnIntoNextPass(at(89));
    QCOMPARE(nextUs, at(90));
    playOnTime(pass, clock, lastPaced + 1, 90);

    clock.advanceNs(heldUpUs * 1000);
    QCOMPARE(pass.pictureArrives(nextUs), startUs + at(90));
    QVERIFY(!pass.justAnchored());
    QCOMPARE(pass.dueInUs(), kFrameUs - heldUpUs);
    pass.waitUs();
    pass.pictureDone();
    if (heldUpUs == 0) {
        playOnTime(pass, clock, 91, 180);
        QCOMPARE(clock.nowNs() / 1000, startUs + at(179));
        // The pass read to its end: the one after follows its last picture.
        QCOMPARE(pass.runOnIntoNextPass(at(179)), at(180));
    }
}

// The decoder holds the decode thread while its frame threads are all busy:
// a loop's first picture with grain at 4K held it a quarter of a second,
// longer than the sound queued for one picture's wait. Holds (ms, each
// after the one before by `apartMs`) and then `laterMs` more of the clock.
void TestFilePass::soundLeadCoversTheDecodersHolds_data()
{
    QTest::addColumn<QList<qint64>>("holdsMs");
    QTest::addColumn<qint64>("apartMs");
    QTest::addColumn<qint64>("laterMs");
    QTest::addColumn<qint64>("leadUs");
    QTest::newRow("none") << QList<qint64>{} << qint64(0) << qint64(0) << kSoundLeadUs;
    QTest::newRow("a key frame's hold") << QList<qint64>{30, 259, 40} << qint64(33) << qint64(0)
                                        << kSoundLeadUs + 259000;
    QTest::newRow("remembered over a loop's pass") << QList<qint64>{259, 30} << qint64(33) << qint64(3000)
                                                   << kSoundLeadUs + 259000;
    QTest::newRow("forgotten after ten seconds, the later ones stay")
        << QList<qint64>{259, 120, 60} << qint64(4000) << qint64(2500) << kSoundLeadUs + 120000;
    QTest::newRow("all forgotten") << QList<qint64>{259, 120} << qint64(100) << qint64(10001) << kSoundLeadUs;
    QTest::newRow("at most half a second on top") << QList<qint64>{3000} << qint64(0) << qint64(0)
                                                  << kSoundLeadUs + kLateSoundLeadUs;
}

void TestFilePass::soundLeadCoversTheDecodersHolds()
{
    QFETCH(QList<qint64>, holdsMs);
    QFETCH(qint64, apartMs);
    QFETCH(qint64, laterMs);
    QFETCH(qint64, leadUs);
    Playing p;
    for (const qint64 ms : holdsMs) {
        p.clock.advanceNs(apartMs * 1000000);
        p.pass.decoderHeld(ms * 1000);
    }
    p.clock.advanceNs(laterMs * 1000000);
    QCOMPARE(p.pass.soundLeadUs(), std::int64_t(leadUs));
    // A loop's seam reads the next pass's sound ahead by as much.
    playOnTime(p.pass, p.clock, 0, 2);
    p.pass.pictureArrives(at(2));
    p.clock.advanceNs(p.pass.waitUs() * 1000);
    p.pass.pictureDone();
    const std::int64_t nextUs = p.pass.startNextPass();
    QCOMPARE(p.pass.seamSoundLeadUs(nextUs, 1), kFrameUs + p.pass.soundLeadUs() + kFrameUs);
}

QUORB_TEST_MAIN(TestFilePass)
#include "tst_filepass.moc"
