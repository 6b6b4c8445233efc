#include "api/read_pipeline.h"

#include <boost/asio/post.hpp>

#include <unistd.h>

#include <atomic>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "api/router.h"
#include "server/db.h"
#include "server/text.h"

namespace net = boost::asio;

namespace {
std::atomic<std::uint64_t> g_sent{0}, g_batches{0}, g_handedBack{0};

// The parameter types a statement is prepared with: those the query objects bind (an integer as
// bigint, a text as unknown), so the server plans it as it plans the route's own statement.
std::vector<Oid> ParamTypes(std::string_view types) {
    std::vector<Oid> out;
    for (char t : types) out.push_back(t == 'I' ? 20 : 0);
    return out;
}

// Opens and prepares a session for the loop (on a worker: it waits for the server). Null when
// it cannot be had now.
PGconn* OpenPipelineSession(const std::string& definition, const std::vector<const PipelinedRead*>& reads,
                            std::unordered_map<const PipelinedRead*, std::vector<std::string>>& names) {
    if (!db::IsPooled(definition)) return nullptr;  // POOL=N: a fresh session per operation, no pipeline
    PGconn* conn = nullptr;
    try {
        conn = db::OpenDedicatedSession(definition);
        for (std::size_t i = 0; i < reads.size(); ++i) {
            std::vector<std::string>& readNames = names[reads[i]];
            for (std::size_t j = 0; j < reads[i]->statements.size(); ++j) {
                const PipelinedStatement& statement = reads[i]->statements[j];
                const std::string name = fmt::format("p{}_{}", i + 1, j + 1);
                const std::vector<Oid> types = ParamTypes(statement.types);
                PGresult* r = PQprepare(conn, name.c_str(), statement.sql().c_str(), static_cast<int>(types.size()),
                                        types.data());
                const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
                const std::string error = ok ? "" : TrimRight(PQresultErrorMessage(r));
                PQclear(r);
                if (!ok) throw EDatabaseError(error);
                readNames.push_back(name);
            }
        }
        if (PQsetnonblocking(conn, 1) != 0 || PQenterPipelineMode(conn) != 1)
            throw EDatabaseError(TrimRight(PQerrorMessage(conn)));
        return conn;
    } catch (const std::exception& e) {
        spdlog::warn("the event loop's database session for [{}] could not be opened: {}", definition, e.what());
        if (conn) PQfinish(conn);
        names.clear();
        return nullptr;
    }
}
}  // namespace

ReadPipeline::ReadPipeline(net::io_context& loop, net::thread_pool& workers, std::string definition,
                           std::vector<const PipelinedRead*> reads, std::chrono::milliseconds budget,
                           std::function<void()> heldUp)
    : loop_(loop),
      workers_(workers),
      definition_(std::move(definition)),
      reads_(std::move(reads)),
      budget_(budget),
      heldUp_(std::move(heldUp)),
      socket_(loop),
      deadline_(loop) {}

ReadPipeline::~ReadPipeline() {
    boost::system::error_code ec;
    socket_.close(ec);  // the loop's own copy of the session's socket
    if (conn_) PQfinish(conn_);
}

ReadPipeline::Counts ReadPipeline::Totals() { return {g_sent.load(), g_batches.load(), g_handedBack.load()}; }

bool ReadPipeline::Submit(const PipelinedRead& read, std::vector<std::vector<std::string>> params, Done done) {
    const auto now = Clock::now();
    // New connection definitions (another database): the session goes, a new one follows.
    if (state_ == State::Open && generation_ != db::ConnectionManager::Instance().Generation()) {
        GiveUp(false, "the connection definitions changed");
        retryAt_ = now;
    }
    if (state_ == State::Closed || (state_ == State::Down && now >= retryAt_)) Open();
    if (state_ != State::Open) return false;
    const std::size_t n = read.statements.size();
    if (waiting_.size() + outbox_.size() + n > kMaxWaiting) return false;
    if (!names_.count(&read) || params.size() != n || n == 0) return false;
    auto request = std::make_shared<Pending>();
    request->done = std::move(done);
    request->rows.resize(n);
    request->missing = n;
    for (std::size_t i = 0; i < n; ++i)
        outbox_.push_back(Item{request, &read, i, std::move(params[i]), now + budget_, {}, false});
    PostSend();
    if (!deadlineArmed_) ArmDeadline();
    return true;
}

void ReadPipeline::Open() {
    state_ = State::Opening;
    net::post(workers_, [self = shared_from_this()] {
        // Closed here unless the loop takes it (a loop stopped meanwhile never does).
        struct Owned {
            PGconn* conn = nullptr;
            ~Owned() {
                if (conn) PQfinish(conn);
            }
        };
        auto owned = std::make_shared<Owned>();
        Names names;
        const std::uint64_t generation = db::ConnectionManager::Instance().Generation();
        owned->conn = OpenPipelineSession(self->definition_, self->reads_, names);
        net::post(self->loop_, [self, owned, names = std::move(names), generation]() mutable {
            self->Adopt(std::exchange(owned->conn, nullptr), std::move(names), generation);
        });
    });
}

void ReadPipeline::Adopt(PGconn* conn, Names names, std::uint64_t generation) {
    if (!conn) {
        state_ = State::Down;
        retryAt_ = Clock::now() + kRetryAfter;
        return;
    }
    // The loop waits on a copy of the socket: libpq closes its own when the session breaks, and
    // the number may be another connection's by the time the loop lets go of it.
    const int fd = ::dup(PQsocket(conn));
    boost::system::error_code ec;
    if (fd >= 0) socket_.assign(fd, ec);
    if (fd < 0 || ec) {
        if (fd >= 0) ::close(fd);
        PQfinish(conn);
        state_ = State::Down;
        retryAt_ = Clock::now() + kRetryAfter;
        return;
    }
    conn_ = conn;
    names_ = std::move(names);
    generation_ = generation;
    state_ = State::Open;
}

// The statements of every request this turn of the loop reads go out together, after it.
void ReadPipeline::PostSend() {
    if (sendPosted_) return;
    sendPosted_ = true;
    net::post(loop_, [self = shared_from_this()] { self->SendBatch(); });
}

void ReadPipeline::SendBatch() {
    sendPosted_ = false;
    if (state_ != State::Open || outbox_.empty()) return;
    // One synchronisation point for the batch: libpq writes out at each one, and the batch is to
    // go in one write. A statement that fails aborts the rest of its batch; those are sent again.
    while (!outbox_.empty()) {
        Item& item = outbox_.front();
        std::vector<const char*> values;
        values.reserve(item.params.size());
        for (const auto& p : item.params) values.push_back(p.c_str());
        if (!PQsendQueryPrepared(conn_, names_[item.read][item.index].c_str(), static_cast<int>(values.size()),
                                 values.data(), nullptr, nullptr, 0))
            return GiveUp(false, "a statement could not be sent");
        waiting_.push_back(std::move(item));
        outbox_.pop_front();
    }
    if (!PQpipelineSync(conn_)) return GiveUp(false, "the batch could not be sent");
    ++syncs_;
    ++g_batches;
    const int flushed = PQflush(conn_);
    if (flushed < 0) return GiveUp(false, "the batch could not be sent");
    if (flushed > 0) WaitWritable();
    WaitReadable();
}

void ReadPipeline::WaitReadable() {
    if (reading_ || state_ != State::Open) return;
    reading_ = true;
    socket_.async_wait(net::posix::stream_descriptor::wait_read,
                       [self = shared_from_this()](const boost::system::error_code& ec) {
                           self->reading_ = false;
                           if (!ec) self->OnReadable();
                       });
}

void ReadPipeline::WaitWritable() {
    if (writing_ || state_ != State::Open) return;
    writing_ = true;
    socket_.async_wait(net::posix::stream_descriptor::wait_write,
                       [self = shared_from_this()](const boost::system::error_code& ec) {
                           self->writing_ = false;
                           if (ec || self->state_ != State::Open) return;
                           const int flushed = PQflush(self->conn_);
                           if (flushed < 0) return self->GiveUp(false, "the batch could not be sent");
                           if (flushed > 0) self->WaitWritable();
                       });
}

void ReadPipeline::OnReadable() {
    if (state_ != State::Open) return;
    if (!PQconsumeInput(conn_)) return GiveUp(false, "the session broke");
    TakeResults();
    if (state_ == State::Open && PQstatus(conn_) == CONNECTION_BAD) return GiveUp(false, "the session broke");
    if (state_ == State::Open && syncs_ > 0) WaitReadable();
}

void ReadPipeline::TakeResults() {
    while (state_ == State::Open && syncs_ > 0 && !PQisBusy(conn_)) {
        PGresult* r = PQgetResult(conn_);
        if (!r) {
            if (!haveResult_) break;  // nothing more yet
            // The end of the front statement's results.
            haveResult_ = false;
            Item item = std::move(waiting_.front());
            waiting_.pop_front();
            Settle(std::move(item));
            continue;
        }
        if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) {
            PQclear(r);
            --syncs_;
            continue;
        }
        if (waiting_.empty()) {
            PQclear(r);
            return GiveUp(false, "a result came that no statement waits for");
        }
        waiting_.front().result.reset(r);
        haveResult_ = true;
    }
    if (waiting_.empty() && outbox_.empty()) {
        deadline_.cancel();
        deadlineArmed_ = false;
    }
}

// A statement's rows go to its request, answered once all of its statements have theirs. One
// aborted by an earlier statement's error in the batch goes out again (once); its own error hands
// its request back: the worker runs the route as always and answers the error.
void ReadPipeline::Settle(Item item) {
    Pending& request = *item.request;
    if (request.over) return;
    const ExecStatusType st = PQresultStatus(item.result.get());
    if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
        ++g_sent;
        request.rows[item.index] = std::move(item.result);
        if (--request.missing == 0) request.Answer();
    } else if (st == PGRES_PIPELINE_ABORTED && !item.sentAgain) {
        item.result.reset();
        item.sentAgain = true;
        outbox_.push_back(std::move(item));
        PostSend();
    } else {
        // A statement prepared before a table it reads changed its columns fails from then on
        // ("cached plan must not change result type"), as does one the session lost: the session
        // goes, and the next request opens and prepares another at once.
        const char* state = PQresultErrorField(item.result.get(), PG_DIAG_SQLSTATE);
        const bool stale = state && (std::string_view(state) == "0A000" || std::string_view(state) == "26000");
        request.HandBack();
        if (stale) {
            GiveUp(false, "a prepared statement no longer fits its tables");
            retryAt_ = Clock::now();
        }
    }
}

void ReadPipeline::Pending::Answer() {
    over = true;
    std::vector<PGresult*> out;
    out.reserve(rows.size());
    for (auto& r : rows) out.push_back(r.release());
    done(std::move(out));
}

void ReadPipeline::Pending::HandBack() {
    if (std::exchange(over, true)) return;
    rows.clear();
    ++g_handedBack;
    done({});
}

// The earliest deadline of the statements taken: the oldest's, unless one sent again (which keeps
// its first deadline) waits behind newer ones.
const ReadPipeline::Item* ReadPipeline::Earliest() const {
    const Item* earliest = nullptr;
    for (const auto* queue : {&waiting_, &outbox_})
        for (const Item& item : *queue)
            if (!earliest || item.deadline < earliest->deadline) earliest = &item;
    return earliest;
}

// One timer for the earliest deadline, checked when it fires rather than moved at every answer.
void ReadPipeline::ArmDeadline() {
    const Item* oldest = Earliest();
    if (!oldest) {
        deadlineArmed_ = false;
        return;
    }
    deadlineArmed_ = true;
    deadline_.expires_at(oldest->deadline);
    deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        self->OnDeadline();
    });
}

void ReadPipeline::OnDeadline() {
    deadlineArmed_ = false;
    const Item* oldest = Earliest();
    if (!oldest) return;
    if (Clock::now() < oldest->deadline) return ArmDeadline();
    GiveUp(true, "a statement took longer than its budget");
    if (heldUp_) heldUp_();
}

void ReadPipeline::GiveUp(bool cancel, const char* why) {
    if (state_ == State::Open) spdlog::warn("the event loop's database session for [{}] is given up: {}", definition_, why);
    state_ = State::Down;
    retryAt_ = Clock::now() + kRetryAfter;
    boost::system::error_code ec;
    socket_.close(ec);  // the loop's copy; its waits end with operation_aborted
    deadline_.cancel();
    deadlineArmed_ = false;
    if (PGconn* conn = std::exchange(conn_, nullptr)) {
        // Cancelling and closing may wait for the server: not on the loop.
        net::post(workers_, [conn, cancel] {
            if (cancel) {
                if (PGcancel* c = PQgetCancel(conn)) {
                    char error[256];
                    PQcancel(c, error, sizeof error);
                    PQfreeCancel(c);
                }
            }
            PQfinish(conn);
        });
    }
    names_.clear();
    syncs_ = 0;
    haveResult_ = false;
    std::deque<Item> back;
    back.swap(waiting_);
    for (auto& item : outbox_) back.push_back(std::move(item));
    outbox_.clear();
    for (auto& item : back) {
        item.result.reset();
        item.request->HandBack();
    }
}
