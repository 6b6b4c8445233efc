// A request read whole goes to its action: answered on the loop when nothing in it blocks, as a
// short read or a batched read on the loop's own session while that is allowed, else on a worker.
#include "api/http_connection.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <optional>

#include "api/metrics.h"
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
    // Reads run on this thread only while few connections are open and none was held up.
    const bool shortReadsNow =
        shared_->open.load(std::memory_order_relaxed) <= ShortReads::kMaxConnections && g_shortReads.Allowed();
    if (shortReadsNow && match_.route && match_.route->pipelined && pipeline_) return Pipelined(std::move(request));
    if (shortReadsNow && WebModule::ShortRead(match_)) {
        std::optional<Answer> a;
        {
            // Only with a session that is idle now: nothing here waits for the pool.
            db::IdleLoan loan(db::kErp, ShortReads::kBudget);
            if (loan) {
                try {
                    a = shared_->web.Handle(*request, match_);
                } catch (const ERunElsewhere&) {
                    g_shortReads.Pause();  // nothing was answered: the worker runs it again
                } catch (const std::exception& e) {
                    a = ErrorObject(500, "Exception", e.what());
                }
            }
        }
        if (a) {
            Metrics::Instance().inProcess.fetch_sub(1);
            request.reset();
            return Write(std::move(*a));
        }
    }
    net::post(shared_->workers, [self = shared_from_this(), request, match = std::move(match_)]() mutable {
        Answer a = self->Run(*request, std::move(match));
        request.reset();  // the body's memory goes back before the answer is written
        net::dispatch(self->Tcp().get_executor(),
                      [self, a = std::move(a)]() mutable { self->Write(std::move(a)); });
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
    net::post(shared_->workers, [self = shared_from_this(), w = std::move(w)] {
        Answer a;
        try {
            a = self->shared_->web.Complete(*w->request, w->taken);
        } catch (const std::exception& e) {
            a = ErrorObject(500, "Exception", e.what());
        }
        w->inProcess.Release();
        net::dispatch(self->Tcp().get_executor(), [self, a = std::move(a)]() mutable { self->Write(std::move(a)); });
    });
}

Answer Connection::Run(const Request& request, RouteMatch match) {
    Answer a;
    try {
        a = shared_->web.Handle(request, std::move(match));
    } catch (const std::exception& e) {
        a = ErrorObject(500, "Exception", e.what());
    }
    Metrics::Instance().inProcess.fetch_sub(1);
    return a;
}

}  // namespace httpd
