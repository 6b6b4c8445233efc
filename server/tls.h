#pragma once
// The TLS listener's certificate: the server context built from a PEM certificate (with its
// chain) and its key, checked before use, and the facts the operator needs about it.
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace tls {

struct CertificateFacts {
    std::string subject;  // "CN=posto.local"
    std::chrono::system_clock::time_point notAfter;
    long DaysLeft() const;  // negative once expired
};

// The server context for TLS 1.2 and 1.3 with the "intermediate" cipher list, loaded from the two
// files. Throws Error("ETLSError") with a message naming the file and what is wrong (unreadable,
// not PEM, key and certificate that do not belong together).
std::shared_ptr<boost::asio::ssl::context> ServerContext(const std::string& certFile, const std::string& keyFile,
                                                         CertificateFacts* facts = nullptr);

// The check of --check: the pair loads and belongs together, and the certificate is valid now.
// Returns an empty text when all is well, the problem otherwise; `warning` gets a note when the
// certificate expires within 30 days.
std::string CheckPair(const std::string& certFile, const std::string& keyFile, std::string& warning);

// What the listener serves now (the status page).
void Publish(const CertificateFacts& facts);
bool Published(CertificateFacts& facts);

}  // namespace tls
