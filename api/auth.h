#pragma once
// Basic authentication and the web sessions that spare a device its header on later requests.
#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

// The user code of NFC-e transmission requests; every authentication attempt sets it to 123.
extern std::atomic<int> CodigoUsuarioAutenticado;

inline constexpr const char* kSessionCookie = "dtsessionid";

class Authenticator {
public:
    Authenticator(std::string user, std::string passwordHash, std::size_t maxSessions = 10000);

    // The user and password of a Basic header (its first five characters dropped, the rest
    // trimmed and Base64-decoded, exactly two parts at ':'), or false.
    static bool ParseBasic(std::string_view header, std::string& user, std::string& password);

    // True when the request may run: a live session named by its cookie, or a Basic header with
    // the configured credentials. `newSession` gets the id of a session opened by this request.
    bool Authenticate(std::string_view authorization, std::string_view cookies, std::string& newSession);
    std::size_t LiveSessions();

private:
    bool CheckCredentials(std::string_view header);
    std::string Fingerprint(std::string_view header) const;
    bool SessionAlive(std::string_view id);
    std::string OpenSession();

    std::string user_, hash_;
    unsigned char key_[32];
    std::mutex verifiedMutex_;
    std::unordered_set<std::string> verified_;  // fingerprints of headers already checked
    std::mutex hashMutex_;                      // one password hash at a time (memory-hard)

    std::mutex sessionsMutex_;
    std::size_t maxSessions_;
    std::list<std::string> lru_;  // most recent first
    std::unordered_map<std::string, std::list<std::string>::iterator> sessions_;
};

// The value of one cookie in a Cookie header.
std::string_view CookieValue(std::string_view header, std::string_view name);
