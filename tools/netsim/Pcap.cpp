// Classic pcap: a 24-byte file header, then per record a 16-byte header and
// the packet bytes. Fields are written little-endian with the matching magic
// number, so the file reads the same on every machine.
#include "Pcap.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace KivoNetsim {

namespace {

constexpr std::uint32_t PcapMagicMicroseconds = 0xA1B2C3D4;
constexpr std::uint32_t LinkTypeRaw = 101; // the record starts with the IP header
constexpr std::uint32_t SnapshotLength = 65535;
constexpr std::size_t IpHeaderSize = 20;
constexpr std::size_t Ip6HeaderSize = 40;
constexpr std::size_t UdpHeaderSize = 8;
constexpr std::uint8_t ProtocolUdp = 17;

void Little32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = std::uint8_t(value >> (8 * i));
}

void Little16(std::uint8_t* at, std::uint16_t value) {
    at[0] = std::uint8_t(value);
    at[1] = std::uint8_t(value >> 8);
}

void Big16(std::uint8_t* at, std::uint16_t value) {
    at[0] = std::uint8_t(value >> 8);
    at[1] = std::uint8_t(value);
}

void Big32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = std::uint8_t(value >> (24 - 8 * i));
}

// The Internet checksum's running sum of big-endian 16-bit words.
std::uint32_t SumWords(const std::uint8_t* data, std::size_t length, std::uint32_t sum) {
    for (std::size_t i = 0; i + 1 < length; i += 2)
        sum += std::uint32_t(data[i]) << 8 | data[i + 1];
    if (length % 2 != 0)
        sum += std::uint32_t(data[length - 1]) << 8;
    return sum;
}

std::uint16_t FoldChecksum(std::uint32_t sum) {
    while (sum >> 16 != 0)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return std::uint16_t(~sum);
}

// An endpoint's address in IPv6 form: ::1, or an IPv4 one mapped.
void WriteIp6(std::uint8_t* at, const Endpoint& endpoint) {
    std::memset(at, 0, 16);
    if (endpoint.ipv6) {
        at[15] = 1;
        return;
    }
    at[10] = at[11] = 0xFF;
    Big32(at + 12, endpoint.ip);
}

} // namespace

std::uint64_t WallMicros() {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count());
}

PcapWriter::~PcapWriter() { Close(); }

bool PcapWriter::Open(const std::string& path, std::string* error) {
    Close();
    failed_ = false;
    records_ = 0;
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
        if (error != nullptr)
            *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    std::uint8_t header[24] = {};
    Little32(header, PcapMagicMicroseconds);
    Little16(header + 4, 2); // format version 2.4
    Little16(header + 6, 4);
    // Time zone offset and timestamp accuracy stay 0, as every writer leaves them.
    Little32(header + 16, SnapshotLength);
    Little32(header + 20, LinkTypeRaw);
    if (std::fwrite(header, sizeof header, 1, file_) != 1) {
        if (error != nullptr)
            *error = "cannot write " + path + ": " + std::strerror(errno);
        std::fclose(file_);
        file_ = nullptr;
        return false;
    }
    return true;
}

void PcapWriter::Write(std::uint64_t timeMicros, const Endpoint& from, const Endpoint& to, const std::uint8_t* data,
                       std::size_t length, std::size_t captured) {
    if (file_ == nullptr)
        return;
    if (length > MaximumUdpPayload)
        length = MaximumUdpPayload;
    if (captured > length)
        captured = length;
    if (from.ipv6 || to.ipv6) {
        WriteIp6Record(timeMicros, from, to, data, length, captured);
        return;
    }

    std::uint8_t headers[16 + IpHeaderSize + UdpHeaderSize] = {};
    std::uint8_t* record = headers;
    std::uint8_t* ip = headers + 16;
    std::uint8_t* udp = ip + IpHeaderSize;
    const std::size_t packetLength = IpHeaderSize + UdpHeaderSize + length;

    Little32(record, std::uint32_t(timeMicros / 1000000));
    Little32(record + 4, std::uint32_t(timeMicros % 1000000));
    Little32(record + 8, std::uint32_t(IpHeaderSize + UdpHeaderSize + captured));
    Little32(record + 12, std::uint32_t(packetLength));

    ip[0] = 0x45; // version 4, five-word header
    Big16(ip + 2, std::uint16_t(packetLength));
    Big16(ip + 4, nextIdentification_++);
    ip[6] = 0x40; // don't fragment, as a UDP socket sends on Linux
    ip[8] = 64;   // time to live
    ip[9] = ProtocolUdp;
    Big32(ip + 12, from.ip);
    Big32(ip + 16, to.ip);
    Big16(ip + 10, FoldChecksum(SumWords(ip, IpHeaderSize, 0)));

    Big16(udp, from.port);
    Big16(udp + 2, to.port);
    Big16(udp + 4, std::uint16_t(UdpHeaderSize + length));
    // Over the pseudo-header (addresses, protocol, length), the header and the data.
    std::uint32_t sum = SumWords(ip + 12, 8, 0) + ProtocolUdp + std::uint32_t(UdpHeaderSize + length);
    sum = SumWords(udp, UdpHeaderSize, sum);
    sum = SumWords(data, length, sum);
    std::uint16_t checksum = FoldChecksum(sum);
    Big16(udp + 6, checksum == 0 ? 0xFFFF : checksum); // 0 would mean "no checksum"

    if (std::fwrite(headers, sizeof headers, 1, file_) != 1 ||
        (captured > 0 && std::fwrite(data, captured, 1, file_) != 1))
        failed_ = true;
    ++records_;
}

void PcapWriter::WriteIp6Record(std::uint64_t timeMicros, const Endpoint& from, const Endpoint& to,
                                const std::uint8_t* data, std::size_t length, std::size_t captured) {
    std::uint8_t headers[16 + Ip6HeaderSize + UdpHeaderSize] = {};
    std::uint8_t* record = headers;
    std::uint8_t* ip = headers + 16;
    std::uint8_t* udp = ip + Ip6HeaderSize;
    const std::size_t udpLength = UdpHeaderSize + length;

    Little32(record, std::uint32_t(timeMicros / 1000000));
    Little32(record + 4, std::uint32_t(timeMicros % 1000000));
    Little32(record + 8, std::uint32_t(Ip6HeaderSize + UdpHeaderSize + captured));
    Little32(record + 12, std::uint32_t(Ip6HeaderSize + udpLength));

    ip[0] = 0x60; // version 6
    Big16(ip + 4, std::uint16_t(udpLength));
    ip[6] = ProtocolUdp;
    ip[7] = 64; // hop limit
    WriteIp6(ip + 8, from);
    WriteIp6(ip + 24, to);

    Big16(udp, from.port);
    Big16(udp + 2, to.port);
    Big16(udp + 4, std::uint16_t(udpLength));
    // Over the pseudo-header (addresses, length, next header), the header and the data.
    std::uint32_t sum = SumWords(ip + 8, 32, 0) + std::uint32_t(udpLength) + ProtocolUdp;
    sum = SumWords(udp, UdpHeaderSize, sum);
    sum = SumWords(data, length, sum);
    std::uint16_t checksum = FoldChecksum(sum);
    Big16(udp + 6, checksum == 0 ? 0xFFFF : checksum); // 0 is not allowed over IPv6

    if (std::fwrite(headers, sizeof headers, 1, file_) != 1 ||
        (captured > 0 && std::fwrite(data, captured, 1, file_) != 1))
        failed_ = true;
    ++records_;
}

void PcapWriter::Flush() {
    if (file_ != nullptr && std::fflush(file_) != 0)
        failed_ = true;
}

bool PcapWriter::Close() {
    if (file_ == nullptr)
        return !failed_;
    if (std::fclose(file_) != 0)
        failed_ = true;
    file_ = nullptr;
    return !failed_;
}

} // namespace KivoNetsim
