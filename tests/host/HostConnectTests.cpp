// Starting connections and broadcasting: slot choice, channel clamping, the
// queued Connect byte for byte, window sizes, and broadcast reference counts.
#include "peer/PeerFixtures.h"

#include <cstring>

namespace KivoTest {
namespace {

using HostConnect = NetworkTest;
using HostBroadcast = NetworkTest;

// Null stands for both an empty queue and one holding several commands, so a caller's single null
// check also proves that exactly one command was queued.
const OutgoingCommand* OnlyCommand(List* list) {
    std::vector<OutgoingCommand*> all = Outgoing(list);
    return all.size() == 1 ? all[0] : nullptr;
}

TEST_F(HostConnect, ChannelCountIsClamped) {
    struct Case {
        uint32 requested;
        uint32 granted;
    };
    // Zero is raised to one channel and anything above 255 is cut to 255. The values 256 and 300
    // also catch a count narrowed to 8 bits before the clamp, which would give 0 and 44. The
    // largest uint32 catches one treated as signed, where it would look like -1.
    const Case cases[] = {{0, 1}, {1, 1}, {2, 2}, {255, 255}, {256, 255}, {300, 255}, {0xFFFFFFFFu, 255}};
    // One slot for each case: a started connection keeps its slot and nothing here resets it, so a
    // smaller table would make a later ConnectHost return null.
    HostPtr host = MakeHost(std::size(cases));
    Address target = Loopback(9);
    for (const Case& c : cases) {
        SCOPED_TRACE("requested " + std::to_string(c.requested));
        Peer* peer = ConnectHost(host.get(), &target, c.requested);
        ASSERT_NE(peer, nullptr);
        EXPECT_EQ(peer->state, PeerState::Connecting);
        // Fatal on a mismatch, because the loop below uses channelCount as its bound when it
        // indexes the channel array.
        ASSERT_EQ(peer->channelCount, c.granted);
        ASSERT_NE(peer->channels, nullptr);
        for (uint32 i = 0; i < peer->channelCount; ++i) {
            Channel* channel = &peer->channels[i];
            // These counters are still 0 although a Connect is already queued: that command takes
            // its number from the peer's own counter, not from a channel's.
            EXPECT_EQ(channel->outgoingReliableSequenceNumber, 0u);
            EXPECT_EQ(channel->outgoingUnreliableSequenceNumber, 0u);
            EXPECT_EQ(channel->incomingReliableSequenceNumber, 0u);
            EXPECT_EQ(channel->incomingUnreliableSequenceNumber, 0u);
            EXPECT_TRUE(ListEmpty(&channel->incomingReliableCommands));
            EXPECT_TRUE(ListEmpty(&channel->incomingUnreliableCommands));
        }
        const OutgoingCommand* connect = OnlyCommand(&peer->outgoingReliableCommands);
        ASSERT_NE(connect, nullptr);
        // The remote side must be told the clamped count, not the requested one. The field is
        // already in wire order in the queue, hence the conversion back.
        EXPECT_EQ(NetToHost32(connect->command.connect.channelCount), c.granted);
    }
}

TEST_F(HostConnect, TakesTheFirstFreeSlot) {
    HostPtr host = MakeHost(32);
    Address target = Loopback(9);
    ASSERT_EQ(ConnectHost(host.get(), &target, 1), &host->peers[0]);
    // Slot 0 is now Connecting and slot 1 Connected. Both count as taken, so the next connection
    // has to land in slot 2.
    MakeConnected(&host->peers[1], 1);

    Peer* peer = ConnectHost(host.get(), &target, 1);
    ASSERT_EQ(peer, &host->peers[2]);
    const OutgoingCommand* connect = OnlyCommand(&peer->outgoingReliableCommands);
    ASSERT_NE(connect, nullptr);
    // The two ids run in opposite directions. The Connect announces this side's slot, 2, so that
    // the remote can address its datagrams to it, while the peer's own outgoingPeerId stays unset
    // until the remote answers.
    EXPECT_EQ(NetToHost16(connect->command.connect.outgoingPeerId), 2);
    EXPECT_EQ(peer->outgoingPeerId, NoPeerId) << "the remote side supplies it";

    // A slot freed again is the first free one.
    ResetPeer(&host->peers[0]);
    // Slots 3 to 31 are free as well, so getting slot 0 shows that the search starts at the
    // beginning of the table and not after the slot handed out last.
    EXPECT_EQ(ConnectHost(host.get(), &target, 1), &host->peers[0]);
}

TEST_F(HostConnect, FullHostRefusesAndChangesNothing) {
    HostPtr host = MakeHost(3);
    Address target = Loopback(9);
    ASSERT_NE(ConnectHost(host.get(), &target, 1), nullptr);
    MakeConnected(&host->peers[1], 1);
    // Each of the three slots is occupied in a different way. The Zombie state is written
    // directly, so this slot has never been given channels, which the check on its channel pointer
    // below relies on.
    host->peers[2].state = PeerState::Zombie;

    EXPECT_EQ(ConnectHost(host.get(), &target, 4), nullptr);
    EXPECT_EQ(host->peers[0].state, PeerState::Connecting);
    EXPECT_EQ(host->peers[1].state, PeerState::Connected);
    EXPECT_EQ(host->peers[2].state, PeerState::Zombie);
    // A refused request for four channels must not have allocated them in a slot it could not
    // take.
    EXPECT_EQ(host->peers[2].channels, nullptr);
    // Still only the Connect from the first call; the refused one must not queue a second on a
    // slot that already goes to the same address.
    EXPECT_EQ(CountList(&host->peers[0].outgoingReliableCommands), 1u);
}

// Same address twice: two independent connections with their own challenges.
TEST_F(HostConnect, EachConnectionDrawsItsOwnChallenge) {
    HostPtr host = MakeHost(2);
    Address target = Loopback(9);
    Peer* first = ConnectHost(host.get(), &target, 1);
    Peer* second = ConnectHost(host.get(), &target, 1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // A matching address does not lead back to the existing connection; the second call takes a
    // slot of its own.
    EXPECT_NE(first, second);
    EXPECT_NE(first->challenge, second->challenge);
}

TEST_F(HostConnect, WindowFollowsHostOutgoingBandwidth) {
    struct Case {
        uint32 outgoingBandwidth;
        uint32 window;
    };
    // The expected window is a sixteenth of the outgoing bandwidth, held between 4096 and 32768:
    // 131072 / 16 = 8192, while 1800 / 16 = 112 is raised to 4096 and 1000000 / 16 = 62500 is cut
    // to 32768. Zero is the exception and gets the largest window, not the smallest.
    const Case cases[] = {{0, 32768}, {1800, 4096}, {65535, 4096}, {131072, 8192},
                          {262144, 16384}, {524288, 32768}, {1000000, 32768}, {0xFFFFFFFFu, 32768}};
    for (const Case& c : cases) {
        SCOPED_TRACE("bandwidth " + std::to_string(c.outgoingBandwidth));
        HostPtr host = MakeHost(1, 0, c.outgoingBandwidth);
        Address target = Loopback(9);
        Peer* peer = ConnectHost(host.get(), &target, 1);
        ASSERT_NE(peer, nullptr);
        EXPECT_EQ(peer->windowSize, c.window);
        const OutgoingCommand* connect = OnlyCommand(&peer->outgoingReliableCommands);
        ASSERT_NE(connect, nullptr);
        // The window announced to the remote must equal the one kept in the peer, or the two sides
        // would work with different limits.
        EXPECT_EQ(NetToHost32(connect->command.connect.windowSize), c.window);
    }
}

// The worked example: bandwidths 7200 in and 1800 out, two channels.
TEST_F(HostConnect, QueuedConnectCarriesTheHostsSettings) {
    // A real socket is needed as the target, since the second half of the test reads back the
    // datagram that the flush puts on the wire.
    RawSocket remote;
    Address remoteAddress = remote.address();
    HostPtr host = MakeHost(4, 7200, 1800);
    Peer* peer = ConnectHost(host.get(), &remoteAddress, 2);
    ASSERT_EQ(peer, &host->peers[0]);
    EXPECT_EQ(peer->address.host, remoteAddress.host);
    EXPECT_EQ(peer->address.port, remoteAddress.port);
    EXPECT_TRUE(ListEmpty(&peer->outgoingUnreliableCommands));

    const OutgoingCommand* connect = OnlyCommand(&peer->outgoingReliableCommands);
    ASSERT_NE(connect, nullptr);
    // Reliable numbers start at 1: the counter begins at 0 and is raised before it is used. The
    // peer's counter below therefore equals the number of the last command queued.
    EXPECT_EQ(connect->reliableSequenceNumber, 1u);
    EXPECT_EQ(connect->packet, nullptr);
    EXPECT_EQ(peer->outgoingReliableSequenceNumber, 1u);
    // 44 bytes are the 12-byte command header plus the 32-byte Connect body; the datagram's own
    // header is not part of this total.
    EXPECT_EQ(peer->outgoingDataTotal, 44u);

    // The queued copy: length in host order, everything else in wire order.
    const uint8 expectedBody[32] = {
        0x00, 0x00,             // outgoingPeerId: slot 0
        0x05, 0x78,             // mtu 1400
        0x00, 0x00, 0x10, 0x00, // windowSize 4096
        0x00, 0x00, 0x00, 0x02, // channelCount
        0x00, 0x00, 0x1C, 0x20, // incomingBandwidth 7200
        0x00, 0x00, 0x07, 0x08, // outgoingBandwidth 1800
        0x00, 0x00, 0x13, 0x88, // throttle interval 5000
        0x00, 0x00, 0x00, 0x02, // acceleration
        0x00, 0x00, 0x00, 0x02, // deceleration
    };
    // Reading the command through a byte pointer works only while its members are laid out like
    // the wire format without padding: kind, channel, flags and one more byte, then a 4-byte
    // length, a 4-byte sequence number and the body from offset 12.
    const uint8* queued = reinterpret_cast<const uint8*>(&connect->command);
    EXPECT_EQ(queued[0], uint8(ProtocolCommand::Connect));
    EXPECT_EQ(queued[1], ConnectionChannelId);
    EXPECT_EQ(queued[2], CommandFlagAcknowledge);
    // Compared without conversion, because the length stays in host order while the command is
    // queued. It turns into the bytes 0, 0, 0, 44 only when it is sent, as the datagram check
    // below shows.
    EXPECT_EQ(connect->command.header.commandLength, 44u);
    EXPECT_EQ(std::vector<uint8>(queued + 8, queued + 12), (std::vector<uint8>{0, 0, 0, 1}));
    EXPECT_EQ(std::vector<uint8>(queued + 12, queued + 44), std::vector<uint8>(expectedBody, expectedBody + 32));

    // Nothing leaves before a flush.
    std::vector<uint8> datagram;
    EXPECT_FALSE(remote.Receive(&datagram, 20));

    FlushHost(host.get());
    ASSERT_TRUE(remote.Receive(&datagram, 1000));
    ASSERT_EQ(datagram.size(), 12u + 44u);
    // The header names no slot, because the remote has not yet told this side which one it uses.
    EXPECT_EQ(ReadBig16(&datagram[0]), NoPeerId);
    EXPECT_EQ(datagram[3], 1) << "one command";
    // The challenge sits in bytes 8 to 11 and is compared with the peer's memory directly, so it
    // must travel without a byte swap.
    EXPECT_EQ(std::memcmp(&datagram[8], &peer->challenge, 4), 0);
    // Literal numbers instead of the named constants used above, so changing a constant's value
    // fails here even though the earlier checks would follow it. The fourth byte is copied from
    // the datagram itself and so is left unchecked.
    const uint8 expectedHeader[12] = {2, 0xFF, 1, datagram[15], 0, 0, 0, 44, 0, 0, 0, 1};
    EXPECT_EQ(std::vector<uint8>(datagram.begin() + 12, datagram.begin() + 24),
              std::vector<uint8>(expectedHeader, expectedHeader + 12));
    EXPECT_EQ(std::vector<uint8>(datagram.begin() + 24, datagram.end()),
              std::vector<uint8>(expectedBody, expectedBody + 32));
}

TEST_F(HostBroadcast, OneReferencePerConnectedPeer) {
    HostPtr host = MakeHost(5);
    MakeConnected(&host->peers[0], 2);
    MakeConnected(&host->peers[2], 2);
    MakeConnected(&host->peers[3], 2);
    Address target = Loopback(9);
    // Slots 0, 2 and 3 are already connected, so the first free one is 1. This must run before
    // slot 4 changes state and leaves a connecting peer in the middle of the table, which the
    // broadcast has to step over to reach the later ones.
    ASSERT_EQ(ConnectHost(host.get(), &target, 2), &host->peers[1]); // still connecting
    host->peers[4].state = PeerState::Disconnecting;
    // Peer 0 has sent on the channel before: its copy gets its own next number.
    ASSERT_EQ(SendPacket(&host->peers[0], 1, CreatePacket("a", 1, PacketFlagReliable)), 0);

    Packet* packet = CreatePacket("broadcast", 9, PacketFlagReliable);
    BroadcastPacket(host.get(), 1, packet);
    EXPECT_EQ(packet->referenceCount, 3u);

    // Expected sequence number for each slot, where 0 means no copy was queued. Zero is free for
    // that use because reliable numbers start at 1.
    const uint32 expectedSequence[] = {2, 0, 1, 1, 0};
    for (uint32 i = 0; i < 5; ++i) {
        SCOPED_TRACE("slot " + std::to_string(i));
        Peer* peer = &host->peers[i];
        std::vector<OutgoingCommand*> carrying;
        // Picking out commands by packet pointer leaves aside the earlier packet on slot 0 and the
        // Connect on slot 1, which share these queues.
        for (OutgoingCommand* command : Outgoing(&peer->outgoingReliableCommands))
            if (command->packet == packet)
                carrying.push_back(command);
        ASSERT_EQ(carrying.size(), expectedSequence[i] == 0 ? 0u : 1u);
        if (!carrying.empty()) {
            EXPECT_EQ(carrying[0]->command.header.command, uint8(ProtocolCommand::SendReliable));
            EXPECT_EQ(carrying[0]->command.header.channelId, 1);
            EXPECT_EQ(carrying[0]->reliableSequenceNumber, expectedSequence[i]);
        }
    }

    // The packet outlives every reset but the last (the leak checker covers
    // its destruction on the last).
    ResetPeer(&host->peers[0]);
    EXPECT_EQ(packet->referenceCount, 2u);
    ResetPeer(&host->peers[3]);
    EXPECT_EQ(packet->referenceCount, 1u);
    // Reading the data is valid only because slot 2 still holds a reference. After the next reset
    // the pointer must not be used any more.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(packet->data), 9), "broadcast");
    ResetPeer(&host->peers[2]);
}

// Without a connected peer the packet is destroyed; the leak checker would
// report it otherwise.
TEST_F(HostBroadcast, NobodyConnectedDestroysThePacket) {
    HostPtr host = MakeHost(3);
    Address target = Loopback(9);
    ASSERT_NE(ConnectHost(host.get(), &target, 1), nullptr);
    host->peers[1].state = PeerState::AcknowledgingDisconnect;
    // The pointers are deliberately not kept: both packets are gone when BroadcastPacket returns.
    // One is small and reliable, the other unreliable and larger than a 1400-byte datagram, so
    // both kinds take the path without receivers.
    BroadcastPacket(host.get(), 0, CreatePacket("lost", 4, PacketFlagReliable));
    BroadcastPacket(host.get(), 0, CreatePacket(nullptr, 5000, 0));
    EXPECT_EQ(CountList(&host->peers[0].outgoingReliableCommands), 1u) << "only the Connect";
}

// The first peer has to fragment the unreliable packet, which makes it
// reliable; the next peer, whose datagrams are large enough, then sends it
// whole but reliably.
TEST_F(HostBroadcast, FragmentingPeerMakesThePacketReliableForTheRest) {
    HostPtr host = MakeHost(2);
    MakeConnected(&host->peers[0], 1);
    MakeConnected(&host->peers[1], 1);
    // 2000 bytes exceed the 1400-byte default but fit in 4096. The small peer must come first in
    // the table, since it is its fragmenting that sets the flag on the shared packet before slot 1
    // is reached.
    host->peers[1].mtu = 4096;

    Packet* packet = CreatePacket(nullptr, 2000, 0);
    BroadcastPacket(host.get(), 0, packet);
    EXPECT_NE(packet->flags & PacketFlagReliable, 0u);
    // References are counted per queued command, not per peer: two fragments on slot 0 and one
    // whole copy on slot 1.
    EXPECT_EQ(packet->referenceCount, 3u);

    std::vector<OutgoingCommand*> first = Outgoing(&host->peers[0].outgoingReliableCommands);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0]->command.header.command, uint8(ProtocolCommand::SendFragment));
    std::vector<OutgoingCommand*> second = Outgoing(&host->peers[1].outgoingReliableCommands);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]->command.header.command, uint8(ProtocolCommand::SendReliable));
    // The full payload length in a single command shows that the packet was not split for this
    // peer.
    EXPECT_EQ(second[0]->fragmentLength, 2000);
    EXPECT_TRUE(ListEmpty(&host->peers[1].outgoingUnreliableCommands));
}

// A peer without the channel is passed over; the others still get the packet.
TEST_F(HostBroadcast, SkipsPeersWithoutTheChannel) {
    // Channel ids start at 0, so channel 2 needs at least three channels. The peer with two is the
    // boundary case: its highest id is 1, and comparing with <= instead of < would wrongly let it
    // through.
    HostPtr host = MakeHost(3);
    MakeConnected(&host->peers[0], 1);
    MakeConnected(&host->peers[1], 3);
    MakeConnected(&host->peers[2], 2);

    Packet* packet = CreatePacket("c2", 2, 0);
    BroadcastPacket(host.get(), 2, packet);
    EXPECT_EQ(packet->referenceCount, 1u);
    EXPECT_TRUE(ListEmpty(&host->peers[0].outgoingUnreliableCommands));
    EXPECT_EQ(CountList(&host->peers[1].outgoingUnreliableCommands), 1u);
    EXPECT_TRUE(ListEmpty(&host->peers[2].outgoingUnreliableCommands));
}

} // namespace
} // namespace KivoTest
