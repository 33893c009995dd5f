// The library as its callers see it: loaded at run time by path, the factory
// looked up by name, and every operation reached through a slot of the
// interface object. Two objects from two factory calls must be
// interchangeable, since the object itself holds nothing.
#include "Kivo.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <dlfcn.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

// Compiled in a translation unit that includes only the public header.
Kivo::uint32 TimeThroughInterface(Kivo::KivoInstance* instance);

namespace {

using namespace Kivo;

using Factory = int32 (*)(KivoInstance**);

// The library stays loaded and the objects alive until the process ends,
// as they do for every caller.
struct Loaded {
    void* library = nullptr;
    Factory factory = nullptr;
    KivoInstance* a = nullptr;
    KivoInstance* b = nullptr;
};
Loaded loaded;

uint16 BoundPort(Socket socket) {
    sockaddr_in sin{};
    socklen_t length = sizeof sin;
    getsockname(socket, reinterpret_cast<sockaddr*>(&sin), &length);
    return ntohs(sin.sin_port);
}

Buffer MakeBuffer(void* data, size_t length) {
    Buffer buffer;
    buffer.data = data;
    buffer.dataLength = length;
    return buffer;
}

class FrameInterface : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (loaded.library != nullptr)
            return;
        loaded.library = dlopen(KIVO_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, loaded.library) << dlerror();
        loaded.factory = reinterpret_cast<Factory>(dlsym(loaded.library, "GetKivoInstance"));
        ASSERT_NE(nullptr, loaded.factory) << "GetKivoInstance is not exported by that name";
        ASSERT_EQ(1, loaded.factory(&loaded.a));
        ASSERT_EQ(1, loaded.factory(&loaded.b));
    }
    void SetUp() override {
        ASSERT_NE(nullptr, loaded.a);
        ASSERT_NE(nullptr, loaded.b);
        a = loaded.a;
        b = loaded.b;
    }

    // 127.0.0.1 with the given port, resolved through the object.
    Address Loopback(KivoInstance* through, uint16 port) {
        Address address{0, port};
        EXPECT_EQ(0, through->SetAddressHost(&address, "127.0.0.1"));
        return address;
    }

    KivoInstance* a = nullptr;
    KivoInstance* b = nullptr;
};

TEST_F(FrameInterface, FactoryGivesDistinctObjects) {
    EXPECT_NE(a, b);
    EXPECT_EQ(nullptr, dlsym(loaded.library, "_ZN4Kivo10CreateHostEPKNS_7AddressEjjj"))
        << "library internals must stay hidden";
}

// The start count is library-wide: starts and stops through either object add up.
TEST_F(FrameInterface, NetworkStartIsShared) {
    EXPECT_EQ(nullptr, a->CreateHost(nullptr, 1, 0, 0)) << "no host before the network layer starts";
    EXPECT_EQ(0, a->Initialize());
    EXPECT_EQ(0, b->Initialize());
    a->Deinitialize();
    Socket socket = b->CreateSocket(SocketType::Datagram, nullptr);
    EXPECT_NE(InvalidSocket, socket) << "one start is still outstanding";
    a->DestroySocket(socket);
    b->Deinitialize();
    EXPECT_EQ(InvalidSocket, a->CreateSocket(SocketType::Datagram, nullptr));
}

TEST_F(FrameInterface, ClockIsShared) {
    a->SetTime(5000);
    uint32 now = b->GetTime();
    EXPECT_GE(now, 5000u);
    EXPECT_LT(now, 5100u);
    b->SetTime(1000);
    now = TimeThroughInterface(a);
    EXPECT_GE(now, 1000u);
    EXPECT_LT(now, 1100u);
}

TEST_F(FrameInterface, PacketsThroughEitherObject) {
    Packet* packet = a->CreatePacket("packet", 7, PacketFlagReliable);
    ASSERT_NE(nullptr, packet);
    EXPECT_EQ(7u, packet->dataLength);
    EXPECT_EQ(0u, packet->referenceCount);
    EXPECT_EQ(uint32(PacketFlagReliable), packet->flags);
    EXPECT_EQ(0, b->ResizePacket(packet, 10));
    std::memcpy(packet->data + 6, "foo", 4);
    EXPECT_EQ(0, std::memcmp("packetfoo", packet->data, 10));
    EXPECT_EQ(0, a->ResizePacket(packet, 4));
    EXPECT_EQ(4u, packet->dataLength);
    b->DestroyPacket(packet);
}

TEST_F(FrameInterface, LoopbackDatagramsThroughEitherObject) {
    ASSERT_EQ(0, a->Initialize());
    Address any = Loopback(a, 0);
    Address other{0, 0};
    ASSERT_EQ(0, b->SetAddressHost(&other, "127.0.0.1"));
    EXPECT_EQ(any.host, other.host) << "both objects resolve alike";

    Socket receiver = a->CreateSocket(SocketType::Datagram, &any);
    Socket sender = b->CreateSocket(SocketType::Datagram, &any);
    ASSERT_NE(InvalidSocket, receiver);
    ASSERT_NE(InvalidSocket, sender);
    Address destination = Loopback(b, BoundPort(receiver));

    char head[] = "kivo", tail[] = "-slots";
    Buffer out[2] = {MakeBuffer(head, 4), MakeBuffer(tail, 6)};
    ASSERT_EQ(10, a->SendSocket(sender, &destination, out, 2));

    WaitCondition condition = WaitCondition::Receive;
    ASSERT_EQ(0, b->WaitSocket(receiver, &condition, 1000));
    ASSERT_EQ(WaitCondition::Receive, condition);
    char got[16] = {};
    Buffer in = MakeBuffer(got, sizeof got);
    Address from{0, 0};
    ASSERT_EQ(10, a->ReceiveSocket(receiver, &from, &in, 1));
    EXPECT_EQ("kivo-slots", std::string(got, 10));
    EXPECT_EQ(any.host, from.host);
    EXPECT_EQ(BoundPort(sender), from.port);

    condition = WaitCondition::Receive;
    EXPECT_EQ(0, a->WaitSocket(receiver, &condition, 0));
    EXPECT_EQ(WaitCondition::None, condition);
    EXPECT_EQ(0, b->ReceiveSocket(receiver, &from, &in, 1)) << "nothing left";

    b->DestroySocket(receiver);
    a->DestroySocket(sender);
    b->Deinitialize();
}

// Slot 27 returns a connecting peer to its reset state, which frees its slot
// for the next connection.
TEST_F(FrameInterface, ResetPeerFreesTheSlotOfAConnectingPeer) {
    ASSERT_EQ(0, b->Initialize());
    Host* host = a->CreateHost(nullptr, 1, 0, 0);
    ASSERT_NE(nullptr, host);
    Address remote = Loopback(a, 9); // nothing is sent: the host is never serviced

    Peer* peer = b->ConnectHost(host, &remote, 2);
    ASSERT_NE(nullptr, peer);
    EXPECT_EQ(PeerState::Connecting, peer->state);
    EXPECT_EQ(remote.host, peer->address.host);
    EXPECT_EQ(nullptr, a->ConnectHost(host, &remote, 2)) << "the only slot is taken";

    a->ResetPeer(peer);
    EXPECT_EQ(PeerState::Disconnected, peer->state);
    EXPECT_EQ(0u, peer->address.host);
    EXPECT_EQ(0, peer->address.port);
    EXPECT_EQ(0u, peer->challenge);

    Peer* again = b->ConnectHost(host, &remote, 1);
    EXPECT_EQ(peer, again) << "the slot is free again";
    b->DestroyHost(host);
    a->Deinitialize();
}

} // namespace
