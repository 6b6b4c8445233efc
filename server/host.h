#pragma once
// What the console drives: the HTTP server object, created on the configured port and started
// and stopped by the operator's commands.
#include <memory>

class HttpHost {
public:
    virtual ~HttpHost() = default;
    virtual void Start() = 0;  // listen on DefaultPort(); an Error when that fails
    virtual void Stop() = 0;   // stop accepting; requests in process get a few seconds to finish
    virtual bool Active() const = 0;
    virtual int DefaultPort() const = 0;
    virtual bool PlainEnabled() const { return true; }
    virtual int TlsPort() const { return 0; }  // 0: no TLS listener
    // Reads the TLS certificate and key again for new connections (open ones go on); false, with
    // the reason logged, when they do not load (the old pair stays).
    virtual bool ReloadCertificates() { return false; }
};

// The server object of this build (api/), not yet listening.
std::unique_ptr<HttpHost> CreateHttpHost(int port);
