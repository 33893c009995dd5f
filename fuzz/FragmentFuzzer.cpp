// Fuzz target: fragment reassembly on channel 0 of a connected peer.
//
// The input is a small program. It announces four packets, then runs
// operations that send fragments of them (consistent ones, or with a wrong
// total, count, number, offset or length), whole runs of fragments, and
// drains of the channel. Fragments go through HandleDatagram, packed
// several to a datagram when the program asks. A model of the reassembly
// rules runs beside the host; every drain compares the packets delivered and
// the packets still being assembled with it, so a fragment counted twice, a
// packet completed early or bytes out of place all end the run.
//
// Layout (a byte read past the end is 0):
//   byte 0            fragment size: 532, 1356, 4052 or 2000 by its low 2 bits
//   4 announcements   each: a total byte, whose low 4 bits pick the length
//                     (14 and 15: a 16- or 32-bit length follows) and bits 4-5
//                     the count (0, 1: what a sender would make; 2: 0, 1, the
//                     most accepted, one more, or 2^32-1 by the next byte; 3:
//                     the next byte); then a start byte (below 0xF0:
//                     1 + byte % 64; else a 32-bit start follows)
//   operations        up to 512, each an opcode byte (see RunOperation), and
//                     at most 4096 fragments in all
#include "FuzzDriver.h"
#include "FuzzHost.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

using namespace KivoFuzz;

namespace {

constexpr uint32 Slots = 4;
constexpr uint32 MaximumOperations = 512;
constexpr uint32 MaximumFragments = 4096; // per input, so every run stays quick
constexpr uint32 TrackedLength = 1u << 16; // packets up to this long have every byte checked
constexpr uint32 LargestPayload = ReceiveBufferSize - ProtocolHeaderSize - sizeof(SendFragmentCommand);

// The bytes of packet `start` at `offset`: a table read at a position that
// depends on both, so fragments are written and checked with plain copies
// and compares. The table runs on past its period by one payload.
constexpr uint32 PatternPeriod = 1u << 16;
const uint8* PatternAt(uint32 start, uint32 offset) {
    static const std::vector<uint8> table = [] {
        std::vector<uint8> bytes(PatternPeriod + ReceiveBufferSize);
        uint32 state = 0x9E3779B9u;
        for (uint32 i = 0; i < PatternPeriod; ++i) {
            state = state * 1664525u + 1013904223u;
            bytes[i] = uint8(state >> 24);
        }
        std::memcpy(bytes.data() + PatternPeriod, bytes.data(), ReceiveBufferSize);
        return bytes;
    }();
    return table.data() + ((offset + start * 977u) & (PatternPeriod - 1));
}

uint32 ConformingCount(uint32 total, uint32 fragmentSize) {
    return uint32((uint64_t(total) + fragmentSize - 1) / fragmentSize);
}

uint32 MostFragments(uint32 total) { return ConformingCount(total, MinimumMtu - FragmentOverhead); }

struct Announcement {
    uint32 start = 1;
    uint32 total = 1;
    uint32 count = 1;
};

// The reassembly rules, kept apart from the library's code.
struct ModelPacket {
    uint32 total = 0;
    uint32 count = 0;
    std::set<uint32> seen;
    std::vector<uint8> covered; // 1 for every byte a fragment wrote; only for tracked lengths
};

struct Model {
    uint32 delivered = 0; // the channel's last delivered reliable number
    std::map<uint32, ModelPacket> queue;
    uint64_t held = 0;    // what the queued packets cost against the peer's budget

    void Erase(std::map<uint32, ModelPacket>::iterator at) {
        held -= IncomingCost(at->second.total, at->second.count);
        queue.erase(at);
    }

    void Fragment(uint32 start, uint32 count, uint32 number, uint32 total, uint32 offset, uint32 length) {
        if (length == 0 || offset >= total || uint64_t(offset) + length > total || number >= count)
            return;
        if (total > MaximumPacketLength || count > MostFragments(total))
            return;
        if (!SequenceIsBefore(delivered, start))
            return;
        auto found = queue.find(start);
        if (found == queue.end()) {
            // Past the window, or past the budget unless it is the next one.
            uint32 ahead = start - delivered;
            uint64_t cost = IncomingCost(total, count);
            if (ahead > ReliableSequenceWindow || (ahead != 1 && held + cost > PeerReceiveBudget))
                return;
            held += cost;
            ModelPacket packet;
            packet.total = total;
            packet.count = count;
            if (total <= TrackedLength)
                packet.covered.assign(total, 0);
            found = queue.emplace(start, std::move(packet)).first;
        } else if (found->second.total != total || found->second.count != count) {
            return;
        }
        found->second.seen.insert(number);
        if (!found->second.covered.empty())
            std::memset(found->second.covered.data() + offset, 1, length);
    }
};

class Program {
public:
    Program(FuzzHost& fixture, const uint8* data, size_t size) : fixture_(fixture), in_(data, size) {}

    void Run() {
        static constexpr uint32 sizes[4] = {532, 1356, 4052, 2000};
        fragmentSize_ = sizes[in_.Byte() & 3];
        for (Announcement& packet : packets_)
            Announce(&packet);
        for (uint32 i = 0; i < MaximumOperations && !in_.Done(); ++i)
            RunOperation(in_.Byte());
        Send();
        Drain();
    }

private:
    void Announce(Announcement* packet) {
        static constexpr uint32 totals[14] = {1,     7,       100,     531,     532,        533,        1300,
                                              5000,  65536,   1u << 20, MaximumPacketLength, MaximumPacketLength + 1,
                                              1u << 31, 0xFFFFFFFFu};
        uint8 choice = in_.Byte();
        uint32 kind = choice & 15;
        packet->total = kind < 14 ? totals[kind] : kind == 14 ? (uint32(in_.Byte()) << 8 | in_.Byte()) : in_.Word();
        switch ((choice >> 4) & 3) {
        case 2: {
            uint32 most = MostFragments(packet->total);
            const uint32 forged[5] = {0, 1, most, most + 1, 0xFFFFFFFFu};
            packet->count = forged[in_.Byte() % 5];
            break;
        }
        case 3: packet->count = in_.Byte(); break;
        default: packet->count = ConformingCount(packet->total, fragmentSize_); break;
        }
        uint8 start = in_.Byte();
        packet->start = start < 0xF0 ? 1 + start % 64 : in_.Word();
    }

    // Opcode bits 0-2 choose the operation, bits 3-4 the packet:
    //   0-3  one fragment, with a number byte and a variant byte (see Fragment)
    //   4    every fragment of the packet in order, one left out if the next
    //        byte's bit 7 is set (its low bits say which)
    //   5    every fragment in reverse order
    //   6    send what is packed, then drain the channel
    //   7    send what is packed
    void RunOperation(uint8 opcode) {
        const Announcement& packet = packets_[(opcode >> 3) & (Slots - 1)];
        switch (opcode & 7) {
        case 4:
        case 5: {
            uint8 skip = in_.Byte();
            if (packet.count > 1024)
                break;
            for (uint32 k = 0; k < packet.count; ++k) {
                uint32 number = (opcode & 7) == 4 ? k : packet.count - 1 - k;
                if ((skip & 0x80) != 0 && number == (skip & 0x7F) % packet.count)
                    continue;
                uint32 offset = uint32(uint64_t(number) * fragmentSize_);
                uint32 length = offset < packet.total ? std::min(fragmentSize_, packet.total - offset) : 1;
                Put(packet.start, packet.count, number, packet.total, offset, length, true);
            }
            break;
        }
        case 6:
            Send();
            Drain();
            break;
        case 7: Send(); break;
        default: Fragment(packet); break;
        }
    }

    // Variant byte: bits 0-2 the offset and length (0-3 consistent, 4 offset
    // moved by a signed byte, 5 any 32-bit offset and a length byte, 6 running
    // past the total, 7 wrapping past 2^32), bit 3 a wrong total, bit 4 a wrong
    // count, bit 5 no acknowledge flag, bit 6 start a new datagram.
    void Fragment(const Announcement& packet) {
        uint8 numberByte = in_.Byte();
        uint8 variant = in_.Byte();
        uint32 number = numberByte <= 0xF0 ? uint32(numberByte % (uint64_t(packet.count) + 2)) : in_.Word();
        uint32 total = packet.total;
        uint32 count = packet.count;
        uint32 offset = uint32(uint64_t(number) * fragmentSize_);
        uint32 length = offset < total ? std::min(fragmentSize_, total - offset) : 1;
        switch (variant & 7) {
        case 4: offset += uint32(int32(int8_t(in_.Byte()))); break;
        case 5:
            offset = in_.Word();
            length = in_.Byte();
            break;
        case 6:
            offset = total - in_.Byte();
            length = uint32(in_.Byte()) + 1;
            break;
        case 7:
            offset = 0xFFFFFFFFu - in_.Byte();
            length = uint32(in_.Byte()) + 1;
            break;
        default: break;
        }
        if ((variant & 0x08) != 0)
            total ^= uint32(1) << (in_.Byte() % 32);
        if ((variant & 0x10) != 0)
            ++count;
        if ((variant & 0x40) != 0)
            Send();
        Put(packet.start, count, number, total, offset, std::min(length, LargestPayload), (variant & 0x20) == 0);
    }

    void Put(uint32 start, uint32 count, uint32 number, uint32 total, uint32 offset, uint32 length, bool acknowledge) {
        if (fragments_ == MaximumFragments)
            return;
        ++fragments_;
        uint32 commandLength = uint32(sizeof(SendFragmentCommand)) + length;
        size_t used = datagram_.empty() ? ProtocolHeaderSize : datagram_.size();
        if (commandCount_ == 255 || used + commandLength > ReceiveBufferSize)
            Send();
        if (datagram_.empty()) {
            datagram_.assign(ProtocolHeaderSize, 0);
            WriteBig32(datagram_.data() + 4, FuzzServiceTime);
            PatchHeader(datagram_.data(), datagram_.size());
        }
        size_t at = datagram_.size();
        datagram_.resize(at + commandLength);
        uint8* command = datagram_.data() + at;
        command[0] = uint8(ProtocolCommand::SendFragment);
        command[1] = 0;
        command[2] = acknowledge ? CommandFlagAcknowledge : 0;
        command[3] = 0;
        WriteBig32(command + 4, commandLength);
        WriteBig32(command + 8, start + number);
        WriteBig32(command + 12, start);
        WriteBig32(command + 16, count);
        WriteBig32(command + 20, number);
        WriteBig32(command + 24, total);
        WriteBig32(command + 28, offset);
        std::memcpy(command + 32, PatternAt(start, offset), length);
        datagram_[3] = uint8(++commandCount_);
        model_.Fragment(start, count, number, total, offset, length);
    }

    void Send() {
        if (datagram_.empty())
            return;
        fixture_.Receive(datagram_.data(), datagram_.size(), fixture_.remote());
        Event event{};
        FUZZ_CHECK(HandleDatagram(fixture_.host(), &event, fixture_.host()->receivedData) == 0, "a fragment made an event");
        datagram_.clear();
        commandCount_ = 0;
    }

    // Every byte a fragment wrote holds what it wrote; the others were never
    // written, so they are not looked at.
    static void CheckBytes(uint32 start, const ModelPacket& expected, const Packet* packet) {
        const uint8* covered = expected.covered.data();
        uint32 length = uint32(expected.covered.size());
        for (uint32 at = 0; at < length;) {
            const void* run = std::memchr(covered + at, 1, length - at);
            if (run == nullptr)
                break;
            uint32 first = uint32(static_cast<const uint8*>(run) - covered);
            const void* gap = std::memchr(covered + first, 0, length - first);
            uint32 end = gap == nullptr ? length : uint32(static_cast<const uint8*>(gap) - covered);
            for (uint32 piece = first; piece < end; piece += ReceiveBufferSize) {
                uint32 size = std::min(end - piece, ReceiveBufferSize);
                FUZZ_CHECK(std::memcmp(packet->data + piece, PatternAt(start, piece), size) == 0,
                           "packet %u: bytes %u to %u are not what the fragments wrote", start, piece, piece + size);
            }
            at = end;
        }
    }

    // Delivers what the channel has and compares it, and what is left, with
    // the model.
    void Drain() {
        Peer* peer = fixture_.peer();
        for (;;) {
            const ModelPacket* expected = nullptr;
            uint32 expectedStart = 0;
            while (!model_.queue.empty()) {
                auto front = model_.queue.begin();
                uint32 next = model_.delivered + 1;
                if (SequenceIsBefore(front->first, next)) {
                    model_.Erase(front); // delivered before: thrown away
                    continue;
                }
                if (front->first == next && front->second.seen.size() == front->second.count) {
                    expected = &front->second;
                    expectedStart = front->first;
                }
                break;
            }
            Packet* packet = ReceivePacket(peer, 0);
            if (expected == nullptr) {
                FUZZ_CHECK(packet == nullptr, "delivered %u bytes the model holds back", packet->dataLength);
                break;
            }
            FUZZ_CHECK(packet != nullptr, "packet %u (%u of %u fragments) not delivered", expectedStart,
                       uint32(expected->seen.size()), expected->count);
            FUZZ_CHECK(packet->dataLength == expected->total, "packet %u: %u bytes, expected %u", expectedStart,
                       packet->dataLength, expected->total);
            FUZZ_CHECK((packet->flags & PacketFlagReliable) != 0, "packet %u not reliable", expectedStart);
            CheckBytes(expectedStart, *expected, packet);
            DestroyPacket(packet);
            model_.delivered = expectedStart + (expected->count - 1);
            model_.Erase(model_.queue.find(expectedStart));
        }

        // The packets still being assembled, front to back.
        List* queue = &peer->channels[0].incomingReliableCommands;
        auto expected = model_.queue.begin();
        for (ListNode* node = ListBegin(queue); node != ListEnd(queue); node = node->next, ++expected) {
            auto* queued = reinterpret_cast<IncomingCommand*>(node);
            FUZZ_CHECK(expected != model_.queue.end(), "packet %u queued, the model has none",
                       queued->reliableSequenceNumber);
            FUZZ_CHECK(queued->reliableSequenceNumber == expected->first, "packet %u queued, the model has %u",
                       queued->reliableSequenceNumber, expected->first);
            FUZZ_CHECK(queued->packet->dataLength == expected->second.total && queued->fragmentCount == expected->second.count,
                       "packet %u: %u bytes in %u fragments, expected %u in %u", expected->first,
                       queued->packet->dataLength, queued->fragmentCount, expected->second.total, expected->second.count);
            uint32 remaining = expected->second.count - uint32(expected->second.seen.size());
            FUZZ_CHECK(queued->fragmentsRemaining == remaining, "packet %u: %u fragments remaining, expected %u",
                       expected->first, queued->fragmentsRemaining, remaining);
        }
        FUZZ_CHECK(expected == model_.queue.end(), "the model has packet %u, the queue none", expected->first);
        FUZZ_CHECK(peer->channels[0].incomingReliableSequenceNumber == model_.delivered,
                   "channel at %u, the model at %u", peer->channels[0].incomingReliableSequenceNumber, model_.delivered);
        // The acknowledgements go out, so they do not pile up.
        Event event{};
        SendOutgoingCommands(fixture_.host(), &event, 0);
    }

    FuzzHost& fixture_;
    FuzzReader in_;
    uint32 fragmentSize_ = 532;
    Announcement packets_[Slots];
    Model model_;
    std::vector<uint8> datagram_;
    uint32 commandCount_ = 0;
    uint32 fragments_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzHost& fixture = SharedFuzzHost();
    fixture.Rebuild(PeerState::Connected);
    Program(fixture, data, size).Run();
    fixture.Clear();
    return 0;
}

std::vector<FuzzInput> FuzzSeedInputs() { return FragmentSeedInputs(); }
