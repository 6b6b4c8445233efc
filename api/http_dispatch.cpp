// A request read whole goes to its action: answered at once when nothing in it waits, as a batched
// read on the loop's own session while that is allowed, else as a coroutine on the loop
// (server/coroutine.h).
#include "api/http_connection.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "api/metrics.h"
#include "server/coroutine.h"
#include "server/db.h"
#include "server/error.h"

namespace httpd {

ShortReads g_shortReads;

// The request (body read, or refused without it) goes to its action.
void Connection::Dispatch() {
    auto& metrics = Metrics::Instance();
    if (metrics.inProcess.fetch_add(1) >= kMaxRequestsInProcess) {
        metrics.inProcess.fetch_sub(1);
        ++metrics.rejected;
        Answer busy = ErrorObject(503, "EWebException", "Server busy: too many requests in process");
        busy.headers.emplace_back("Retry-After", "1");
        return Write(std::move(busy));
    }
    auto request = std::move(request_);
    share_.reset();  // the request holds its share now
    if (WebModule::Inline(match_) || request->preAuth == PreAuth::Refused) {
        // Nothing that blocks: answered here, no thread hand-off.
        Answer a = Run(*request, std::move(match_));
        return Write(std::move(a));
    }
    // Batched reads go out on the loop's own session only while few connections are open and none
    // was held up.
    const bool shortReadsNow =
        shared_->open.load(std::memory_order_relaxed) <= ShortReads::kMaxConnections && g_shortReads.Allowed();
    if (shortReadsNow && match_.route && match_.route->pipelined && pipeline_) return Pipelined(std::move(request));
    // Every other request (the short reads among them) runs as a coroutine: its waits for the
    // database suspend it, and the loop serves the others meanwhile.
    InCoroutine([self = shared_from_this(), request = std::move(request), match = std::move(match_)]() mutable {
        Answer a = self->Run(*request, std::move(match));
        request.reset();  // the body's memory goes back before the answer is written
        return a;
    });
}

namespace {
std::string Describe(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "an exception of an unknown type";
    }
}
}  // namespace

// Runs `work` as a coroutine on this connection's loop (its waits suspend it, not the loop) and
// writes its answer. What escapes it is logged, and answered 500 when nothing was answered yet.
void Connection::InCoroutine(std::function<Answer()> work) {
    auto written = std::make_shared<bool>(false);
    co::Spawn(
        Tcp().get_executor(),
        [self = shared_from_this(), work = std::move(work), written] {
            Answer a = work();
            *written = true;
            self->Write(std::move(a));
        },
        [self = shared_from_this(), written](std::exception_ptr e) {
            if (!e) return;
            spdlog::error("a request ended with an exception nothing caught: {}", Describe(e));
            if (!*written) self->Write(ErrorObject(500, "Exception", "Internal server error"));
        });
}

// A read whose statements go out on the loop's own session with the others of this turn; its
// answer is written when their rows come. Handed back (no session, the database slow or
// away, its own error), it runs on a worker as any request.
void Connection::Pipelined(std::shared_ptr<Request> request) {
    auto w = std::make_shared<Awaiting>();
    w->request = std::move(request);
    shared_->web.Begin(*w->request, std::move(match_), w->taken);
    if (!w->taken.context) return Finished(*w);  // refused before the action
    const PipelinedRead& read = *w->taken.route->pipelined;
    auto params = read.params(*w->taken.context);
    const bool sent = pipeline_->Submit(read, std::move(params), [self = shared_from_this(), w](std::vector<PGresult*> rows) {
        if (rows.empty()) return self->RunOnWorker(w);
        std::vector<db::ResultSet> sets(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) sets[i] = db::ResultSet(rows[i]);
        const Route& route = *w->taken.route;
        try {
            w->taken.answer =
                WebModule::Guarded(route, [&] { return route.pipelined->render(*w->taken.context, sets); });
        } catch (const std::exception&) {
            return self->RunOnWorker(w);  // nothing answered yet: the route runs as always
        }
        self->Finished(*w);
    });
    if (!sent) RunOnWorker(std::move(w));
}

void Connection::Finished(Awaiting& w) {
    Answer a = shared_->web.Finish(*w.request, w.taken);
    w.inProcess.Release();
    Write(std::move(a));
}

void Connection::RunOnWorker(std::shared_ptr<Awaiting> w) {
    InCoroutine([self = shared_from_this(), w = std::move(w)] {
        Answer a;
        try {
            a = self->shared_->web.Complete(*w->request, w->taken);
        } catch (const std::exception& e) {
            a = ErrorObject(500, "Exception", e.what());
        }
        w->inProcess.Release();
        return a;
    });
}

Answer Connection::Run(const Request& request, RouteMatch match) {
    InProcess counted;  // released on return, and also when something other than an exception class escapes
    try {
        return shared_->web.Handle(request, std::move(match));
    } catch (const std::exception& e) {
        return ErrorObject(500, "Exception", e.what());
    }
}

}  // namespace httpd
