// Packets on channels: SendPacket's choice of command and its fragmentation,
// its refusals, and the order in which ReceivePacket hands packets out.
#include "peer/PeerFixtures.h"

namespace KivoTest {
namespace {

// Checks how SendPacket turns a packet into one or more queued commands, and how ReceivePacket
// gives filed packets back. SetUp connects one slot of a two-peer host with two channels, so only
// channel ids 0 and 1 are valid. Sending tests read the outgoing queues right after SendPacket.
// Receiving tests either file commands directly through the fixture helpers or push datagrams
// through DeliverFragment, then take the packets out. Reference counts are checked along the way:
// a queued command holds one reference, and a packet that comes back with count 0 belongs to the
// test, which must destroy it.
class PeerPacket : public NetworkTest {
protected:
    void SetUp() override {
        host_ = MakeHost(2);
        ASSERT_NE(host_, nullptr);
        peer_ = &host_->peers[0];
        MakeConnected(peer_, 2, from_);
        // DeliverFragment builds its datagrams with this challenge and sends them from from_, the
        // address just given to the slot, so both sides of the exchange agree.
        peer_->challenge = 0x0A0B0C0D;
    }

    // A SendFragment datagram from the remote side, run through the incoming path.
    void DeliverFragment(uint8 channelId, uint32 startSequenceNumber, uint32 fragmentCount, uint32 fragmentNumber,
                         const std::string& whole, uint32 fragmentSize) {
        // Callers keep the offset inside whole; substr throws when it starts past the end, but
        // shortens a last piece that has fewer than fragmentSize bytes left.
        uint32 offset = fragmentNumber * fragmentSize;
        std::string piece = whole.substr(offset, fragmentSize);
        std::vector<uint8> datagram =
            DatagramBuilder(peer_->incomingPeerId, 0, peer_->challenge)
                .Begin(ProtocolCommand::SendFragment, channelId, CommandFlagAcknowledge,
                       startSequenceNumber + fragmentNumber)
                .Put32(startSequenceNumber).Put32(fragmentCount).Put32(fragmentNumber)
                .Put32(uint32(whole.size())).Put32(offset)
                .PutBytes(piece.data(), piece.size())
                .End()
                .bytes();
        Event event;
        // A failed ASSERT ends only this helper, and the calling test carries on.
        ASSERT_EQ(Deliver(host_.get(), datagram, from_, &event), 0);
    }

    const Address from_ = Loopback(40000);
    // Destroyed before the base class's network_, so the host goes away while the network layer is
    // still started.
    HostPtr host_;
    // Points into the host's peer array and owns nothing; it is valid only as long as host_ is.
    Peer* peer_ = nullptr;
};

TEST_F(PeerPacket, FiveThousandBytesGoOutAsFourFragments) {
    ASSERT_EQ(SendPacket(peer_, 1, CreatePacket("first", 5, PacketFlagReliable)), 0); // takes number 1
    // No source bytes are given because the test looks only at lengths, offsets and numbers.
    Packet* packet = CreatePacket(nullptr, 5000, PacketFlagReliable);
    ASSERT_EQ(SendPacket(peer_, 1, packet), 0);
    // One reference for each queued fragment, since all four share this packet instead of copying
    // it.
    EXPECT_EQ(packet->referenceCount, 4u);

    std::vector<OutgoingCommand*> queued = Outgoing(&peer_->outgoingReliableCommands);
    ASSERT_EQ(queued.size(), 5u);
    // 5000 bytes split at 1356 give three full pieces, 3 * 1356 = 4068, and a last one of 932.
    const uint32 lengths[] = {1356, 1356, 1356, 932};
    for (uint32 i = 0; i < 4; ++i) {
        SCOPED_TRACE("fragment " + std::to_string(i));
        // Entry 0 is the packet "first", so fragment i stands at i + 1.
        const OutgoingCommand* command = queued[i + 1];
        const SendFragmentCommand& fragment = command->command.sendFragment;
        EXPECT_EQ(fragment.header.command, uint8(ProtocolCommand::SendFragment));
        EXPECT_EQ(fragment.header.channelId, 1);
        EXPECT_EQ(fragment.header.flags, CommandFlagAcknowledge);
        // The length of the command alone: the payload is kept apart in fragmentLength and is not
        // added here, unlike in a received command.
        EXPECT_EQ(fragment.header.commandLength, 32u);
        EXPECT_EQ(command->reliableSequenceNumber, 2 + i) << "consecutive from the start number";
        EXPECT_EQ(SequenceOf(command), 2 + i);
        // The fragment fields inside the command are already in network order, while the entry's
        // own fields, such as fragmentOffset below, stay in host order.
        EXPECT_EQ(NetToHost32(fragment.startSequenceNumber), 2u);
        EXPECT_EQ(NetToHost32(fragment.fragmentCount), 4u);
        EXPECT_EQ(NetToHost32(fragment.fragmentNumber), i);
        EXPECT_EQ(NetToHost32(fragment.totalLength), 5000u);
        EXPECT_EQ(NetToHost32(fragment.fragmentOffset), i * 1356);
        EXPECT_EQ(command->fragmentOffset, i * 1356);
        EXPECT_EQ(command->fragmentLength, lengths[i]);
        EXPECT_EQ(command->packet, packet);
    }
    // One number for "first" and one for each of the four fragments: 1 + 4 = 5.
    EXPECT_EQ(peer_->channels[1].outgoingReliableSequenceNumber, 5u);
}

// Whole up to mtu - 44 bytes; one byte more makes two fragments.
TEST_F(PeerPacket, FragmentBoundaryFollowsThePeersMtu) {
    // commands is how many queue entries the packet should become, lastLength the payload bytes
    // carried by the last of them.
    struct Case {
        uint16 mtu;
        uint32 length;
        uint32 commands;
        uint32 lastLength;
    };
    // For mtu 1400 the limit is 1356: 2712 bytes fill two fragments exactly, and 2713 leave one
    // byte for a third.
    const Case cases[] = {
        {1400, 1356, 1, 1356}, {1400, 1357, 2, 1}, {1400, 2712, 2, 1356}, {1400, 2713, 3, 1},
        {576, 532, 1, 532},    {576, 533, 2, 1},   {4096, 4052, 1, 4052}, {4096, 4053, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mtu " + std::to_string(c.mtu) + ", " + std::to_string(c.length) + " bytes");
        // MakeConnected overwrites the channel table pointer, and the counts below expect empty
        // queues, so the reset has to come first.
        ResetPeerQueues(peer_);
        MakeConnected(peer_, 1, from_);
        peer_->mtu = c.mtu;
        Packet* packet = CreatePacket(nullptr, c.length, PacketFlagReliable);
        ASSERT_EQ(SendPacket(peer_, 0, packet), 0);
        std::vector<OutgoingCommand*> queued = Outgoing(&peer_->outgoingReliableCommands);
        ASSERT_EQ(queued.size(), c.commands);
        EXPECT_EQ(packet->referenceCount, c.commands);
        ProtocolCommand expected = c.commands == 1 ? ProtocolCommand::SendReliable : ProtocolCommand::SendFragment;
        for (OutgoingCommand* command : queued)
            EXPECT_EQ(command->command.header.command, uint8(expected));
        EXPECT_EQ(queued.back()->fragmentLength, c.lastLength);
        // The last fragment starts where the earlier ones end: 2713 - 1 = 2712, which is 2 * 1356.
        EXPECT_EQ(queued.back()->fragmentOffset, c.commands == 1 ? 0 : c.length - c.lastLength);
        if (c.commands == 1) {
            EXPECT_EQ(queued[0]->command.header.commandLength, 12u);
        }
    }
}

TEST_F(PeerPacket, OversizedUnreliablePacketIsSentReliably) {
    // One byte over the 1356 that fit whole, and without the reliable flag.
    Packet* packet = CreatePacket(nullptr, 1357, 0);
    ASSERT_EQ(SendPacket(peer_, 0, packet), 0);
    // SendPacket sets the flag on the caller's own packet, so the change is visible after the
    // call.
    EXPECT_NE(packet->flags & PacketFlagReliable, 0u);
    EXPECT_TRUE(ListEmpty(&peer_->outgoingUnreliableCommands));
    EXPECT_EQ(CountList(&peer_->outgoingReliableCommands), 2u);
    // The two fragments take reliable numbers 1 and 2; no unreliable number is used up.
    EXPECT_EQ(peer_->channels[0].outgoingUnreliableSequenceNumber, 0u);
    EXPECT_EQ(peer_->channels[0].outgoingReliableSequenceNumber, 2u);
}

// A length of 0 must still produce one command. Rounding up to a number of fragments would give
// none, and the packet would never be sent.
TEST_F(PeerPacket, EmptyPacketsAreQueuedWhole) {
    Packet* reliable = CreatePacket(nullptr, 0, PacketFlagReliable);
    Packet* unreliable = CreatePacket(nullptr, 0, 0);
    ASSERT_EQ(SendPacket(peer_, 0, reliable), 0);
    ASSERT_EQ(SendPacket(peer_, 0, unreliable), 0);
    std::vector<OutgoingCommand*> r = Outgoing(&peer_->outgoingReliableCommands);
    std::vector<OutgoingCommand*> u = Outgoing(&peer_->outgoingUnreliableCommands);
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(r[0]->command.header.command, uint8(ProtocolCommand::SendReliable));
    EXPECT_EQ(r[0]->command.header.commandLength, 12u);
    EXPECT_EQ(r[0]->fragmentLength, 0);
    EXPECT_EQ(u[0]->command.header.command, uint8(ProtocolCommand::SendUnreliable));
    // Four bytes longer than the reliable command, which has no unreliable sequence number to
    // carry.
    EXPECT_EQ(u[0]->command.header.commandLength, 16u);
    EXPECT_EQ(u[0]->command.header.flags, 0);
    EXPECT_EQ(u[0]->fragmentLength, 0);
    EXPECT_EQ(reliable->referenceCount, 1u);
    EXPECT_EQ(unreliable->referenceCount, 1u);
}

TEST_F(PeerPacket, SendRefusesAndLeavesThePacketAlone) {
    Packet* packet = CreatePacket("data", 4, 0);
    const PeerState others[] = {PeerState::Disconnected, PeerState::Connecting, PeerState::AcknowledgingConnect,
                                PeerState::Disconnecting, PeerState::AcknowledgingDisconnect, PeerState::Zombie};
    // The channel id is valid here, so the state alone causes the refusal.
    for (PeerState state : others) {
        peer_->state = state;
        EXPECT_EQ(SendPacket(peer_, 0, packet), -1) << "state " << uint32(state);
    }
    // Back to a state that allows sending, so that the channel id is now the only reason to
    // refuse.
    peer_->state = PeerState::Connected;
    EXPECT_EQ(SendPacket(peer_, 2, packet), -1) << "channel id equal to the channel count";
    EXPECT_EQ(SendPacket(peer_, 255, packet), -1);
    EXPECT_EQ(packet->referenceCount, 0u);
    EXPECT_EQ(packet->flags, 0u);
    EXPECT_TRUE(ListEmpty(&peer_->outgoingReliableCommands));
    EXPECT_TRUE(ListEmpty(&peer_->outgoingUnreliableCommands));
    EXPECT_EQ(peer_->outgoingDataTotal, 0u);
    // A refused packet stays with the caller, who has to destroy it.
    DestroyPacket(packet);
    EXPECT_EQ(ReceivePacket(peer_, 2), nullptr);
    EXPECT_EQ(ReceivePacket(peer_, 255), nullptr);
}

TEST_F(PeerPacket, LongestPacketIsAcceptedAndOneByteMoreRefused) {
    // Sent without the reliable flag on purpose: a packet this long would be marked reliable if it
    // were accepted, so flags of 0 show that the length is checked before the marking.
    Packet* tooLong = CreatePacket(nullptr, MaximumPacketLength + 1, 0);
    EXPECT_EQ(SendPacket(peer_, 0, tooLong), -1);
    EXPECT_EQ(tooLong->referenceCount, 0u);
    EXPECT_EQ(tooLong->flags, 0u) << "a refused packet is not marked reliable";
    EXPECT_TRUE(ListEmpty(&peer_->outgoingReliableCommands));
    DestroyPacket(tooLong);

    Packet* longest = CreatePacket(nullptr, MaximumPacketLength, 0);
    ASSERT_EQ(SendPacket(peer_, 0, longest), 0);
    // Division rounded up, so a remainder of even one byte counts as another fragment.
    const uint32 fragments = (MaximumPacketLength + 1355) / 1356;
    EXPECT_EQ(longest->referenceCount, fragments);
    EXPECT_EQ(CountList(&peer_->outgoingReliableCommands), fragments);
    // The cast relies on the list link standing at the start of OutgoingCommand.
    auto* last = reinterpret_cast<OutgoingCommand*>(ListBack(&peer_->outgoingReliableCommands));
    // The last fragment ends exactly at the packet's end, so no tail is lost.
    EXPECT_EQ(last->fragmentOffset + last->fragmentLength, MaximumPacketLength);
}

TEST_F(PeerPacket, ReliablePacketsWaitForTheMissingOne) {
    ASSERT_NE(FileReliable(peer_, 0, 1, "r1"), nullptr);
    ASSERT_NE(FileReliable(peer_, 0, 3, "r3"), nullptr);
    EXPECT_EQ(Take(peer_, 0), "r1");
    EXPECT_EQ(Take(peer_, 0), std::nullopt) << "2 is missing";
    // The failed Take leaves the delivered number at 1, so 2 can still be filed.
    EXPECT_EQ(peer_->channels[0].incomingReliableSequenceNumber, 1u);
    ASSERT_NE(FileReliable(peer_, 0, 2, "r2"), nullptr);
    EXPECT_EQ(TakeAll(peer_, 0), (std::vector<std::string>{"r2", "r3"}));
    EXPECT_EQ(peer_->channels[0].incomingReliableSequenceNumber, 3u);
    EXPECT_EQ(Take(peer_, 1), std::nullopt) << "channels are independent";
}

TEST_F(PeerPacket, UnreliableComesFirstButNeverOvertakesItsReliable) {
    ASSERT_NE(FileReliable(peer_, 0, 1, "r1"), nullptr);
    // Names reliable number 0, which counts as delivered from the start, so it may leave before r1
    // although r1 was filed first.
    ASSERT_NE(FileUnreliable(peer_, 0, 0, 1, "u1 after 0"), nullptr);
    ASSERT_NE(FileUnreliable(peer_, 0, 2, 2, "u2 after 2"), nullptr);
    EXPECT_EQ(Take(peer_, 0), "u1 after 0");
    EXPECT_EQ(peer_->channels[0].incomingUnreliableSequenceNumber, 1u);
    EXPECT_EQ(Take(peer_, 0), "r1");
    EXPECT_EQ(Take(peer_, 0), std::nullopt) << "u2 waits for reliable 2";
    ASSERT_NE(FileReliable(peer_, 0, 2, "r2"), nullptr);
    // Delivering r2 moves the reliable number to 2, which is what u2 was waiting for.
    EXPECT_EQ(TakeAll(peer_, 0), (std::vector<std::string>{"r2", "u2 after 2"}));
    EXPECT_EQ(peer_->channels[0].incomingUnreliableSequenceNumber, 2u);
}

// Fragments 0 and 1 of a three-fragment packet (numbers 2..4) are in, 2 is
// missing: later reliable packets wait, unreliable ones that follow an
// already delivered reliable packet do not.
TEST_F(PeerPacket, PacketBeingAssembledBlocksLaterReliablePackets) {
    // Three pieces of 400 bytes. The letters repeat every 26 bytes, so the pieces begin with 'a',
    // 'k' and 'u', and a piece copied to the wrong place would show.
    std::string whole(1200, '\0');
    for (size_t i = 0; i < whole.size(); ++i)
        whole[i] = char('a' + i % 26);
    ASSERT_NE(FileReliable(peer_, 0, 1, "r1"), nullptr);
    EXPECT_EQ(Take(peer_, 0), "r1");

    DeliverFragment(0, 2, 3, 0, whole, 400);
    DeliverFragment(0, 2, 3, 1, whole, 400);
    // The fragments cover 2, 3 and 4, so 5 is the number right after the packet being assembled.
    ASSERT_NE(FileReliable(peer_, 0, 5, "r5"), nullptr);
    ASSERT_NE(FileUnreliable(peer_, 0, 1, 1, "u1 after 1"), nullptr);
    ASSERT_NE(FileUnreliable(peer_, 0, 5, 2, "u2 after 5"), nullptr);

    EXPECT_EQ(TakeAll(peer_, 0), (std::vector<std::string>{"u1 after 1"}));
    EXPECT_EQ(peer_->channels[0].incomingReliableSequenceNumber, 1u);

    DeliverFragment(0, 2, 3, 2, whole, 400);
    // The whole packet moves the reliable number from 1 to 4, which lets r5 out, and r5 in turn
    // releases u2.
    std::vector<std::string> delivered = TakeAll(peer_, 0);
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[0], whole) << "reassembled in place";
    EXPECT_EQ(delivered[1], "r5");
    EXPECT_EQ(delivered[2], "u2 after 5");
}

TEST_F(PeerPacket, DeliveredFragmentedPacketUsesUpAllItsNumbers) {
    std::string whole(1200, 'z');
    // The fragment with the start number comes last, so the packet has to be set up from a later
    // fragment and filed under number 1 all the same.
    for (uint32 number : {1u, 2u, 0u})
        DeliverFragment(1, 1, 3, number, whole, 400);
    Packet* packet = ReceivePacket(peer_, 1);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->referenceCount, 0u);
    EXPECT_NE(packet->flags & PacketFlagReliable, 0u);
    EXPECT_EQ(packet->dataLength, 1200u);
    DestroyPacket(packet);
    // Start number 1 plus three fragments minus one: the next reliable packet expected is 4.
    EXPECT_EQ(peer_->channels[1].incomingReliableSequenceNumber, 3u);
}

TEST_F(PeerPacket, RepeatAfterDeliveryIsThrownAway) {
    ASSERT_NE(FileReliable(peer_, 0, 1, "r1"), nullptr);
    ASSERT_NE(FileReliable(peer_, 0, 2, "r2"), nullptr);
    EXPECT_EQ(TakeAll(peer_, 0), (std::vector<std::string>{"r1", "r2"}));

    // A repeat of a delivered packet is dropped as it arrives; a packet
    // someone else holds is left to them.
    Packet* repeat = TextPacket("r1 again", PacketFlagReliable);
    // Keeps the packet alive past the refusal, so its count can still be read.
    Hold(repeat);
    Command command = ReceivedReliable(0, 1, repeat->dataLength);
    EXPECT_EQ(QueueIncomingCommand(peer_, &command, repeat, 0), nullptr);
    EXPECT_EQ(repeat->referenceCount, 1u);
    DropHold(repeat);
    // Covers the number equal to the last delivered one, where the case above was below it.
    EXPECT_EQ(FileReliable(peer_, 0, 2, "r2 again"), nullptr);
    EXPECT_TRUE(ListEmpty(&peer_->channels[0].incomingReliableCommands));
    ASSERT_NE(FileReliable(peer_, 0, 3, "r3"), nullptr);
    EXPECT_EQ(TakeAll(peer_, 0), (std::vector<std::string>{"r3"}));
}

// Entries whose numbers a delivered fragmented packet covered (only forged
// traffic makes them) go with it, so none can block the channel.
TEST_F(PeerPacket, EntriesCoveredByADeliveredPacketDoNotBlock) {
    Command fragment = MakeCommand(ProtocolCommand::SendFragment, 0, CommandFlagAcknowledge, 32 + 10);
    fragment.header.reliableSequenceNumber = 1;
    // Filed directly with a count of 3, so it covers numbers 1 to 3 without any fragment data
    // having arrived.
    IncomingCommand* assembling =
        QueueIncomingCommand(peer_, &fragment, CreatePacket(nullptr, 30, PacketFlagReliable), 3);
    ASSERT_NE(assembling, nullptr);
    // Number 2 is neither delivered nor the number of a queued entry, so it is accepted although
    // the packet above covers it.
    ASSERT_NE(FileReliable(peer_, 0, 2, "inside"), nullptr);
    ASSERT_NE(FileReliable(peer_, 0, 4, "r4"), nullptr);
    // Marks the packet complete by hand, in place of three arriving fragments.
    assembling->fragmentsRemaining = 0;
    Packet* whole = ReceivePacket(peer_, 0);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->dataLength, 30u);
    DestroyPacket(whole);
    EXPECT_EQ(peer_->channels[0].incomingReliableSequenceNumber, 3u);
    // "inside" is gone with the packet that covered its number, and r4 follows directly after 3.
    EXPECT_EQ(TakeAll(peer_, 0), (std::vector<std::string>{"r4"}));
    EXPECT_TRUE(ListEmpty(&peer_->channels[0].incomingReliableCommands));
}

// The count left on a delivered packet is the count of its other holders.
TEST_F(PeerPacket, DeliveredPacketKeepsOtherHoldersReferences) {
    Packet* shared = TextPacket("shared", PacketFlagReliable);
    // The channel id sits in the command header, so filing one packet on two channels takes two
    // commands; both can use number 1 because channels count separately.
    Command first = ReceivedReliable(0, 1, shared->dataLength);
    Command second = ReceivedReliable(1, 1, shared->dataLength);
    ASSERT_NE(QueueIncomingCommand(peer_, &first, shared, 0), nullptr);
    ASSERT_NE(QueueIncomingCommand(peer_, &second, shared, 0), nullptr);
    EXPECT_EQ(shared->referenceCount, 2u);
    EXPECT_EQ(ReceivePacket(peer_, 0), shared);
    // Delivery gives up only the queue's own reference; the entry on channel 1 still holds the
    // other.
    EXPECT_EQ(shared->referenceCount, 1u);
    EXPECT_EQ(ReceivePacket(peer_, 1), shared);
    EXPECT_EQ(shared->referenceCount, 0u);
    DestroyPacket(shared);
}

} // namespace
} // namespace KivoTest
