// A writer of classic pcap files holding UDP datagrams over IPv4 and IPv6.
//
// Each datagram is written as a raw IP packet (link type 101: no link-layer
// header) with a UDP header between the endpoints it names: IPv4 between two
// IPv4 endpoints, else IPv6 (an IPv4 end then mapped, ::ffff:127.0.0.1), both checksums
// filled in as a sending host would, so Wireshark and tshark show the
// addresses and ports and dissect the payload as if it had been captured.
// Timestamps are microseconds since the Unix epoch, chosen by the caller.
#ifndef KIVO_NETSIM_PCAP_H
#define KIVO_NETSIM_PCAP_H

#include "Netsim.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace KivoNetsim {

// Largest UDP payload an IPv4 packet can hold.
inline constexpr std::size_t MaximumUdpPayload = 65535 - 20 - 8;

class PcapWriter {
public:
    PcapWriter() = default;
    ~PcapWriter();
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    // Creates (or truncates) the file and writes its header. false with a
    // reason when the file cannot be written.
    bool Open(const std::string& path, std::string* error);
    bool IsOpen() const { return file_ != nullptr; }

    // One datagram of `length` bytes from `from` to `to`. Only the first
    // `captured` bytes of the payload go into the file (the record says how
    // long the datagram was), as with a capture's snapshot length; by default
    // all of it. A payload longer than MaximumUdpPayload is cut to it.
    void Write(std::uint64_t timeMicros, const Endpoint& from, const Endpoint& to, const std::uint8_t* data,
               std::size_t length, std::size_t captured = ~std::size_t(0));

    // Pushes buffered records to the file, so a reader sees them.
    void Flush();
    // Flushes and closes; false when a write failed at any point.
    bool Close();

    std::uint64_t records() const { return records_; }

private:
    void WriteIp6Record(std::uint64_t timeMicros, const Endpoint& from, const Endpoint& to, const std::uint8_t* data,
                        std::size_t length, std::size_t captured);

    std::FILE* file_ = nullptr;
    std::uint16_t nextIdentification_ = 1;
    std::uint64_t records_ = 0;
    bool failed_ = false;
};

// Microseconds of the system's real-time clock since the Unix epoch.
std::uint64_t WallMicros();

} // namespace KivoNetsim

#endif
