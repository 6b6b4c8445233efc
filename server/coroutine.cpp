#include "server/coroutine.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <spdlog/spdlog.h>

namespace co {
namespace net = boost::asio;

namespace {
// The coroutine running on this thread: set while it runs, cleared while it is suspended (the
// loop's other handlers are no coroutine's).
struct Context {
    net::yield_context* yield;
    std::shared_ptr<void> local;
};
thread_local Context* t_running = nullptr;

// The thread's exception-handling state as the C++ runtime keeps it (libstdc++: the stack of
// caught exceptions and the count of those in flight). Saved and cleared when a coroutine
// suspends, put back when it resumes.
struct EhState {
    void* caught;
    unsigned int uncaught;
};
EhState* ThreadEhState() { return reinterpret_cast<EhState*>(abi::__cxa_get_globals()); }

// Starts an asynchronous wait with the coroutine's yield and suspends until it completes.
template <class Start>
void Suspend(Start&& start) {
    Context* me = t_running;
    EhState saved;
    std::memcpy(&saved, ThreadEhState(), sizeof saved);
    std::memset(ThreadEhState(), 0, sizeof saved);
    t_running = nullptr;
    start(*me->yield);
    std::memcpy(ThreadEhState(), &saved, sizeof saved);
    t_running = me;
}

// Stacks with a guard page, kept for the next coroutine (an mmap and an mprotect saved on each).
class PooledStack {
public:
    boost::context::stack_context allocate() {
        {
            std::lock_guard lock(Mutex());
            if (!Free().empty()) {
                boost::context::stack_context sc = Free().back();
                Free().pop_back();
                return sc;
            }
        }
        return boost::context::protected_fixedsize_stack(kStackSize).allocate();
    }
    void deallocate(boost::context::stack_context& sc) {
        {
            std::lock_guard lock(Mutex());
            if (Free().size() < kKept) {
                Free().push_back(sc);
                return;
            }
        }
        boost::context::protected_fixedsize_stack(kStackSize).deallocate(sc);
    }

private:
    static constexpr std::size_t kKept = 256;
    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<boost::context::stack_context>& Free() {
        static std::vector<boost::context::stack_context> free;
        return free;
    }
};

// What may not run on a loop: host-name resolution and connects, resets, cancels, the ROLLBACK of
// a destructor.
net::thread_pool& BlockingPool() {
    static net::thread_pool pool(8);
    return pool;
}
}  // namespace

void Spawn(const net::any_io_executor& executor, std::function<void()> body,
           std::function<void(std::exception_ptr)> done) {
    net::spawn(
        executor, std::allocator_arg, PooledStack(),
        [body = std::move(body)](net::yield_context yield) {
            Context context{&yield, {}};
            struct Leave {
                Context* outer;
                ~Leave() { t_running = outer; }
            } leave{t_running};
            t_running = &context;
            body();
        },
        [done = std::move(done)](std::exception_ptr e) {
            if (done) done(e);
        });
}

bool Running() { return t_running != nullptr; }

std::shared_ptr<void>* Local() { return t_running ? &t_running->local : nullptr; }

Ready WaitFd(int fd, bool write, std::optional<Clock::time_point> deadline) {
    if (fd < 0) return Ready::Failed;
    if (!t_running) {
        for (;;) {
            int timeout = -1;
            if (deadline) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
                timeout = left > 0 ? static_cast<int>(left) : 0;
            }
            pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
            const int n = poll(&p, 1, timeout);
            if (n > 0) return Ready::Ready;
            if (n == 0) return Ready::TimedOut;
            if (errno != EINTR) return Ready::Failed;
        }
    }
    struct Wait {
        explicit Wait(const net::any_io_executor& ex, int d) : descriptor(ex, d), timer(ex) {}
        net::posix::stream_descriptor descriptor;  // borrowed: released, never closed
        net::steady_timer timer;
        bool expired = false;
    };
    auto w = std::make_shared<Wait>(t_running->yield->get_executor(), fd);
    if (deadline) {
        w->timer.expires_at(*deadline);
        w->timer.async_wait([w](boost::system::error_code ec) {
            if (ec) return;
            w->expired = true;
            boost::system::error_code ignored;
            w->descriptor.cancel(ignored);
        });
    }
    boost::system::error_code ec;
    Suspend([&](net::yield_context& yield) {
        w->descriptor.async_wait(write ? net::posix::stream_descriptor::wait_write : net::posix::stream_descriptor::wait_read,
                                 yield[ec]);
    });
    w->descriptor.release();
    w->timer.cancel();
    if (!ec) return Ready::Ready;
    return w->expired ? Ready::TimedOut : Ready::Failed;
}

// Whether a loop is still there: a service of the loop, registered after its reactor and so shut
// down before it, when the loop is destroyed. A socket registration that outlives its loop (a
// pooled session still registered when the server stops) is then closed without the reactor.
struct LoopLife : net::execution_context::service {
    using key_type = LoopLife;
    static inline net::execution_context::id id;
    explicit LoopLife(net::execution_context& c) : service(c) {}
    void shutdown() override { alive->store(false); }
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
};

// The loop watches a duplicate of the socket: libpq may close its own when the connection fails,
// and the number may then name another socket, which the loop's registration must not touch.
struct SocketWatch::State {
    std::unique_ptr<net::posix::stream_descriptor> descriptor;  // the duplicate, closed on release
    std::shared_ptr<std::atomic<bool>> loopAlive;               // of the loop it is registered with
    int fd = -1;                                                // libpq's socket it duplicates
    void Release() {
        if (descriptor) {
            if (loopAlive->load()) {
                boost::system::error_code ignored;
                descriptor->close(ignored);
            } else {
                // The loop and its reactor are gone: the duplicate is closed by hand and the
                // object, which would reach for the reactor, is left (once, at the server's stop).
                ::close(descriptor.release()->native_handle());
            }
        }
        descriptor.reset();
        loopAlive.reset();
        fd = -1;
    }
};

SocketWatch::SocketWatch() : state_(std::make_shared<State>()) {}
SocketWatch::~SocketWatch() { Release(); }
void SocketWatch::Release() { state_->Release(); }
bool SocketWatch::OnThisLoop() const {
    return t_running && state_->descriptor && state_->loopAlive->load() &&
           state_->descriptor->get_executor() == t_running->yield->get_executor();
}

Ready SocketWatch::Wait(int fd, bool write) {
    if (fd < 0 || !t_running) return WaitFd(fd, write);
    State& s = *state_;
    const net::any_io_executor ex = t_running->yield->get_executor();
    // Registered with a loop that is gone (a new loop may sit at its address), with another loop,
    // or for another socket: registered anew.
    if (s.descriptor && (!s.loopAlive->load() || s.fd != fd || s.descriptor->get_executor() != ex)) s.Release();
    if (!s.descriptor) {
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return WaitFd(fd, write);
        s.descriptor = std::make_unique<net::posix::stream_descriptor>(ex, copy);
        s.loopAlive = net::use_service<LoopLife>(net::query(ex, net::execution::context)).alive;
        s.fd = fd;
    }
    boost::system::error_code ec;
    Suspend([&](net::yield_context& yield) {
        s.descriptor->async_wait(write ? net::posix::stream_descriptor::wait_write : net::posix::stream_descriptor::wait_read,
                                 yield[ec]);
    });
    return ec ? Ready::Failed : Ready::Ready;
}

void SleepFor(std::chrono::milliseconds d) {
    if (!t_running) return std::this_thread::sleep_for(d);
    net::steady_timer timer(t_running->yield->get_executor(), d);
    boost::system::error_code ec;
    Suspend([&](net::yield_context& yield) { timer.async_wait(yield[ec]); });
}

struct Event::State {
    std::mutex mutex;
    std::condition_variable cv;  // a thread's wait
    bool notified = false;
    std::optional<net::any_io_executor> executor;  // a coroutine's wait: its timer, cancelled to wake it
    std::optional<net::steady_timer> timer;
};

Event::Event() : state_(std::make_shared<State>()) {}
Event::~Event() = default;

bool Event::WaitUntil(Clock::time_point deadline) {
    State& s = *state_;
    if (!t_running) {
        std::unique_lock lock(s.mutex);
        return s.cv.wait_until(lock, deadline, [&] { return s.notified; });
    }
    {
        std::lock_guard lock(s.mutex);
        if (s.notified) return true;
        if (!s.timer) {
            s.executor = t_running->yield->get_executor();
            s.timer.emplace(*s.executor);
        }
        s.timer->expires_at(deadline);
    }
    // A Notify from now on posts the cancel to this loop, where it runs once this coroutine is
    // suspended in the wait.
    boost::system::error_code ec;
    Suspend([&](net::yield_context& yield) { s.timer->async_wait(yield[ec]); });
    std::lock_guard lock(s.mutex);
    return s.notified;
}

void Event::Notify() {
    std::shared_ptr<State> s = state_;  // the event may go as soon as its waiter wakes
    {
        std::lock_guard lock(s->mutex);
        s->notified = true;
        if (s->executor) net::post(*s->executor, [s] { s->timer->cancel(); });
    }
    s->cv.notify_all();
}

void OffLoop(const std::function<void()>& f) {
    if (!t_running) return f();
    // The task uses this frame (`f`, `error`, `done`) until it has marked itself over.
    struct Over {
        std::mutex mutex;
        std::condition_variable cv;
        bool over = false;
    };
    auto over = std::make_shared<Over>();
    Event done;
    std::exception_ptr error;
    net::post(BlockingPool(), [&, over] {
        try {
            f();
        } catch (...) {
            error = std::current_exception();
        }
        done.Notify();
        {
            std::lock_guard lock(over->mutex);
            over->over = true;
        }
        over->cv.notify_all();
    });
    try {
        done.WaitUntil(Clock::time_point::max());
    } catch (...) {
        // Unwound while the task runs (its loop went away): the frame stays until the task is done.
        std::unique_lock lock(over->mutex);
        over->cv.wait(lock, [&] { return over->over; });
        throw;
    }
    if (error) std::rethrow_exception(error);
}

void Detach(std::function<void()> f) {
    net::post(BlockingPool(), [f = std::move(f)] {
        try {
            f();
        } catch (const std::exception& e) {
            spdlog::warn("a task of the blocking pool failed: {}", e.what());
        }
    });
}

}  // namespace co
