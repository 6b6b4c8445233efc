/*
 * Builds the TLS server context from a certificate file and a key file, and keeps the facts of the
 * certificate being served for other threads to read. ServerContext does the loading and turns
 * OpenSSL's failures into messages that name the file. CheckPair runs the same loading, throws the
 * context away and adds the expiry check. Publish and Published share one value under a mutex.
 */
#include "server/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509err.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "server/error.h"

namespace tls {
namespace {
// Mozilla's "intermediate" configuration for TLS 1.2 (TLS 1.3 keeps OpenSSL's own suites, all
// of which it accepts).
constexpr const char* kCiphers12 =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";

[[noreturn]] void Fail(const std::string& what) { throw Error("ETLSError", what); }

// OpenSSL's last error, as text, and its queue emptied.
std::string OpenSslError() {
    // Takes the oldest entry of the queue; the rest are dropped below, so they cannot show up in a
    // later message.
    unsigned long e = ERR_get_error();
    std::string text = e ? ERR_reason_error_string(e) ? ERR_reason_error_string(e) : "unknown error" : "unknown error";
    ERR_clear_error();
    return text;
}

// The fields are in UTC, hence timegm and not mktime. A time that cannot be converted becomes the
// epoch, which CheckPair then reports as expired.
std::chrono::system_clock::time_point ToTimePoint(const ASN1_TIME* t) {
    std::tm tm{};
    if (!ASN1_TIME_to_tm(t, &tm)) return {};
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string Subject(X509* cert) {
    // A longer subject is cut to fit the buffer.
    char buf[512];
    X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
    return buf;
}

// Guards g_published, which stays empty until the first Publish.
std::mutex g_mutex;
std::optional<CertificateFacts> g_published;
}  // namespace

long CertificateFacts::DaysLeft() const {
    using namespace std::chrono;
    // floor rounds down on both sides of zero: twelve hours left give 0, one hour past the end
    // gives -1. A plain cast would give 0 for both.
    return static_cast<long>(floor<days>(notAfter - system_clock::now()).count());
}

std::shared_ptr<boost::asio::ssl::context> ServerContext(const std::string& certFile, const std::string& keyFile,
                                                         CertificateFacts* facts) {
    if (certFile.empty() || keyFile.empty())
        Fail("HTTPS_PORT needs TLS_CERT_FILE and TLS_KEY_FILE (NFCE_TLS_CERT_FILE, NFCE_TLS_KEY_FILE)");
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    SSL_CTX* native = ctx->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_cipher_list(native, kCiphers12);
    // The DHE suites in the list need Diffie-Hellman parameters; this lets OpenSSL choose them, so
    // no parameter file is needed.
    SSL_CTX_set_dh_auto(native, 1);
    // Empties errors left by earlier calls on this thread, so that the message below tells about
    // this file.
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(native, certFile.c_str()) != 1)
        Fail(fmt::format("cannot read the certificate {}: {}", certFile, OpenSslError()));
    // A key under a passphrase would make OpenSSL ask for it on the terminal: it is refused instead.
    SSL_CTX_set_default_passwd_cb(native, [](char*, int, int, void*) { return 0; });
    // The certificate is loaded first because OpenSSL compares the key with it here; a key of
    // another certificate therefore fails already at this call, with its own reason code.
    if (SSL_CTX_use_PrivateKey_file(native, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
            ERR_clear_error();
            Fail(fmt::format("the key {} does not belong to the certificate {}", keyFile, certFile));
        }
        // Fetched first, as the reason is needed if the file turns out not to be encrypted. The
        // file is then read as plain text, because PEM marks a key under a passphrase with the
        // word ENCRYPTED.
        const std::string why = OpenSslError();
        std::ifstream in(keyFile);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find("ENCRYPTED") != std::string::npos)
            Fail(fmt::format("the key {} is under a passphrase; write it without one (openssl pkey -in KEY -out {})",
                             keyFile, keyFile));
        Fail(fmt::format("cannot read the key {}: {}", keyFile, why));
    }
    if (SSL_CTX_check_private_key(native) != 1)
        Fail(fmt::format("the key {} does not belong to the certificate {}", keyFile, certFile));
    if (facts) {
        // A borrowed pointer: the context owns the certificate, so it is not freed here.
        X509* cert = SSL_CTX_get0_certificate(native);
        facts->subject = Subject(cert);
        facts->notAfter = ToTimePoint(X509_get0_notAfter(cert));
    }
    return ctx;
}

// The warning is written only when fewer than 30 days are left and is otherwise left as it was, so
// the caller should pass it in empty.
std::string CheckPair(const std::string& certFile, const std::string& keyFile, std::string& warning) {
    CertificateFacts facts;
    try {
        ServerContext(certFile, keyFile, &facts);
    } catch (const Error& e) {
        return e.what();
    }
    const long days = facts.DaysLeft();
    // Compares the times themselves and not the days: a certificate with five hours left has 0
    // days, is still valid and gets the warning.
    if (facts.notAfter <= std::chrono::system_clock::now())
        return fmt::format("the certificate {} ({}) has expired", certFile, facts.subject);
    if (days < 30) warning = fmt::format("the certificate {} ({}) expires in {} days", certFile, facts.subject, days);
    return {};
}

void Publish(const CertificateFacts& facts) {
    std::lock_guard lock(g_mutex);
    g_published = facts;
}

bool Published(CertificateFacts& facts) {
    std::lock_guard lock(g_mutex);
    // Before the first Publish the caller's facts stay untouched.
    if (!g_published) return false;
    facts = *g_published;
    return true;
}

}  // namespace tls
