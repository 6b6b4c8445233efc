/*
 * Decides whether a request may run, from a signed session cookie or a Basic header, and counts
 * failed attempts by client and user name. Check answers from the cookie's signature and from
 * fingerprints of headers already judged; only its Unknown verdict calls for Verify, which hashes
 * the password and stores the result for the next Check. Authenticate chains the two and issues a
 * cookie after a good header. It neither counts failures nor takes turns itself: its caller does
 * that through RecordFailure, RecordSuccess, Penalty and TakeTurn. verifiedMutex_ guards the two
 * fingerprint tables, failuresMutex_ the failure counts and turns, and no method holds both.
 */
#include "api/auth.h"

#include <sodium.h>

#include <cstring>

#include <fmt/format.h>

#include "server/config.h"
#include "server/text.h"

std::atomic<int> CodigoUsuarioAutenticado{0};

namespace {
// Declared ahead for the constructor; the definition further down belongs to the same unnamed
// namespace.
std::string Base64Url(const void* data, std::size_t size);
}

// The options come by value so that the constructor can wipe its own copies of the key and the
// stamp once the signing key is derived.
Authenticator::Authenticator(std::string user, std::string passwordHash, SessionOptions sessions)
    : user_(std::move(user)),
      hash_(std::move(passwordHash)),
      sessionMaxAgeS_(sessions.maxAgeS),
      sessions_(sessions.sessions) {
    // Numbering starts at 1, so the zero in a thread's fresh cookie cache in OpenSession matches
    // no authenticator.
    static std::atomic<std::uint64_t> instances{0};
    instance_ = ++instances;
    // This must come before the random and hash calls below. A positive result only means the
    // library was initialised already, so just a negative one is a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    // Drawn anew for each authenticator, so fingerprints mean nothing outside it and the tables
    // hold no header in clear.
    randombytes_buf(key_, sizeof key_);
    // The session key: the installation's (any text, reduced to 32 bytes), or one of this process.
    unsigned char sessionKey[32];
    // With no configured key, cookies end with this authenticator: after a restart, or on another
    // instance, their signature no longer matches.
    if (sessions.key.empty()) {
        randombytes_buf(sessionKey, sizeof sessionKey);
    } else {
        std::string text = "dozadenfce session key";
        text += '\0';
        text += sessions.key;
        crypto_generichash(sessionKey, sizeof sessionKey, reinterpret_cast<const unsigned char*>(text.data()),
                           text.size(), nullptr, 0);
        sodium_memzero(text.data(), text.size());
        sodium_memzero(sessions.key.data(), sessions.key.size());
    }
    // What every instance derives alike from its configuration: another user, password or key
    // gives another signing key, and every cookie signed before is refused.
    std::string binding = "dozadenfce session 1";
    // The zero bytes keep the fields apart: without them user "ab" with stamp "c" would give the
    // same bytes as user "a" with stamp "bc".
    binding += '\0';
    binding += user_;
    binding += '\0';
    // Falling back to the hash makes instances agree only when they are configured with the very
    // same hash string.
    binding += sessions.passwordStamp.empty() ? hash_ : sessions.passwordStamp;
    crypto_generichash(sessionMacKey_, sizeof sessionMacKey_, reinterpret_cast<const unsigned char*>(binding.data()),
                       binding.size(), sessionKey, sizeof sessionKey);
    sodium_memzero(sessionKey, sizeof sessionKey);
    sodium_memzero(binding.data(), binding.size());
    sodium_memzero(sessions.passwordStamp.data(), sessions.passwordStamp.size());
    // The URL-safe alphabet has no dot, so the encoded user can stand between the dots of a cookie
    // whatever characters the name holds.
    userBase64_ = Base64Url(user_.data(), user_.size());
}

// The outputs are written only on success. "Basic YTpi" decodes to "a:b" and gives user "a" and
// password "b".
bool Authenticator::ParseBasic(std::string_view header, std::string& user, std::string& password) {
    // The scheme is Basic, in any case, and a blank before the credentials; any other is no Basic
    // credential (Bearer among them).
    constexpr std::string_view kScheme = "basic";
    // The size test comes first because the character after the scheme is read next.
    if (header.size() <= kScheme.size() || !EqualsNoCase(header.substr(0, kScheme.size()), kScheme) ||
        (header[kScheme.size()] != ' ' && header[kScheme.size()] != '\t'))
        return false;
    std::string b64 = Trim(header.substr(kScheme.size()));
    if (b64.empty()) return false;
    // Decoded bytes are never more than their Base64 characters, so this buffer is large enough;
    // len then gives the real size.
    std::string decoded(b64.size(), '\0');
    std::size_t len = 0;
    // With no end pointer and no ignored characters given, a stray character anywhere makes the
    // whole decoding fail.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), b64.data(), b64.size(),
                          nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    decoded.resize(len);
    if (decoded.empty()) return false;
    auto colon = decoded.find(':');
    // Exactly one colon is accepted: "a:b:c" is refused, while "a:" passes with an empty password.
    if (colon == std::string::npos || decoded.find(':', colon + 1) != std::string::npos) return false;
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    return true;
}

bool Authenticator::NamesUser(std::string_view header, std::string_view user) {
    std::string named, password;
    const bool parsed = ParseBasic(header, named, password);
    sodium_memzero(password.data(), password.size());
    return parsed && !user.empty() && named == user;
}

// The whole header text is hashed, so the same credentials written with "basic" and with "Basic"
// have two fingerprints and are verified separately.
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
// The limit applies separately to the verified, refused and failure tables.
constexpr std::size_t kMaxRemembered = 4096;
}  // namespace

Authenticator::Verdict Authenticator::Check(std::string_view authorization, std::string_view cookies) {
    // The cookie is looked at first, so a live session counts even when the header is missing or
    // wrong.
    if (SessionAlive(CookieValue(cookies, kSessionCookie))) return Verdict::Session;
    if (authorization.empty() || user_.empty() || hash_.empty()) return Verdict::Bad;
    std::string fp = Fingerprint(authorization);
    std::lock_guard lock(verifiedMutex_);
    if (verified_.count(fp)) return Verdict::Good;
    // An expired refusal is dropped here and falls through to Unknown, which lets the header be
    // hashed again.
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
        // The password is hashed even when the user name did not match, so the time taken does not
        // tell which of the two was wrong.
        bool passOk = VerifyApiPassword(hash_, password);
        sodium_memzero(password.data(), password.size());
        ok = userOk && passOk;
    }
    // The lock is taken only after the slow hashing, so Check on other threads does not wait for
    // it.
    std::string fp = Fingerprint(authorization);
    std::lock_guard lock(verifiedMutex_);
    if (ok) {
        // Emptying the table costs each good header one more password check and changes no
        // verdict.
        if (verified_.size() >= kMaxRemembered) verified_.clear();
        verified_.insert(std::move(fp));
    } else {
        // Expired refusals go first; the table is emptied only if it is still full of current
        // ones.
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
    // The result is ignored on purpose: a header that cannot be parsed leaves the user empty, so
    // all such headers of one client share one count.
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
    // Room is made only for a new key; a key already counted adds no entry.
    if (failures_.size() >= kMaxRemembered && !failures_.count(key)) {
        std::erase_if(failures_, [&](const auto& e) { return now - e.second.last > kFailureWindow; });
        if (failures_.size() >= kMaxRemembered) failures_.clear();
    }
    Failures& f = failures_[key];
    // The window runs from the latest failure, not the first: failures four minutes apart keep
    // adding up, and a gap of over five minutes starts again at one.
    if (now - f.last > kFailureWindow) f.count = 0;
    ++f.count;
    f.last = now;
    anyFailures_.store(true);
}

void Authenticator::RecordSuccess(std::string_view client, std::string_view authorization) {
    if (!anyFailures_.load(std::memory_order_relaxed)) return;  // nothing to forget (most requests)
    std::string key = FailureKey(client, authorization);
    std::lock_guard lock(failuresMutex_);
    failures_.erase(key);
    // Set under the same lock as the erase, so the flag follows the table's content.
    anyFailures_.store(!failures_.empty());
}

// True from the first failure on, whereas Penalty stays at zero until the fifth.
bool Authenticator::Failing(std::string_view client, std::string_view authorization) {
    std::string key = FailureKey(client, authorization);
    std::lock_guard lock(failuresMutex_);
    auto it = failures_.find(key);
    return it != failures_.end() && it->second.count > 0 && Clock::now() - it->second.last <= kFailureWindow;
}

// Only the first insertion of a key succeeds. A turn has no expiry, so each true must be followed
// by EndTurn, on error paths too, or the key stays taken.
bool Authenticator::TakeTurn(std::string_view client, std::string_view authorization) {
    std::string key = FailureKey(client, authorization);
    std::lock_guard lock(failuresMutex_);
    return turns_.insert(std::move(key)).second;
}

// Erases by key without knowing who took the turn, so only the holder may call it.
void Authenticator::EndTurn(std::string_view client, std::string_view authorization) {
    std::string key = FailureKey(client, authorization);
    std::lock_guard lock(failuresMutex_);
    turns_.erase(key);
}

// Only computes the delay; holding back the answer is up to the caller.
std::chrono::milliseconds Authenticator::Penalty(std::string_view client, std::string_view authorization) {
    std::string key = FailureKey(client, authorization);
    std::lock_guard lock(failuresMutex_);
    auto it = failures_.find(key);
    if (it == failures_.end() || Clock::now() - it->second.last > kFailureWindow) return {};
    // Five failures give 0 and so 250 ms, six give 500 ms, seven 1 s, eight 2 s, and nine or more
    // 4 s.
    int over = it->second.count - kFreeFailures;
    if (over < 0) return {};
    // 250 ms, doubling with every further failure, at most 4 s.
    return std::chrono::milliseconds(250LL << std::min(over, 4));
}

namespace {
constexpr std::string_view kCookieVersion = "s1.";
constexpr std::size_t kMaxCookie = 512;
// A session issued by an instance whose clock runs ahead is still taken within this.
constexpr std::int64_t kClockSkewS = 300;

std::string Base64Url(const void* data, std::size_t size) {  // URL-safe, no padding
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), size,
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    // The library's length includes a terminating zero, which is cut off here.
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Wall-clock time, since cookies are compared across restarts and instances, where a steady clock
// has no common origin.
std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
}  // namespace

// The cookie: "s1." since "." user "." signature, the user in URL-safe Base64 and the signature
// a keyed BLAKE2b of everything before it, under a key derived from the session key, the user
// and the password stamp.
std::array<unsigned char, 32> Authenticator::SessionSignature(std::string_view signedPart) const {
    std::array<unsigned char, 32> mac;
    crypto_generichash(mac.data(), mac.size(), reinterpret_cast<const unsigned char*>(signedPart.data()),
                       signedPart.size(), sessionMacKey_, sizeof sessionMacKey_);
    return mac;
}

// Needs no lock and no table: the cookie and the fixed configuration decide. The signature is
// checked before any field is read.
bool Authenticator::SessionAlive(std::string_view cookie) const {
    if (!sessions_ || cookie.empty() || cookie.size() > kMaxCookie || user_.empty() || hash_.empty()) return false;
    if (cookie.substr(0, kCookieVersion.size()) != kCookieVersion) return false;
    // The version prefix ends in a dot, so one is always found.
    const auto lastDot = cookie.rfind('.');
    const std::string_view signedPart = cookie.substr(0, lastDot);
    const std::string_view mac64 = cookie.substr(lastDot + 1);
    unsigned char mac[32];
    std::size_t macLen = 0;
    if (sodium_base642bin(mac, sizeof mac, mac64.data(), mac64.size(), nullptr, &macLen, nullptr,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
        macLen != sizeof mac)
        return false;
    // A constant-time comparison, so its duration does not show how many bytes matched.
    if (crypto_verify_32(mac, SessionSignature(signedPart).data()) != 0) return false;
    // Signed by this installation: what it says holds. The user is the one configured now.
    std::string_view rest = signedPart.substr(kCookieVersion.size());
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) return false;
    std::int64_t since = 0;
    if (!ParseInt64(rest.substr(0, dot), since)) return false;
    if (rest.substr(dot + 1) != userBase64_) return false;
    const std::int64_t now = UnixNow();
    if (since > now + kClockSkewS) return false;
    // Age counts from the log-in and use does not extend it: with a limit of 86400, a cookie is
    // taken at 86400 seconds and refused at 86401.
    return sessionMaxAgeS_ <= 0 || now - since <= sessionMaxAgeS_;
}

std::string Authenticator::OpenSession() {
    ++sessionsOpened_;
    // A cookie names the second of its log-in: every session this authenticator opens in the same
    // second has the same one, signed once a thread.
    thread_local struct {
        std::uint64_t instance = 0;
        std::int64_t second = 0;
        std::string cookie;
    } last;
    const std::int64_t now = UnixNow();
    // The instance is compared as well, because one thread may serve authenticators with different
    // keys.
    if (last.instance == instance_ && last.second == now) return last.cookie;
    // For user "ana" at second 1700000000 this gives "s1.1700000000.YW5h". It is signed before the
    // last dot is added, just as SessionAlive cuts it.
    std::string cookie = fmt::format("{}{}.{}", kCookieVersion, now, userBase64_);
    const auto mac = SessionSignature(cookie);
    cookie += '.';
    cookie += Base64Url(mac.data(), mac.size());
    last.instance = instance_;
    last.second = now;
    last.cookie = cookie;
    return cookie;
}

bool Authenticator::Authenticate(std::string_view authorization, std::string_view cookies,
                                 std::string& newSession, Verdict known) {
    // A known Bad or Unknown is not relied on: Check runs again and may find a verdict stored
    // meanwhile.
    Verdict v = known == Verdict::Session || known == Verdict::Good ? known : Check(authorization, cookies);
    if (v == Verdict::Session) return true;
    if (authorization.empty()) return false;
    // Reached with good and bad headers alike, but not by a live session or a request without a
    // header.
    CodigoUsuarioAutenticado.store(123);
    // Hashing happens on the calling thread, so a caller that must not block has to pass in a
    // verdict it already has.
    if (v == Verdict::Unknown) v = Verify(authorization) ? Verdict::Good : Verdict::Bad;
    if (v != Verdict::Good) return false;
    // newSession is left untouched on every other path, so a request let in by its cookie gets no
    // new one.
    if (sessions_) newSession = OpenSession();
    return true;
}

// The first cookie of that name wins. The result points into the header, and an empty value looks
// the same as a missing cookie.
std::string_view CookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        auto semi = header.find(';');
        std::string_view part = header.substr(0, semi);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        // Requiring "=" right after the name keeps a longer name with the same beginning from
        // matching.
        if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
            return part.substr(name.size() + 1);
        if (semi == std::string_view::npos) break;
        header.remove_prefix(semi + 1);
    }
    return {};
}

std::string ClientAddress(std::string_view peer, std::string_view forwardedFor,
                          const std::vector<std::string>& trustedProxies) {
    // Addresses are compared as exact text, so each proxy must be listed just as the peer or the
    // header writes it.
    auto trusted = [&](std::string_view a) {
        for (const auto& t : trustedProxies)
            if (t == a) return true;
        return false;
    };
    if (forwardedFor.empty() || !trusted(peer)) return std::string(peer);
    // From the right: each trusted proxy appended the address it got the request from.
    std::string_view rest = forwardedFor;
    // With trusted peer P, trusted proxy Q and the header "A, B, Q", Q is passed over and B is
    // returned; A is never read. If all hops are trusted, the leftmost one is returned.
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
