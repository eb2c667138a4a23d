/*
 * Pools frame tokens and the shared_ptr control blocks that wrap them, so reused tokens cost no
 * allocation. Releasing a token takes no lock: the deleter and the control-block allocator push
 * onto lock-free lists in State. Every locked entry point first drains those lists with
 * takeBackReturned and frees any overflow only after unlocking. State is shared by the pool, each
 * token's deleter and each allocator, so it lives until the last token and block are gone. maxLive
 * bounds the tokens in use by frame size; capacity bounds those kept idle.
 */
#include "engine/framepool.h"

#include <QScopeGuard>

#include <algorithm>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace {

// Pixel counts that split frame sizes into the tiers maxLiveFor uses.
constexpr std::int64_t kPixels1080p = 1920LL * 1080;
constexpr std::int64_t kPixels2160p = 3840LL * 2160;
constexpr std::int64_t kPixels4320p = 7680LL * 4320;

// Hands the shared_ptr control block of a token out of, and back into, the
// pool's state, so that wrapping a reused token allocates nothing. It keeps
// the state alive until the block itself is given back, which happens after
// the deleter (and its own reference to the state) is gone.
template <typename T>
struct ControlBlockAllocator {
    using value_type = T;

    explicit ControlBlockAllocator(std::shared_ptr<FramePool::State> s) : state(std::move(s)) {}
    template <typename U>
    ControlBlockAllocator(const ControlBlockAllocator<U>& other) : state(other.state) {}

    T* allocate(std::size_t n)
    {
        const std::size_t bytes = n * sizeof(T);
        void* block = nullptr;
        FramePool::State::Surplus surplus;
        {
            std::lock_guard lock(state->mutex);
            surplus = state->takeBackReturned(state->clock.nowNs());
            if (state->controlBlockSize.load(std::memory_order_relaxed) == bytes
                && !state->spareControlBlocks.empty()) {
                block = state->spareControlBlocks.back();
                state->spareControlBlocks.pop_back();
            }
        }
        FramePool::State::freeSurplus(surplus);
        return static_cast<T*>(block ? block : ::operator new(bytes));
    }

    void deallocate(T* p, std::size_t n)
    {
        const std::size_t bytes = n * sizeof(T);
        std::size_t kept = 0;
        // The first block given back fixes the spare size: the exchange from zero stores this
        // size, and a block of any other size is freed at once rather than pooled.
        if (!state->controlBlockSize.compare_exchange_strong(kept, bytes) && kept != bytes) {
            ::operator delete(p);
            return;
        }
        state->giveBackControlBlock(p);
    }

    template <typename U>
    bool operator==(const ControlBlockAllocator<U>& other) const { return state == other.state; }

    std::shared_ptr<FramePool::State> state;
};

struct TokenDeleter {
    std::shared_ptr<FramePool::State> state;
    // Only pushes onto the lock-free returned list, so a token can be dropped on any thread
    // without taking the pool's mutex.
    void operator()(FrameToken* token) const { state->recycle(token); }
};

} // namespace

FramePool::State::State(int cap, const Clock& idleClock)
    : capacity(std::max(0, cap))
    , clock(idleClock)
{
    idle.reserve(std::size_t(capacity));
    // Every live token may hold one control block; extras beyond the cap are
    // allocated and freed normally.
    spareControlBlocks.reserve(std::size_t(capacity) + 2);
    // Starts at the 1080p tier, capacity + 2; setFrameSize replaces it.
    maxLive = capacity + 2;
}

FramePool::State::~State()
{
    for (const IdleToken& entry : idle)
        delete entry.token;
    for (void* block : spareControlBlocks)
        ::operator delete(block);
    freeSurplus({returnedTokens.exchange(nullptr), returnedBlocks.exchange(nullptr)});
}

void FramePool::State::recycle(FrameToken* token)
{
    token->returnedNext = returnedTokens.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak reloads the current head into returnedNext, so each retry
    // links the token to the newest head.
    while (!returnedTokens.compare_exchange_weak(token->returnedNext, token, std::memory_order_release,
                                                 std::memory_order_relaxed)) {
    }
}

void FramePool::State::giveBackControlBlock(void* block)
{
    // The block's first pointer-sized bytes hold the link, so the list needs no storage of its
    // own.
    void** next = static_cast<void**>(block);
    *next = returnedBlocks.load(std::memory_order_relaxed);
    while (!returnedBlocks.compare_exchange_weak(*next, block, std::memory_order_release, std::memory_order_relaxed)) {
    }
}

FramePool::State::Surplus FramePool::State::takeBackReturned(std::int64_t nowNs)
{
    Surplus surplus;
    // Taken in in the order they came back: the one back last is taken
    // again first, its buffer likeliest still in the caches.
    FrameToken* inOrder = nullptr;
    // Each step moves the head onto inOrder and goes on to its old next, reversing the list:
    // returned C, B, A becomes A, B, C.
    for (FrameToken* token = returnedTokens.exchange(nullptr, std::memory_order_acquire); token;)
        token = std::exchange(token->returnedNext, std::exchange(inOrder, token));
    for (FrameToken* token = inOrder; token;) {
        FrameToken* const next = std::exchange(token->returnedNext, nullptr);
        // Once idle holds capacity tokens, the rest go to the surplus, which the caller deletes
        // after unlocking.
        inUse = std::max(0, inUse - 1);
        if (int(idle.size()) >= capacity) {
            token->returnedNext = surplus.tokens;
            surplus.tokens = token;
        } else {
            // Metadata is reset, but data keeps its buffer, so the next taker reuses that
            // allocation.
            token->ptsUs = 0;
            token->width = 0;
            token->height = 0;
            token->reserved = 0;
            token->dueNs = 0;
            token->sourceIntervalNs = 0;
            token->replacesPictureId = 0;
            idle.push_back({token, nowNs});
        }
        token = next;
    }
    for (void* block = returnedBlocks.exchange(nullptr, std::memory_order_acquire); block;) {
        void* const next = *static_cast<void**>(block);
        // The spares were reserved to capacity + 2, so filling them never reallocates under the
        // lock.
        if (spareControlBlocks.size() < spareControlBlocks.capacity()) {
            spareControlBlocks.push_back(block);
        } else {
            *static_cast<void**>(block) = surplus.blocks;
            surplus.blocks = block;
        }
        block = next;
    }
    return surplus;
}

void FramePool::State::freeSurplus(Surplus surplus)
{
    while (FrameToken* token = surplus.tokens) {
        surplus.tokens = token->returnedNext;
        delete token;
    }
    while (void* block = surplus.blocks) {
        surplus.blocks = *static_cast<void**>(block);
        ::operator delete(block);
    }
}

QByteArray FramePool::State::takeSurplusBuffer(std::int64_t nowNs)
{
    int large = 0;
    IdleToken* longest = nullptr;
    for (IdleToken& entry : idle) {
        if (entry.token->data.capacity() < kLargeBufferBytes)
            continue;
        ++large;
        if (!longest || entry.sinceNs < longest->sinceNs)
            longest = &entry;
    }
    // At most one buffer goes per call, and only when more than kMaxIdleLargeBuffers large ones
    // sit idle and the one idle longest has waited at least kSurplusHoldNs.
    if (large <= kMaxIdleLargeBuffers || nowNs - longest->sinceNs < kSurplusHoldNs)
        return {};
    return std::exchange(longest->token->data, QByteArray()); // the token stays
}

FramePool::FramePool(int capacity, int width, int height, const Clock& clock)
    : poolCapacity(std::max(0, capacity)) // a negative capacity counts as none
    , sizePacked(packSize(width, height))
    , state(std::make_shared<State>(capacity, clock))
{
}

int FramePool::maxLiveFor(int capacity, std::int64_t width, std::int64_t height)
{
    const std::int64_t pixels = width * height;
    // Capacity 16 allows 18 live at 1080p, 12 at 1440p, 10 at 2160p and 6 at 4320p; capacity 8
    // allows 10, 8, 4 and 3.
    if (pixels <= kPixels1080p)
        return capacity + 2;
    if (pixels < kPixels2160p)
        return std::min(capacity, 12);
    if (pixels < kPixels4320p)
        return capacity >= 12 ? 10 : 4;
    return capacity >= 12 ? 6 : 3;
}

void FramePool::setFrameSize(int width, int height)
{
    sizePacked.store(packSize(std::max(1, width), std::max(1, height)), std::memory_order_release);
    // Lowering the limit recalls no tokens; take refuses new ones until inUse drops below it.
    const int cap = maxLiveFor(poolCapacity, width, height);
    std::lock_guard lock(state->mutex);
    state->maxLive = cap;
}

FrameTokenPtr FramePool::acquire() { return take(true); }

FrameTokenPtr FramePool::tryAcquire() { return take(false); }

FrameTokenPtr FramePool::take(bool mayExceedCapacity)
{
    FrameToken* token = nullptr;
    QByteArray surplus; // freed after the lock
    State::Surplus returned; // likewise
    const auto freeAfterLock = qScopeGuard([&returned] { State::freeSurplus(returned); });
    {
        std::lock_guard lock(state->mutex);
        const std::int64_t nowNs = state->clock.nowNs();
        returned = state->takeBackReturned(nowNs);
        // Drained before the check, so tokens released since the last call count as free.
        if (state->inUse >= state->maxLive)
            return {};
        // surplus keeps the freed buffer until this function returns, so it is deallocated outside
        // the lock.
        surplus = state->takeSurplusBuffer(nowNs);
        if (!state->idle.empty()) {
            token = state->idle.back().token;
            state->idle.pop_back();
        } else if (state->allocated < state->capacity) {
            ++state->allocated;
            token = new FrameToken;
        } else if (mayExceedCapacity) {
            token = new FrameToken; // an extra, freed when it meets a full idle list
        } else {
            return {};
        }
        ++state->inUse;
    }
    // A token taken again is another picture.
    token->pictureId = newPictureId();
    // If the control block cannot be made, shared_ptr calls the deleter, which
    // recycles the token.
    return FrameTokenPtr(token, TokenDeleter{state}, ControlBlockAllocator<FrameToken>(state));
}

void FramePool::prefault(int count)
{
    constexpr qsizetype kPageBytes = 4096;
    const auto [width, height] = frameSize();
    // Four bytes a pixel: 1920x1080 gives 8,294,400 bytes, touched one 4096-byte page at a time,
    // 2,025 writes a buffer.
    const qsizetype bytes = qsizetype(width) * height * 4;
    std::vector<FrameTokenPtr> tokens;
    for (int i = 0; i < count; ++i) {
        // tryAcquire stops at capacity and at maxLive, so a count beyond them prefaults fewer
        // buffers.
        FrameTokenPtr token = tryAcquire();
        if (!token)
            break;
        if (token->data.size() < bytes)
            token->data.resize(bytes);
        tokens.push_back(std::move(token));
    }
    const auto touch = [bytes](char* data) {
        for (qsizetype offset = 0; offset < bytes; offset += kPageBytes)
            data[offset] = 0;
    };
    std::vector<std::thread> touching;
    for (const FrameTokenPtr& token : tokens) {
        char* const data = token->data.data();
        try {
            // Thread owner: FramePool
            touching.emplace_back(touch, data);
        } catch (const std::system_error&) {
            touch(data); // no thread to be had: here, then
        }
    }
    for (std::thread& thread : touching)
        thread.join();
}

int FramePool::maxLive() const
{
    std::lock_guard lock(state->mutex);
    return state->maxLive;
}

template <typename Read>
int FramePool::readTakenIn(Read read) const
{
    // Drains first so inUse and idleCount include releases made on other threads.
    State::Surplus returned;
    int value = 0;
    {
        std::lock_guard lock(state->mutex);
        returned = state->takeBackReturned(state->clock.nowNs());
        value = read(*state);
    }
    State::freeSurplus(returned);
    return value;
}

int FramePool::inUse() const
{
    return readTakenIn([](const State& s) { return s.inUse; });
}

int FramePool::idleCount() const
{
    return readTakenIn([](const State& s) { return int(s.idle.size()); });
}

int FramePool::allocated() const
{
    // No drain here: returned tokens never change allocated.
    std::lock_guard lock(state->mutex);
    return state->allocated;
}
