#ifndef TAMO_COPY_WATCH_H
#define TAMO_COPY_WATCH_H

#include <atomic>
#include <cstdint>

// What the window sees of a copy that runs on a worker thread, and how it gives up one
// whose device has stopped answering. Shared by the two threads; lock-free.
//
// Progress counts only what the device has really taken: a piece counts once the device
// has stored it (flushed), or once it has been read back from the device, or once a step
// on the device's filesystem (the naming, the folder's flush) has returned. A slow device
// moves it every few seconds; a stuck one never.
class Copy_Watch {
public:
    // Where the copy stands, for the technician's progress line.
    enum Phase { preparing, writing, verifying, renaming, finished };

    // The copy: the firmware's size, as each attempt at writing it starts (a second one
    // after old firmware was removed to make room): nothing stored yet.
    void begin(std::uint64_t totalBytes)
    {
        total_.store(totalBytes, std::memory_order_relaxed);
        stored_.store(0, std::memory_order_relaxed);
        phase_.store(writing, std::memory_order_relaxed);
        progressed();
    }
    // The copy: the device now holds `bytes` more of the firmware for sure (flushed).
    void stored(std::uint64_t bytes)
    {
        stored_.fetch_add(bytes, std::memory_order_relaxed);
        progressed();
    }
    // The copy: the phase it has entered.
    void enter(Phase phase)
    {
        phase_.store(phase, std::memory_order_relaxed);
        progressed();
    }
    // The copy: any other step the device answered (a piece read back, the rename, the
    // folder's flush).
    void progressed() { progress_.fetch_add(1, std::memory_order_relaxed); }

    // The window: moves whenever the device took or gave anything.
    std::uint64_t progress() const { return progress_.load(std::memory_order_relaxed); }
    std::uint64_t storedBytes() const { return stored_.load(std::memory_order_relaxed); }
    std::uint64_t totalBytes() const { return total_.load(std::memory_order_relaxed); }
    Phase phase() const { return static_cast<Phase>(phase_.load(std::memory_order_relaxed)); }

    // The copy: called right before the verified temporary takes the firmware's name.
    // False when the window has given the copy up: the copy must then leave the name alone
    // and touch nothing more on the device (a leftover temporary is the next run's to
    // remove), and fail.
    bool claimName()
    {
        int expected = running;
        return state_.compare_exchange_strong(expected, naming);
    }

    // The window: gives up a copy that made no progress for too long. Always takes effect,
    // also while the copy names the file: from now on the copy starts nothing more on the
    // device. True when the name was never claimed (it is surely as it was); false when the
    // copy was already naming the verified file: a rename stuck on the device leaves the
    // old file, nothing, or the new verified one under the name, never a part, so a failed
    // verdict is honest there too.
    bool giveUp()
    {
        const int was = state_.exchange(abandoned);
        return was != naming;
    }

    // The copy: whether the window has given it up (checked before every step that
    // touches the device).
    bool givenUp() const { return state_.load() == abandoned; }

private:
    enum { running, naming, abandoned };
    std::atomic<std::uint64_t> progress_{0};
    std::atomic<std::uint64_t> stored_{0};
    std::atomic<std::uint64_t> total_{0};
    std::atomic<int> phase_{preparing};
    std::atomic<int> state_{running};
};

#endif
