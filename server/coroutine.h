#pragma once
// Requests run as stackful coroutines on the event loops (Boost.Asio's spawn over Boost.Context).
// Code inside one is written as plain calls; where it would wait (a database socket, a timer, a
// session of an exhausted pool, a blocking call handed to the blocking pool) the coroutine is
// suspended and its loop serves the others meanwhile.
//
// The rules that keep many coroutines on one thread sound:
//  - A coroutine never blocks its thread waiting for something another coroutine must do (a
//    pooled session, a lock): it suspends through this header's waits, which every wait of the
//    data layer goes through.
//  - Nothing suspends while it holds a mutex, and nothing holds a mutex across a statement.
//  - What the data layer keeps for an operation (the sessions it holds, its route, the crash
//    switch's count) lives in the coroutine (Local), not in the thread: an
//    operation that holds a session never waits for another (it takes an extra one), whichever
//    coroutines share its thread.
//  - Blocking steps (host-name resolution in a connect, a reset, a cancel, a ROLLBACK in a
//    destructor) run on the blocking pool, never on a loop.
// Each suspension saves and restores the thread's exception-handling state (the exceptions
// caught and in flight), so a coroutine may wait inside a catch block or while unwinding without
// another coroutine of the thread seeing, or disturbing, its exceptions.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

namespace co {

using Clock = std::chrono::steady_clock;

// A coroutine's stack: fixed, with a guard page below it (an overflow faults at once instead of
// writing over other memory); stacks are kept for reuse.
inline constexpr std::size_t kStackSize = 256 * 1024;

// Runs `body` as a coroutine on `executor`. `done` gets what escaped it (null when nothing did),
// on the executor, after the coroutine has ended.
void Spawn(const boost::asio::any_io_executor& executor, std::function<void()> body,
           std::function<void(std::exception_ptr)> done);

// Whether the caller runs in a coroutine.
bool Running();
// The coroutine's slot for the data layer's state; null outside a coroutine.
std::shared_ptr<void>* Local();

enum class Ready { Ready, TimedOut, Failed };
// Suspends until `fd` can be read (or written), or `deadline` passes. Outside a coroutine it
// polls (blocking the thread).
Ready WaitFd(int fd, bool write, std::optional<Clock::time_point> deadline = std::nullopt);
// A socket that coroutines wait on, registered with the waiting coroutine's loop at its first wait
// and kept so until Release (a wait on another loop, or on another socket, registers it anew):
// a pooled session's socket stays registered with the loop that last waited on it, from one
// operation to the next, so that an operation on that loop waits without registering it again.
// Release before the socket is closed or replaced (a reset).
class SocketWatch {
public:
    SocketWatch();
    ~SocketWatch();
    SocketWatch(const SocketWatch&) = delete;
    SocketWatch& operator=(const SocketWatch&) = delete;
    Ready Wait(int fd, bool write);  // Ready, or Failed
    void Release();
    // Whether it is registered with the loop of the calling coroutine.
    bool OnThisLoop() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Suspends (or sleeps, outside a coroutine) for `d`.
void SleepFor(std::chrono::milliseconds d);

// Runs `f` on the blocking pool and waits (suspended) until it is done; what it throws is thrown
// here. Outside a coroutine it runs `f` on the caller's thread.
void OffLoop(const std::function<void()>& f);
// Hands `f` to the blocking pool without waiting for it (what it throws is logged).
void Detach(std::function<void()> f);

// A wake-up that any thread may send to one waiter: Wait suspends a coroutine (or blocks a
// thread) until Notify, or the deadline.
class Event {
public:
    Event();
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    bool WaitUntil(Clock::time_point deadline);  // true: notified
    void Notify();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace co
