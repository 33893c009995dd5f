// The dissector on captures written by hand: malformed Kivo datagrams on the
// Kivo port, which must each get the expert item that names the fault and
// never a Lua error, and foreign UDP traffic on every port, none of which the
// heuristic may claim.
#include "WireSupport.h"

#include "Pcap.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace KivoWire {
namespace {

using namespace Kivo;
using KivoNetsim::Endpoint;
using KivoNetsim::Loopback1;
using KivoNetsim::PcapWriter;
using KivoTest::DatagramBuilder;
using KivoTest::FragmentFields;

using Bytes = std::vector<uint8>;

// Both tests build datagrams in memory, write them to a capture file with PcapWriter, close it,
// and then run tshark on it and read its text output. The malformed cases go to the port of
// KivoServer and are matched to tshark's frames by position, so the order of the table is the
// order of the capture. The foreign traffic goes to other ports, where only the heuristic could
// take a frame for Kivo.
const Endpoint Client{Loopback1, 40000};
const Endpoint KivoServer{Loopback1, 1234};

// A header from peer slot 0's side of a connection; commands are added to it.
DatagramBuilder Header() { return DatagramBuilder(0, 1000, 0x11223344); }

// DatagramBuilder writes the header's flags byte as 0 and has no call to change it, so it is
// patched here in the finished bytes.
Bytes WithHeaderFlags(Bytes bytes, uint8 flags) {
    bytes[2] = flags;
    return bytes;
}

// The builder comes by value and keeps the commands it already holds, so the ping goes after them
// and raises the command count by one.
Bytes Ping(DatagramBuilder builder) { return builder.Begin(ProtocolCommand::Ping, 0xFF, 1, 2).End().bytes(); }

// The data length is given apart from the fields, so that the two can contradict each other. End
// counts the data into the command's length, which keeps the command itself well formed.
Bytes Fragment(const FragmentFields& fields, std::size_t dataLength) {
    DatagramBuilder builder(0, 1000, 0x11223344);
    KivoTest::BeginFragment(builder, 0, fields);
    builder.PutBytes(std::string(dataLength, 'x').data(), dataLength);
    return builder.End().bytes();
}

// The command count and lengths inside the bytes stay as they were, so they now claim more than is
// there. A ping is 24 bytes, 12 of header and 12 of command; cut to 17 it keeps 5 bytes of the
// command.
Bytes Cut(Bytes bytes, std::size_t length) {
    bytes.resize(length);
    return bytes;
}

struct MalformedCase {
    const char* name;
    Bytes bytes;
    const char* expert; // the expert item's filter name
    const char* commands; // kivo.command values tshark shows, in order
    // How many bytes of the datagram the capture keeps; the largest size_t stands for all of them.
    std::size_t captured = ~std::size_t(0);
};

TEST(WireDissectorTest, MalformedDatagramsGetTheirExpertInfoAndNeverALuaError) {
    KIVO_REQUIRE_TSHARK();
    // 224 bytes: 12 of datagram header, 12 of command header and 200 of payload. One case cuts the
    // datagram itself to 100 bytes, another sends it whole but captures only 40, and the two must
    // get different expert items.
    Bytes reliable = Header()
                         .Begin(ProtocolCommand::SendReliable, 0, 1, 1)
                         .PutBytes(std::string(200, 'r').data(), 200)
                         .End()
                         .bytes();
    FragmentFields fragment; // 3 fragments of a 1300-byte packet
    // Each variant changes one field of the valid set. Numbers run from 0, so 3 is the first one
    // too high for a count of 3.
    FragmentFields numberPastCount = fragment;
    numberPastCount.fragmentNumber = 3;
    // With the 200 bytes of data this case adds, the fragment would end at 1400 in a packet of
    // 1300.
    FragmentFields pastTotal = fragment;
    pastTotal.fragmentOffset = 1200;
    FragmentFields noFragments = fragment;
    noFragments.fragmentCount = 0;
    KivoTest::ConnectFields noChannels;
    noChannels.channelCount = 0;
    // A named builder, because PutConnectCommand takes a reference that a temporary cannot bind
    // to.
    DatagramBuilder connect(0xFFFF, 1000, 0x11223344);

    const std::vector<MalformedCase> cases = {
        {"shorter than the header", Bytes{0, 0, 0, 1, 0, 0, 0, 5}, "kivo.expert.short_datagram", ""},
        {"header flags set", WithHeaderFlags(Ping(Header()), 0x01),
         "kivo.expert.header_flags", "5"},
        // The high bit marks a secure datagram, told by its exact length.
        {"secure hello of the wrong length", WithHeaderFlags(Ping(Header()), 0x81),
         "kivo.expert.secure_malformed", ""},
        {"command shorter than its header",
         Header().Begin(ProtocolCommand::Ping, 0xFF, 1, 2).EndWithLength(8).bytes(),
         "kivo.expert.short_command", "5"},
        {"length runs past the datagram",
         Header().Begin(ProtocolCommand::Ping, 0xFF, 1, 2).EndWithLength(100).bytes(),
         "kivo.expert.length_past_end", "5"},
        {"header cut off", Cut(Ping(Header()), 17), "kivo.expert.truncated_header", ""},
        {"payload cut off", Cut(reliable, 100), "kivo.expert.length_past_end", "6"},
        {"unknown code, then a ping",
         Ping(Header().Begin(ProtocolCommand(11), 0xFF, 1, 1).Put32(7).End()),
         "kivo.expert.unknown_command", "11,5"},
        {"count above the commands present",
         Header().Begin(ProtocolCommand::Ping, 0xFF, 1, 2).End().CommandCount(3).bytes(),
         "kivo.expert.count_mismatch", "5"},
        {"count below the commands present",
         Header()
             .Begin(ProtocolCommand::Ping, 0xFF, 1, 2)
             .End()
             .Begin(ProtocolCommand::Ping, 0xFF, 1, 3)
             .End()
             .CommandCount(1)
             .bytes(),
         "kivo.expert.count_mismatch", "5"},
        {"acknowledge too short for its kind",
         Header().Begin(ProtocolCommand::Acknowledge, 0xFF, 0, 0).Put32(1).End().bytes(),
         "kivo.expert.short_body", "1"},
        {"fragment number not below the count", Fragment(numberPastCount, 100), "kivo.expert.bad_fragment", "8"},
        {"fragment running past the packet", Fragment(pastTotal, 200), "kivo.expert.bad_fragment", "8"},
        {"fragment count 0", Fragment(noFragments, 100), "kivo.expert.bad_fragment", "8"},
        {"data on the connection channel",
         Header().Begin(ProtocolCommand::SendReliable, 0xFF, 1, 1).Put8(1).End().bytes(),
         "kivo.expert.bad_channel", "6"},
        {"connect without the acknowledge flag",
         [&] {
             DatagramBuilder builder(0xFFFF, 1000, 0x11223344);
             Bytes bytes = KivoTest::PutConnectCommand(builder, ProtocolCommand::Connect, 1, {}).bytes();
             // The command starts after the 12-byte datagram header and its third byte holds the
             // flags, so this clears the acknowledge flag that PutConnectCommand sets.
             bytes[12 + 2] = 0;
             return bytes;
         }(),
         "kivo.expert.bad_flags", "2"},
        {"connect asking for no channels",
         KivoTest::PutConnectCommand(connect, ProtocolCommand::Connect, 1, noChannels).bytes(),
         "kivo.expert.bad_channel_count", "2"},
        {"captured in part", reliable, "kivo.expert.capture_truncated", "6", 40},
    };

    std::string capture = CapturePath("malformed");
    PcapWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Open(capture, &error)) << error;
    uint64_t time = KivoNetsim::WallMicros();
    for (const MalformedCase& c : cases)
        writer.Write(time += 1000, Client, KivoServer, c.bytes.data(), c.bytes.size(), c.captured);
    // The file has to be closed before tshark reads it.
    ASSERT_TRUE(writer.Close());

    auto rows = Fields(capture, "", {"frame.number", "frame.protocols", "kivo.command", "_ws.lua.error",
                                     "_ws.expert.message"});
    // The loops below index rows by case, so a missing or extra frame must end the test here.
    ASSERT_EQ(rows.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_NE(rows[i][1].find("kivo"), std::string::npos) << "not decoded as Kivo: " << rows[i][1];
        // A frame with several commands gives their codes joined by commas, as in "11,5" for the
        // unknown code and the ping after it.
        EXPECT_EQ(rows[i][2], cases[i].commands);
        EXPECT_EQ(rows[i][3], "") << "Lua error";
        // This only shows that some expert message exists; which one is checked against the full
        // tree further down.
        EXPECT_NE(rows[i][4], "") << "no expert info";
    }
    // Each frame's expert items by their filter names, from the full tree.
    ProcessResult pdml = Tshark(capture, {"-T", "pdml"});
    ASSERT_EQ(pdml.err, "");
    std::vector<std::string> trees;
    // Each tree runs from one packet tag to the next, and the last one takes the rest of the
    // output. Without any tag the list stays empty and the size check below fails.
    for (std::size_t at = pdml.out.find("<packet>"); at != std::string::npos;) {
        std::size_t next = pdml.out.find("<packet>", at + 1);
        trees.push_back(pdml.out.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    ASSERT_EQ(trees.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The closing quote is part of the search, so kivo.expert.bad_channel_count cannot pass
        // for kivo.expert.bad_channel.
        EXPECT_NE(trees[i].find(std::string("name=\"") + cases[i].expert + "\""), std::string::npos)
            << cases[i].name << ": no " << cases[i].expert << " (" << rows[i][4] << ")";
        EXPECT_EQ(trees[i].find("_ws.lua.error"), std::string::npos) << cases[i].name;
    }
}

// DNS queries and answers, QUIC-shaped long headers and random bytes, on DNS's
// own port and on ports nothing else claims, with the heuristics tried before
// the port's own dissector.
TEST(WireDissectorTest, HeuristicClaimsNoForeignUdpTraffic) {
    KIVO_REQUIRE_TSHARK();
    // The fixed seed gives the same datagrams on each run, so a frame wrongly claimed can be
    // reproduced. Adding or moving a draw changes everything drawn after it.
    std::mt19937_64 random(20240917);
    auto randomBytes = [&](std::size_t length) {
        Bytes bytes(length);
        for (uint8& byte : bytes)
            byte = uint8(random());
        return bytes;
    };
    std::vector<Bytes> datagrams;
    // "example.org A?", with and without recursion, and an answer.
    const Bytes question = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'o', 'r', 'g', 0, 0, 1, 0, 1};
    for (uint16 flags : {0x0100, 0x0000, 0x8180}) {
        Bytes dns = {0x12, 0x34, uint8(flags >> 8), uint8(flags), 0, 1, 0, flags == 0x8180 ? uint8(1) : uint8(0),
                     0, 0, 0, 0};
        dns.insert(dns.end(), question.begin(), question.end());
        if (flags == 0x8180) {
            // The answer's name is a pointer to offset 12, where the question starts right after
            // the DNS header.
            const Bytes answer = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0x0E, 0x10, 0, 4, 93, 184, 216, 34};
            dns.insert(dns.end(), answer.begin(), answer.end());
        }
        datagrams.push_back(dns);
    }
    // QUIC long headers: version 1 leaves bytes 2 and 3 at 0.
    for (int i = 0; i < 20; ++i) {
        Bytes quic = randomBytes(1200);
        // Sets the top two bits, clears the next two and leaves the low four random.
        quic[0] = uint8(0xC0 | (quic[0] & 0x0F));
        // Read as a Kivo header, these bytes give flags 0 and a command count of 0.
        quic[1] = quic[2] = quic[3] = 0;
        quic[4] = 1;
        datagrams.push_back(quic);
    }
    for (int i = 0; i < 2000; ++i)
        datagrams.push_back(randomBytes(std::size_t(random() % 1500)));
    // Near misses: a header as a sender writes it, then random commands.
    for (int i = 0; i < 1000; ++i) {
        // 24 to 123 bytes, so there is always room for the datagram header and one command header,
        // and the length alone cannot rule the datagram out.
        Bytes near = randomBytes(24 + std::size_t(random() % 100));
        near[2] = 0;
        near[3] = uint8(1 + random() % 3);
        datagrams.push_back(near);
    }

    std::string capture = CapturePath("foreign");
    PcapWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Open(capture, &error)) << error;
    uint64_t time = KivoNetsim::WallMicros();
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        // The first three datagrams are the DNS ones. The others get ports from 20000 to 59999,
        // which leaves out both 53 and the Kivo port.
        uint16 port = i < 3 ? 53 : uint16(20000 + random() % 40000);
        writer.Write(time += 100, Client, Endpoint{Loopback1, port}, datagrams[i].data(), datagrams[i].size());
    }
    ASSERT_TRUE(writer.Close());

    ProcessResult all = Tshark(capture, {"-o", "udp.try_heuristic_first:TRUE", "-T", "fields", "-e", "frame.number"});
    ASSERT_EQ(all.err, "");
    // The extra piece is the empty one after the last newline. This count also gives the empty
    // result below its meaning: the frames were read and none was claimed.
    EXPECT_EQ(Split(all.out, '\n').size(), datagrams.size() + 1) << "every datagram read";
    ProcessResult claimed =
        Tshark(capture, {"-o", "udp.try_heuristic_first:TRUE", "-Y", "kivo", "-T", "fields", "-e", "frame.number"});
    EXPECT_EQ(claimed.err, "");
    EXPECT_EQ(claimed.out, "") << "frames taken for Kivo";
    auto dns = Fields(capture, "dns", {"frame.number"});
    EXPECT_EQ(dns.size(), 3u) << "the DNS datagrams are still DNS";
}

} // namespace
} // namespace KivoWire
