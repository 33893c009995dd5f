// The relay's capture file read back byte by byte: one IPv4/UDP record per
// datagram it sent on, between the client's and the server's own addresses,
// stamped from the relay's clock; nothing for what it dropped. No tshark
// needed.
#include "WireSupport.h"

#include "Pcap.h"

#include "support/NetsimSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace KivoWire {
namespace {

using namespace KivoNetsim;


// One test drives a relay inside the process between two UDP sockets, with a clock that moves only
// when the test hands Step a new time. It then stops the capture, reads the file back, and has
// Unpack check each record's headers before comparing the record with a list of expected ones. The
// other test runs the simulator as a program and judges its exit status and error text. The byte
// readers here do no bounds checks, so callers must check the size first.
uint16_t Big16(const std::vector<uint8_t>& bytes, std::size_t at) { return uint16_t(bytes[at] << 8 | bytes[at + 1]); }
uint32_t Big32(const std::vector<uint8_t>& bytes, std::size_t at) {
    return uint32_t(Big16(bytes, at)) << 16 | Big16(bytes, at + 2);
}

// The Internet checksum over the words given; 0 when they include a correct one.
uint16_t Checksum(const std::vector<uint8_t>& words) {
    // Carries gather in the upper 16 bits for the fold below; an odd last byte counts as the high
    // half of a word whose low half is 0.
    uint32_t sum = 0;
    for (std::size_t i = 0; i < words.size(); i += 2)
        sum += uint32_t(words[i]) << 8 | (i + 1 < words.size() ? words[i + 1] : 0);
    // Words that include a correct checksum fold to 0xFFFF, for example 0x2FFFD to 0xFFFD + 2, and
    // the complement of that is 0.
    while (sum >> 16 != 0)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

struct Relayed {
    Endpoint from, to;
    std::string payload;
    uint64_t timeMicros;
};

// Checks one record's IPv4 and UDP headers and returns what it holds.
Relayed Unpack(const PcapRecord& record) {
    const std::vector<uint8_t>& packet = record.bytes;
    Relayed relayed{};
    EXPECT_GE(packet.size(), 28u);
    // EXPECT_GE records a failure but does not return, so this keeps the indexing below inside the
    // packet: 20 bytes of IPv4 header and 8 of UDP.
    if (packet.size() < 28)
        return relayed;
    EXPECT_EQ(packet[0], 0x45);
    EXPECT_EQ(packet[9], 17) << "UDP";
    EXPECT_EQ(Big16(packet, 2), packet.size());
    EXPECT_EQ(record.originalLength, packet.size());
    EXPECT_EQ(Checksum(std::vector<uint8_t>(packet.begin(), packet.begin() + 20)), 0) << "IPv4 header checksum";
    // The UDP checksum also covers a pseudo-header that is not sent as such: both addresses, a
    // zero byte, the protocol and the UDP length.
    std::vector<uint8_t> pseudo(packet.begin() + 12, packet.begin() + 20);
    pseudo.insert(pseudo.end(), {0, 17, packet[24], packet[25]});
    pseudo.insert(pseudo.end(), packet.begin() + 20, packet.end());
    EXPECT_EQ(Checksum(pseudo), 0) << "UDP checksum";
    EXPECT_EQ(Big16(packet, 24), packet.size() - 20);
    relayed.from = Endpoint{Big32(packet, 12), Big16(packet, 20)};
    relayed.to = Endpoint{Big32(packet, 16), Big16(packet, 22)};
    relayed.payload.assign(packet.begin() + 28, packet.end());
    relayed.timeMicros = record.timeMicros;
    return relayed;
}

TEST(WireCaptureTest, RelayCapturesWhatItSendsOnBetweenClientAndServerAndNothingItDrops) {
    UdpSocket client, server;
    Config config;
    config.server = server.endpoint();
    config.toClient.duplicatePercent = 100; // every answer twice
    Relay relay(config);
    std::string error;
    ASSERT_TRUE(relay.Open(&error)) << error;
    // Index 1 is the second datagram towards the server, the one that reads "dropped".
    relay.SetDropFilter([](Direction direction, std::size_t, std::uint64_t index, const std::uint8_t*, std::size_t) {
        return direction == Direction::ToServer && index == 1;
    });
    // Relay time 5000 is tied to this wall time. The relay counts milliseconds and the records
    // microseconds, so a step at 5007 stamps wallAtStart + 7000.
    const uint64_t wallAtStart = 1700000000ull * 1000000 + 250000;
    uint64_t now = 5000;
    std::string path = CapturePath("relay-format");
    ASSERT_TRUE(relay.StartCapture(path, now, wallAtStart, &error)) << error;
    relay.Step(now);

    Endpoint from;
    for (const char* text : {"first", "dropped", "third"}) {
        client.SendTo(relay.ListenEndpoint(), text);
        relay.Step(now += 7);
    }
    std::string first = server.Receive(&from);
    ASSERT_EQ(first, "first");
    // The server answers the address it received from, which leads back through the relay.
    server.SendTo(from, "answer");
    relay.Step(now += 7);
    EXPECT_EQ(server.Receive(&from), "third");
    EXPECT_EQ(client.Receive(&from), "answer");
    EXPECT_EQ(client.Receive(&from), "answer");
    EXPECT_EQ(relay.CapturedDatagrams(), 4u);
    ASSERT_TRUE(relay.StopCapture());

    PcapFile file = ReadPcap(path);
    ASSERT_TRUE(file.valid);
    EXPECT_EQ(file.linkType, 101u) << "raw IPv4";
    ASSERT_EQ(file.records.size(), 4u);
    std::vector<Relayed> records;
    for (const PcapRecord& record : file.records)
        records.push_back(Unpack(record));
    const Endpoint c = client.endpoint(), s = server.endpoint();
    // The steps come 7, 14, 21 and 28 ms after the start. The one at 14 leaves no record, and both
    // copies of the answer go out in the last, so they share a stamp.
    const std::vector<Relayed> expected = {
        {c, s, "first", wallAtStart + 7000},
        {c, s, "third", wallAtStart + 21000},
        {s, c, "answer", wallAtStart + 28000},
        {s, c, "answer", wallAtStart + 28000},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(records[i].payload, expected[i].payload);
        EXPECT_EQ(ToString(records[i].from), ToString(expected[i].from));
        EXPECT_EQ(ToString(records[i].to), ToString(expected[i].to));
        EXPECT_EQ(records[i].timeMicros, expected[i].timeMicros);
    }
}

TEST(WireCaptureTest, NetsimRefusesToStartWhenItCannotWriteTheCapture) {
    ProcessResult result = RunProgram({KIVO_NETSIM_PATH, "--server", "127.0.0.1:9", "--pcap",
                                       CaptureDir() + "/no-such-folder/capture.pcap", "--duration", "1"},
                                      10000);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_NE(result.err.find("cannot write"), std::string::npos) << result.err;
}

} // namespace
} // namespace KivoWire
