// A plain non-blocking UDP socket on loopback that stands in for a client or
// a server beside the impairment relay, speaking in the relay's endpoints.
#ifndef KIVO_TEST_NETSIM_SOCKET_H
#define KIVO_TEST_NETSIM_SOCKET_H

#include "Netsim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace KivoNetsim {

class UdpSocket {
public:
    explicit UdpSocket(std::uint32_t ip = Loopback1) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int size = 4 * 1024 * 1024; // bursts of hundreds of datagrams must not overflow it
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(ip);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    }
    ~UdpSocket() { ::close(fd_); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    Endpoint endpoint() const {
        sockaddr_in sin{};
        socklen_t length = sizeof sin;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &length);
        return Endpoint{ntohl(sin.sin_addr.s_addr), ntohs(sin.sin_port)};
    }
    void SendTo(const Endpoint& to, const std::string& bytes) const {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(to.ip);
        sin.sin_port = htons(to.port);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    }
    // The next datagram and its sender, or "" when none is waiting.
    std::string Receive(Endpoint* from) const {
        char buffer[65536];
        sockaddr_in sin{};
        socklen_t length = sizeof sin;
        ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sin), &length);
        if (got < 0)
            return "";
        *from = Endpoint{ntohl(sin.sin_addr.s_addr), ntohs(sin.sin_port)};
        return std::string(buffer, std::size_t(got));
    }
    // Every datagram waiting now, with its sender.
    std::vector<std::pair<std::string, Endpoint>> ReceiveAll() const {
        std::vector<std::pair<std::string, Endpoint>> all;
        for (int i = 0; i < 100000; ++i) {
            Endpoint from{};
            std::string bytes = Receive(&from);
            if (bytes.empty())
                break;
            all.push_back({std::move(bytes), from});
        }
        return all;
    }

private:
    int fd_ = -1;
};

} // namespace KivoNetsim

#endif
