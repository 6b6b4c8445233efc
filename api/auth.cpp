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
    if (header.size() < 5) return false;
    std::string b64 = Trim(header.substr(5));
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

bool Authenticator::CheckCredentials(std::string_view header) {
    std::string fp = Fingerprint(header);
    {
        std::lock_guard lock(verifiedMutex_);
        if (verified_.count(fp)) return true;
    }
    std::string user, password;
    if (!ParseBasic(header, user, password)) return false;
    if (user_.empty() || hash_.empty()) return false;
    bool userOk = user.size() == user_.size() && sodium_memcmp(user.data(), user_.data(), user.size()) == 0;
    bool passOk;
    {
        std::lock_guard lock(hashMutex_);
        passOk = VerifyApiPassword(hash_, password);
    }
    sodium_memzero(password.data(), password.size());
    if (!userOk || !passOk) return false;
    std::lock_guard lock(verifiedMutex_);
    if (verified_.size() >= 4096) verified_.clear();
    verified_.insert(std::move(fp));
    return true;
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
                                 std::string& newSession) {
    if (SessionAlive(CookieValue(cookies, kSessionCookie))) return true;
    if (authorization.empty()) return false;
    CodigoUsuarioAutenticado.store(123);
    if (!CheckCredentials(authorization)) return false;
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
