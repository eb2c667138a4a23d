#pragma once

// The priorities the program's threads run at. The threads that put the
// program on air (the sound mix, composition, encoding, the recording and
// the destinations, the decoders feeding the channels) must keep their pace
// on a busy machine; the work that only serves the window or the disk
// (thumbnails, picture reads, previews, the settings and the log) may wait.
//
// On Linux a nice value and a scheduling policy belong to one thread, so
// each thread gives itself its role, first thing. Lowering is always
// allowed; raising above the default only where the account may (its
// RLIMIT_NICE, or CAP_SYS_NICE), else through the desktop's real-time
// service (rtkit) when it runs. Where neither is there the air threads stay
// at the default, and only the background gives way.
//
// A thread lowered to the background cannot come back up without the right
// to raise: give the role only to threads that do nothing else (never to a
// thread of Qt's shared pool).
namespace platform {

// Air: a thread of the air chain that waits for its time or its work, and
// whose work a picture or a sound buffer waits for (the encode worker, the
// composer, the mixer, the decode loop, the writers and senders, the
// conversion bands and the encoder's own threads, each picture waiting for
// all of them). It asks for the short time slice, so that it runs first when
// it wakes beside busy threads.
// AirWorker: a thread of the air chain that works ahead of the thread that
// waits for it (a decoder's frame threads, each some pictures ahead of the
// decode loop). It has the air's nice value and the kernel's own time slice:
// with the short one, such threads cut each other's work into 1 ms pieces on
// a machine of few cores, and a whole show there took more CPU.
// Background: work off the air chain, what only serves the window or the
// disk (thumbnails, previews, picture and file reads, the settings, the
// log), and the slideshow's picture reads. It runs under the default
// policy at nice kBackgroundNice, never under SCHED_IDLE: the background
// shares locks with the air that no priority reaches (the allocator's, the
// event queues of Qt's threads), and a thread of either that the kernel
// stops inside one holds the air for as long as it stays stopped. A machine
// busy on every core gives an idle thread a turn about once a second; a
// thread at kBackgroundNice comes back within tens of milliseconds, and
// still gives way to the air almost entirely. A pool's task takes the role
// first thing: a pool's threads are born at the priority of whichever
// thread started them, and taking the role again costs two system calls.
enum class ThreadRole { Air, AirWorker, Background };

// The nice value the air threads ask for. PulseAudio asks rtkit for -11 for
// its own sound thread; the air chain stays just below it.
constexpr int kAirNice = -10;
// The time slice the air threads ask for, where the kernel's scheduler
// takes one (see threadpriority.cpp).
constexpr unsigned long long kAirSliceNs = 1000000;
// The background's nice value: its threads weigh a tenth of a default
// thread's and under a hundredth of an air thread's.
constexpr int kBackgroundNice = 10;

// Gives the calling thread the role's priority; a name, when given, becomes
// the thread's name in the system's task list (15 characters at most).
// Never fails: what the system refuses is logged once.
void applyThreadRole(ThreadRole role, const char* name = nullptr);

// An air role (Air or AirWorker) for the calling thread while in scope, then
// its own policy, nice value and slice back (lowering is always allowed):
// for the opening of a codec or a scaler whose own threads do its work
// (FFmpeg's, x264's). Those threads inherit the role of the thread that
// starts them, which may be the GUI thread (the encoder's probe) or an air
// thread of another role (a decode loop). They carry threadsName in the
// system's task list (15 characters at most), the opener its own name again
// after.
class StartingThreadsAs {
public:
    StartingThreadsAs(ThreadRole role, const char* threadsName);
    ~StartingThreadsAs();
    StartingThreadsAs(const StartingThreadsAs&) = delete;
    StartingThreadsAs& operator=(const StartingThreadsAs&) = delete;

private:
    int policy;
    int nice;
    bool shortSlice;
    char name[16] = {};
};

} // namespace platform
