#pragma once
// Basic authentication and the web sessions that spare a device its header on later requests.
//
// A web session is kept by the device, not by the server: its cookie carries the logged-in user
// and since when, signed with a key derived from the session key, the user and the password
// stamp. Every instance with the same key and the same credentials accepts it, a restart keeps
// it, and a changed password or key ends every session at once.
//
// The password check is deliberately slow and memory-hard, so it never runs on the threads that
// move bytes: Check answers from what is already known (a live session, a header verified
// before, a header refused before) without hashing, and only Verify hashes. Refused headers are
// remembered for a short while, and a client that keeps failing for one user name has its
// refusals held back (Penalty) and its unknown headers refused without hashing.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The user code of NFC-e transmission requests; every authentication attempt sets it to 123.
extern std::atomic<int> CodigoUsuarioAutenticado;

inline constexpr const char* kSessionCookie = "dtsessionid";

class Authenticator {
public:
    using Clock = std::chrono::steady_clock;
    enum class Verdict { Session, Good, Bad, Unknown };

    struct SessionOptions {
        std::string key;            // the installation's session key; empty: one drawn at start-up
        std::string passwordStamp;  // the same on every instance with this password; empty: the hash
        std::int64_t maxAgeS = 86400;  // a session is refused this long after its log-in; 0: never
        bool sessions = true;          // false: no session is opened, and no cookie is taken
    };

    Authenticator(std::string user, std::string passwordHash, SessionOptions sessions);

    // The user and password of a Basic header (its first five characters dropped, the rest
    // trimmed and Base64-decoded, exactly two parts at ':'), or false.
    static bool ParseBasic(std::string_view header, std::string& user, std::string& password);
    // Whether a Basic header names this user (the password is not looked at).
    static bool NamesUser(std::string_view header, std::string_view user);

    // What is known of these credentials without hashing anything.
    Verdict Check(std::string_view authorization, std::string_view cookies);
    // Checks the password (slow) and remembers the verdict either way.
    bool Verify(std::string_view authorization);

    // True when the request may run: a live session named by its cookie, or a Basic header with
    // the configured credentials. `newSession` gets the id of a session opened by this request.
    // `known`: what was found for this request already (Session or Good: not looked at again,
    // never hashed again).
    bool Authenticate(std::string_view authorization, std::string_view cookies, std::string& newSession,
                      Verdict known = Verdict::Unknown);
    // Sessions this instance opened since it started.
    std::uint64_t SessionsOpened() const { return sessionsOpened_.load(); }
    // Whether a cookie value is a session of this installation that is still valid.
    bool SessionAlive(std::string_view cookie) const;

    // Failed attempts of one client with one user name. After a few, each refusal is held back
    // for Penalty (growing with the failures, capped) and unknown headers are not hashed.
    void RecordFailure(std::string_view client, std::string_view authorization);
    void RecordSuccess(std::string_view client, std::string_view authorization);
    std::chrono::milliseconds Penalty(std::string_view client, std::string_view authorization);
    // Whether this client has failed for this user lately.
    bool Failing(std::string_view client, std::string_view authorization);
    // While a Penalty lasts, one new header of that client and user at a time may be checked:
    // true when this one may (EndTurn gives the turn back).
    bool TakeTurn(std::string_view client, std::string_view authorization);
    void EndTurn(std::string_view client, std::string_view authorization);

    std::uint64_t PasswordChecks() const { return passwordChecks_.load(); }

private:
    std::string Fingerprint(std::string_view header) const;
    std::string OpenSession();
    std::array<unsigned char, 32> SessionSignature(std::string_view signedPart) const;
    static std::string FailureKey(std::string_view client, std::string_view authorization);

    std::string user_, hash_;
    unsigned char key_[32];
    std::mutex verifiedMutex_;
    std::unordered_set<std::string> verified_;              // fingerprints of good headers
    std::unordered_map<std::string, Clock::time_point> refused_;  // bad headers, until when
    std::atomic<std::uint64_t> passwordChecks_{0};

    struct Failures {
        int count = 0;
        Clock::time_point last;
    };
    std::mutex failuresMutex_;
    std::unordered_map<std::string, Failures> failures_;
    std::atomic<bool> anyFailures_{false};   // failures_ is not empty (read without the lock)
    std::unordered_set<std::string> turns_;  // failure keys with a check waiting its turn

    unsigned char sessionMacKey_[32];
    std::string userBase64_;  // the user as cookies carry it
    std::int64_t sessionMaxAgeS_;
    bool sessions_;
    std::atomic<std::uint64_t> sessionsOpened_{0};
    std::uint64_t instance_;  // tells this authenticator's cookies from another's in a thread's cache
};

// The value of one cookie in a Cookie header.
std::string_view CookieValue(std::string_view header, std::string_view name);

// The client of a request: the peer's address, or, when the peer is one of the trusted proxies,
// the nearest address of X-Forwarded-For that is not a trusted proxy.
std::string ClientAddress(std::string_view peer, std::string_view forwardedFor,
                          const std::vector<std::string>& trustedProxies);
