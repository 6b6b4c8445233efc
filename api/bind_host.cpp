// A listener that only binds its port: the request handling comes with the HTTP layer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/error.h"
#include "server/host.h"

namespace {
class BindHost : public HttpHost {
public:
    explicit BindHost(int port) : port_(port) {}
    ~BindHost() override { Stop(); }
    void Start() override {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 200) != 0) {
            // Saved first, because close may overwrite errno before the message is built.
            int e = errno;
            ::close(fd);
            throw Error("ESocketError", std::string("Could not bind socket: ") + std::strerror(e));
        }
        // Stored only once the socket listens, so Active stays false after a failed Start and Stop
        // has nothing to close.
        fd_ = fd;
    }
    // May be called repeatedly: the reset to -1 keeps a second call, or the destructor's, from
    // closing a descriptor number that has since been reused.
    void Stop() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool Active() const override { return fd_ >= 0; }
    int DefaultPort() const override { return port_; }

private:
    int port_;
    int fd_ = -1;
};
}  // namespace

std::unique_ptr<HttpHost> CreateHttpHost(int port) { return std::make_unique<BindHost>(port); }
