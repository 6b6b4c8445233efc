#include "api/auth.h"

#include <sodium.h>

#include "server/config.h"
#include "server/text.h"

std::atomic<int> CodigoUsuarioAutenticado{0};

Authenticator::Authenticator(std::string user, std::string passwordHash, std::size_t maxSessions)
    : user_(std::move(user)), hash_(std::move(passwordHash)), maxSessions_(maxSessions) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    randombytes_buf(key_, sizeof key_);
}

bool Authenticator::ParseBasic(std::string_view header, std::string& user, std::string& password) {
    // The scheme is Basic, in any case, and a blank before the credentials; any other is no Basic
    // credential (Bearer among them).
    constexpr std::string_view kScheme = "basic";
    if (header.size() <= kScheme.size() || !EqualsNoCase(header.substr(0, kScheme.size()), kScheme) ||
        (header[kScheme.size()] != ' ' && header[kScheme.size()] != '\t'))
        return false;
    std::string b64 = Trim(header.substr(kScheme.size()));
    if (b64.empty()) return false;
    std::string decoded(b64.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), b64.data(), b64.size(),
                          nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    decoded.resize(len);
    if (decoded.empty()) return false;
    auto colon = decoded.find(':');
    if (colon == std::string::npos || decoded.find(':', colon + 1) != std::string::npos) return false;
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    return true;
}

std::string Authenticator::Fingerprint(std::string_view header) const {
    unsigned char out[32];
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(header.data()), header.size(), key_,
                       sizeof key_);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
}

namespace {
constexpr auto kRefusedFor = std::chrono::seconds(60);       // a refused header is remembered
constexpr auto kFailureWindow = std::chrono::minutes(5);     // failures older than this are forgotten
constexpr int kFreeFailures = 5;                             // failures before refusals slow down
constexpr std::size_t kMaxRemembered = 4096;
}  // namespace

Authenticator::Verdict Authenticator::Check(std::string_view authorization, std::string_view cookies) {
    if (SessionAlive(CookieValue(cookies, kSessionCookie))) return Verdict::Session;
    if (authorization.empty() || user_.empty() || hash_.empty()) return Verdict::Bad;
    std::string fp = Fingerprint(authorization);
    std::lock_guard lock(verifiedMutex_);
    if (verified_.count(fp)) return Verdict::Good;
    if (auto it = refused_.find(fp); it != refused_.end()) {
        if (Clock::now() < it->second) return Verdict::Bad;
        refused_.erase(it);
    }
    return Verdict::Unknown;
}

bool Authenticator::Verify(std::string_view authorization) {
    std::string user, password;
    bool ok = false;
    if (!user_.empty() && !hash_.empty() && ParseBasic(authorization, user, password)) {
        bool userOk = user.size() == user_.size() && sodium_memcmp(user.data(), user_.data(), user.size()) == 0;
        ++passwordChecks_;
        bool passOk = VerifyApiPassword(hash_, password);
        sodium_memzero(password.data(), password.size());
        ok = userOk && passOk;
    }
    std::string fp = Fingerprint(authorization);
    std::lock_guard lock(verifiedMutex_);
    if (ok) {
        if (verified_.size() >= kMaxRemembered) verified_.clear();
        verified_.insert(std::move(fp));
    } else {
        if (refused_.size() >= kMaxRemembered) {
            const auto now = Clock::now();
            std::erase_if(refused_, [&](const auto& e) { return e.second <= now; });
            if (refused_.size() >= kMaxRemembered) refused_.clear();
        }
        refused_[std::move(fp)] = Clock::now() + kRefusedFor;
    }
    return ok;
}

std::string Authenticator::FailureKey(std::string_view client, std::string_view authorization) {
    std::string user, password;
    ParseBasic(authorization, user, password);
    sodium_memzero(password.data(), password.size());
    std::string key(client);
    key += '\0';
    key += user;
    return key;
}

void Authenticator::RecordFailure(std::string_view client, std::string_view authorization) {
    const auto now = Clock::now();
    std::string key = FailureKey(client, authorization);
    std::lock_guard lock(failuresMutex_);
    if (failures_.size() >= kMaxRemembered && !failures_.count(key)) {
        std::erase_if(failures_, [&](const auto& e) { return now - e.second.last > kFailureWindow; });
        if (failures_.size() >= kMaxRemembered) failures_.clear();
    }
    Failures& f = failures_[key];
    if (now - f.last > kFailureWindow) f.count = 0;
    ++f.count;
    f.last = now;
}

void Authenticator::RecordSuccess(std::string_view client, std::string_view authorization) {
    std::string key = FailureKey(client, authorization);
    std::lock_guard lock(failuresMutex_);
    failures_.erase(key);
}

bool Authenticator::Failing(std::string_view client, std::string_view authorization) {
    std::string key = FailureKey(client, authorization);
    std::lock_guard lock(failuresMutex_);
    auto it = failures_.find(key);
    return it != failures_.end() && it->second.count > 0 && Clock::now() - it->second.last <= kFailureWindow;
}

bool Authenticator::TakeTurn(std::string_view client, std::string_view authorization) {
    std::string key = FailureKey(client, authorization);
    std::lock_guard lock(failuresMutex_);
    return turns_.insert(std::move(key)).second;
}

void Authenticator::EndTurn(std::string_view client, std::string_view authorization) {
    std::string key = FailureKey(client, authorization);
    std::lock_guard lock(failuresMutex_);
    turns_.erase(key);
}

std::chrono::milliseconds Authenticator::Penalty(std::string_view client, std::string_view authorization) {
    std::string key = FailureKey(client, authorization);
    std::lock_guard lock(failuresMutex_);
    auto it = failures_.find(key);
    if (it == failures_.end() || Clock::now() - it->second.last > kFailureWindow) return {};
    int over = it->second.count - kFreeFailures;
    if (over < 0) return {};
    // 250 ms, doubling with every further failure, at most 4 s.
    return std::chrono::milliseconds(250LL << std::min(over, 4));
}

bool Authenticator::SessionAlive(std::string_view id) {
    if (id.empty()) return false;
    std::lock_guard lock(sessionsMutex_);
    auto it = sessions_.find(std::string(id));
    if (it == sessions_.end()) return false;
    lru_.splice(lru_.begin(), lru_, it->second);
    return true;
}

std::string Authenticator::OpenSession() {
    // Session ids from a keyed BLAKE2b of a per-thread counter: unpredictable without the
    // thread's random key, and no system call per id.
    thread_local unsigned char key[crypto_generichash_KEYBYTES] = {};
    thread_local std::uint64_t counter = 0;
    if (counter == 0) randombytes_buf(key, sizeof key);
    ++counter;
    unsigned char raw[16];
    crypto_generichash(raw, sizeof raw, reinterpret_cast<const unsigned char*>(&counter), sizeof counter, key,
                       sizeof key);
    char hex[33];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    std::string id(hex);
    std::lock_guard lock(sessionsMutex_);
    lru_.push_front(id);
    sessions_[id] = lru_.begin();
    while (sessions_.size() > maxSessions_) {  // the least recently used goes
        sessions_.erase(lru_.back());
        lru_.pop_back();
    }
    return id;
}

bool Authenticator::Authenticate(std::string_view authorization, std::string_view cookies,
                                 std::string& newSession, bool verified) {
    Verdict v = Check(authorization, cookies);
    if (v == Verdict::Session) return true;
    if (authorization.empty()) return false;
    CodigoUsuarioAutenticado.store(123);
    if (v == Verdict::Unknown) v = verified || Verify(authorization) ? Verdict::Good : Verdict::Bad;
    if (v != Verdict::Good) return false;
    newSession = OpenSession();
    return true;
}

std::size_t Authenticator::LiveSessions() {
    std::lock_guard lock(sessionsMutex_);
    return sessions_.size();
}

std::string_view CookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        auto semi = header.find(';');
        std::string_view part = header.substr(0, semi);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
            return part.substr(name.size() + 1);
        if (semi == std::string_view::npos) break;
        header.remove_prefix(semi + 1);
    }
    return {};
}

std::string ClientAddress(std::string_view peer, std::string_view forwardedFor,
                          const std::vector<std::string>& trustedProxies) {
    auto trusted = [&](std::string_view a) {
        for (const auto& t : trustedProxies)
            if (t == a) return true;
        return false;
    };
    if (forwardedFor.empty() || !trusted(peer)) return std::string(peer);
    // From the right: each trusted proxy appended the address it got the request from.
    std::string_view rest = forwardedFor;
    std::string client(peer);
    while (!rest.empty()) {
        auto comma = rest.rfind(',');
        std::string hop = Trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
        if (hop.empty()) continue;
        client = hop;
        if (!trusted(hop)) break;
    }
    return client;
}
