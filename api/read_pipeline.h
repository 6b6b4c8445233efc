#pragma once
// Short reads of many requests sent together on one database session of an event loop, in
// libpq's pipeline mode: the statements of the requests a loop read in one turn go out in one
// write, their results come back as the server sends them, and the loop waits on the session's
// socket like on any other instead of blocking for each answer.
//
// Nothing here waits: a request it cannot take (no session yet, the database away, too many
// waiting) is left to the caller, who runs it on a worker as before; a request whose answer it
// loses (the session broke, the database took too long, the statement failed) is handed back the
// same way, since a read changed nothing.
#include <libpq-fe.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

struct PipelinedRead;

class ReadPipeline : public std::enable_shared_from_this<ReadPipeline> {
public:
    using Clock = std::chrono::steady_clock;
    // Runs on the loop once, with the rows of every statement of the read in order (the callee
    // owns them), or with none when the request is to run elsewhere.
    using Done = std::function<void(std::vector<PGresult*>)>;

    // Statements sent and not yet answered, past which requests run as coroutines on pooled sessions.
    static constexpr std::size_t kMaxWaiting = 512;
    // After a session failed to open or broke: how long before another is tried.
    static constexpr auto kRetryAfter = std::chrono::seconds(1);

    // `reads`: every statement the loop may send (prepared once per session). `heldUp` runs (on
    // the loop) when a statement took longer than `budget`: the session is given up.
    ReadPipeline(boost::asio::io_context& loop, boost::asio::thread_pool& workers, std::string definition,
                 std::vector<const PipelinedRead*> reads, std::chrono::milliseconds budget,
                 std::function<void()> heldUp);
    ~ReadPipeline();
    ReadPipeline(const ReadPipeline&) = delete;
    ReadPipeline& operator=(const ReadPipeline&) = delete;

    // On the loop; `params`: each statement's. False: not taken (and `done` is never called).
    bool Submit(const PipelinedRead& read, std::vector<std::vector<std::string>> params, Done done);

    // What the pipeline did, for the metrics and the tests.
    struct Counts {
        std::uint64_t sent = 0;        // statements answered by the pipeline
        std::uint64_t batches = 0;     // writes that carried them
        std::uint64_t handedBack = 0;  // requests given back to the caller after being taken
    };
    static Counts Totals();

private:
    enum class State { Closed, Opening, Open, Down };
    struct ClearResult {
        void operator()(PGresult* r) const { PQclear(r); }
    };
    // One request's read: its statements' rows as they come, answered when the last one has.
    struct Pending {
        Done done;
        std::vector<std::unique_ptr<PGresult, ClearResult>> rows;
        std::size_t missing = 0;
        bool over = false;  // answered or handed back: later rows are dropped
        void Answer();
        void HandBack();
    };
    struct Item {
        std::shared_ptr<Pending> request;
        const PipelinedRead* read;
        std::size_t index;  // the statement's, in its read
        std::vector<std::string> params;
        Clock::time_point deadline;
        std::unique_ptr<PGresult, ClearResult> result;
        bool sentAgain = false;  // aborted by another request's error once already
    };

    void Open();
    using Names = std::unordered_map<const PipelinedRead*, std::vector<std::string>>;
    void Adopt(PGconn* conn, Names names, std::uint64_t generation);
    void Settle(Item item);
    void PostSend();
    void SendBatch();
    void WaitReadable();
    void WaitWritable();
    void OnReadable();
    void TakeResults();
    const Item* Earliest() const;
    void ArmDeadline();
    void OnDeadline();
    // The session is given up: every statement taken goes back to its caller.
    void GiveUp(bool cancel, const char* why);

    boost::asio::io_context& loop_;
    boost::asio::thread_pool& workers_;
    std::string definition_;
    std::vector<const PipelinedRead*> reads_;
    std::chrono::milliseconds budget_;
    std::function<void()> heldUp_;

    State state_ = State::Closed;
    Clock::time_point retryAt_{};
    std::uint64_t generation_ = 0;  // of the connection definitions the session was opened with
    PGconn* conn_ = nullptr;
    Names names_;  // of the prepared statements, a list a read
    boost::asio::posix::stream_descriptor socket_;
    boost::asio::steady_timer deadline_;
    bool reading_ = false, writing_ = false, sendPosted_ = false, deadlineArmed_ = false;
    std::deque<Item> outbox_;   // taken this turn, to go out in the next write
    std::deque<Item> waiting_;  // sent, in the order their results come
    int syncs_ = 0;             // batch ends sent and not yet read
    bool haveResult_ = false;   // the front item's result has come; its end is next
};
