// A request's credentials: what is known of them without hashing, else a check on the checker
// threads; refused ones are answered late.
#include "api/http_connection.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

namespace httpd {

// What is known of the credentials without hashing lets the request on or refuses it; an
// unknown header goes to the checker threads, in its turn when the client has been failing.
void Connection::CheckCredentials() {
    Request& request = *request_;
    const std::string authorization(request.Header("authorization"));
    Authenticator& auth = Checker();
    switch (auth.Check(authorization, request.Header("cookie"))) {
        case Authenticator::Verdict::Session:
            request.preAuth = PreAuth::Session;
            if (!authorization.empty()) auth.RecordSuccess(request.remote, authorization);
            return ReadBody();
        case Authenticator::Verdict::Good:
            request.preAuth = PreAuth::Verified;
            auth.RecordSuccess(request.remote, authorization);
            return ReadBody();
        case Authenticator::Verdict::Bad:
            if (!authorization.empty()) auth.RecordFailure(request.remote, authorization);
            return Refused(authorization.empty() ? std::chrono::milliseconds(0)
                                                 : auth.Penalty(request.remote, authorization));
        case Authenticator::Verdict::Unknown:
            break;
    }
    // A client that has failed for this user has one new header at a time checked; the others
    // are refused, late, without being hashed. After a few failures each check waits too.
    if (auth.Failing(request.remote, authorization)) {
        const auto penalty = auth.Penalty(request.remote, authorization);
        if (!auth.TakeTurn(request.remote, authorization)) {
            auth.RecordFailure(request.remote, authorization);
            return Refused(std::max(penalty, std::chrono::milliseconds(250)));
        }
        turn_ = true;
        if (penalty.count() > 0) {
            Tcp().expires_never();
            delay_.expires_after(penalty);
            return delay_.async_wait([self = shared_from_this(), authorization](beast::error_code tec) {
                self->waited_ = true;
                if (!tec) return self->StartCheck(authorization);
                self->EndTurn();
            });
        }
    }
    StartCheck(authorization);
}

// The authenticator of this request's route and header.
Authenticator& Connection::Checker() {
    return shared_->web.AuthFor(match_.route, request_->Header("authorization"));
}

void Connection::EndTurn() {
    if (!turn_) return;
    turn_ = false;
    Checker().EndTurn(request_->remote, request_->Header("authorization"));
}

// The password check on the checker threads; requests with the same header wait for one check.
void Connection::StartCheck(const std::string& authorization) {
    Tcp().expires_never();
    auto done = [self = shared_from_this()](bool ok) {
        net::dispatch(self->Tcp().get_executor(), [self, ok] {
            self->EndTurn();
            if (ok) {
                self->request_->preAuth = PreAuth::Verified;
                return self->ReadBody();
            }
            // Held back once, counting from when the request arrived: before the check when
            // it waited its turn, else now for what is left of the penalty.
            auto left = self->Checker().Penalty(self->request_->remote, self->request_->Header("authorization")) -
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                              self->arrived_);
            self->Refused(self->waited_ ? std::chrono::milliseconds(0) : std::max(left, std::chrono::milliseconds(0)));
        });
    };
    // One check per header and authenticator: the same header may be checked for the
    // devices' routes and for the technician's page at once.
    Authenticator* checker = &Checker();
    std::string key = fmt::format("{}\n{}", static_cast<const void*>(checker), authorization);
    {
        std::lock_guard lock(shared_->checksMutex);
        if (auto it = shared_->checks.find(key); it != shared_->checks.end()) {
            it->second.push_back(std::move(done));
            return;
        }
        if (shared_->checks.size() >= kMaxPendingChecks) {
            EndTurn();
            return Busy("password checks waiting");
        }
        const WebSettings& ws = shared_->web.Settings();
        if (!shared_->budget.Take(request_->remote, ws.authCheckRate, ws.authCheckBurst)) {
            EndTurn();
            return Busy("password checks from this address");
        }
        shared_->checks[key].push_back(std::move(done));
    }
    net::post(shared_->checkers, [shared = shared_, checker, key = std::move(key), authorization,
                                  client = request_->remote] {
        const bool ok = checker->Verify(authorization);
        if (ok) checker->RecordSuccess(client, authorization);
        else checker->RecordFailure(client, authorization);
        std::vector<std::function<void(bool)>> waiting;
        {
            std::lock_guard lock(shared->checksMutex);
            waiting = std::move(shared->checks[key]);
            shared->checks.erase(key);
            shared->budget.Done(client);
        }
        for (auto& w : waiting) w(ok);
    });
}

// Refused credentials: the 401 goes out after `delay`; a body that was announced is not read
// and the connection closes after the answer.
void Connection::Refused(std::chrono::milliseconds delay) {
    request_->preAuth = PreAuth::Refused;
    auto answer = [self = shared_from_this()] {
        if (self->hasBody_) {
            self->keepAlive_ = false;
            self->unread_ = true;
            return self->Dispatch();
        }
        self->ReadBody();
    };
    if (delay.count() <= 0) return answer();
    Tcp().expires_never();
    delay_.expires_after(delay);
    delay_.async_wait([answer](beast::error_code ec) {
        if (!ec) answer();
    });
}

}  // namespace httpd
