// A UDP datagram with a source port an ordinary socket cannot send from
// (port 0), written through a raw socket on loopback. Raw sockets need
// CAP_NET_RAW; without it the sender says so and the caller skips.
#ifndef KIVO_TEST_FORGED_SOURCE_H
#define KIVO_TEST_FORGED_SOURCE_H

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace KivoTest {

class ForgedSourceSender {
public:
    ForgedSourceSender() : fd_(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP)) {}
    ~ForgedSourceSender() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ForgedSourceSender(const ForgedSourceSender&) = delete;
    ForgedSourceSender& operator=(const ForgedSourceSender&) = delete;

    bool available() const { return fd_ >= 0; }

    // The payload from 127.0.0.1:sourcePort to 127.0.0.1:port (host order);
    // the kernel writes the IP header, a zero checksum means none.
    bool Send(uint16_t sourcePort, uint16_t port, const std::vector<uint8_t>& payload) const {
        std::vector<uint8_t> datagram(8 + payload.size());
        uint16_t fields[4] = {htons(sourcePort), htons(port), htons(uint16_t(datagram.size())), 0};
        std::memcpy(datagram.data(), fields, sizeof fields);
        if (!payload.empty())
            std::memcpy(datagram.data() + 8, payload.data(), payload.size());
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               ssize_t(datagram.size());
    }

private:
    int fd_;
};

} // namespace KivoTest

#endif
