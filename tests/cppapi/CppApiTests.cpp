// The C++ API over real loopback hosts: ownership of sent packets, errors as
// values, events as values, the loader's failure kinds and the address text.
#include "KivoCpp.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

kivo::Library& TheLibrary() {
    static kivo::Library library = [] {
        auto started = kivo::Library::Linked();
        return started ? std::move(*started) : kivo::Library();
    }();
    return library;
}

// A server on a loopback port the system picked, and a client connected to it.
class CppApi : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(TheLibrary());
        auto server = TheLibrary().CreateHost({.address = kivo::LoopbackAddress(0), .peerCount = 4});
        auto client = TheLibrary().CreateHost({.peerCount = 2});
        ASSERT_TRUE(server && client);
        server_ = std::move(*server);
        client_ = std::move(*client);
        port_ = KivoTest::HostPort(server_.Get());
    }

    // Services both hosts until `done` says so or two seconds pass; every
    // event goes to `seen` first.
    bool PumpUntil(const std::function<bool()>& done,
                   const std::function<void(kivo::Host&, kivo::Event&)>& seen = {}) {
        auto until = Clock::now() + 2s;
        while (Clock::now() < until) {
            for (kivo::Host* host : {&server_, &client_}) {
                auto event = host->Service(1ms);
                if (!event)
                    return false;
                if (event->type != kivo::EventType::None && seen)
                    seen(*host, *event);
            }
            if (done())
                return true;
        }
        return false;
    }

    // Connects the client with the given channels; both peers connected.
    void Connect(kivo::uint32 channels) {
        auto peer = client_.Connect(kivo::LoopbackAddress(port_), channels);
        ASSERT_TRUE(peer);
        toServer_ = *peer;
        ASSERT_TRUE(PumpUntil([&] { return toServer_.Connected() && toClient_.Connected(); },
                              [&](kivo::Host& host, kivo::Event& event) {
                                  if (&host == &server_ && event.type == kivo::EventType::Connect)
                                      toClient_ = event.peer;
                              }));
    }

    kivo::Packet NewPacket(std::string_view text, kivo::Delivery delivery = kivo::Delivery::Reliable) {
        auto packet = TheLibrary().CreatePacket(kivo::AsBytes(text), delivery);
        return packet ? std::move(*packet) : kivo::Packet();
    }

    kivo::Host server_;
    kivo::Host client_;
    kivo::uint16 port_ = 0;
    kivo::Peer toServer_;
    kivo::Peer toClient_;
};

TEST_F(CppApi, ReliableAndUnreliablePacketsArriveAsEventsAndTheGoodbyeReachesBothSides) {
    Connect(2);
    ASSERT_TRUE(toServer_.Send(0, NewPacket("line")));
    ASSERT_TRUE(toServer_.Send(1, kivo::AsBytes("position"), kivo::Delivery::Unreliable));

    std::vector<std::pair<kivo::uint8, std::string>> received;
    ASSERT_TRUE(PumpUntil([&] { return received.size() == 2; }, [&](kivo::Host&, kivo::Event& event) {
        if (event.type == kivo::EventType::Receive) {
            EXPECT_EQ(event.peer, toClient_);
            EXPECT_EQ(event.packet.Reliable(), event.channel == 0);
            received.emplace_back(event.channel, std::string(kivo::AsText(event.Payload())));
        }
    }));
    EXPECT_EQ(received, (std::vector<std::pair<kivo::uint8, std::string>>{{0, "line"}, {1, "position"}}));

    // Everything acknowledged: nothing in flight, figures of a live connection.
    ASSERT_TRUE(PumpUntil([&] { return toServer_.Statistics().bytesInFlight == 0; }));
    kivo::PeerStatistics stats = toServer_.Statistics();
    EXPECT_LT(stats.roundTripTime, 500ms); // measured, no longer the initial guess
    EXPECT_EQ(stats.packetLoss, 0.0);
    EXPECT_EQ(stats.mtu, Kivo::DefaultMtu);
    EXPECT_EQ(stats.windowSize, Kivo::MaximumWindowSize);

    toServer_.Disconnect();
    int goodbyes = 0;
    ASSERT_TRUE(PumpUntil([&] { return goodbyes == 2; }, [&](kivo::Host&, kivo::Event& event) {
        if (event.type == kivo::EventType::Disconnect) {
            ++goodbyes;
            EXPECT_EQ(event.peer.State(), kivo::PeerState::Disconnected);
        }
    }));
}

// Every send takes its packet: after the call the caller's owner is empty,
// whether the packet was queued, refused or broadcast to nobody. Under the
// sanitizers a refused packet left behind leaks and a packet freed twice
// aborts, so the run itself checks the library's side of the rule.
TEST_F(CppApi, EverySendTakesThePacketWhateverTheResult) {
    auto connecting = client_.Connect(kivo::LoopbackAddress(port_), 1);
    ASSERT_TRUE(connecting);
    kivo::Packet packet = NewPacket("early");
    EXPECT_EQ(connecting->Send(0, std::move(packet)).GetError().code, kivo::Errc::NotConnected);
    EXPECT_FALSE(packet);
    connecting->Reset();

    Connect(2);
    struct Case {
        kivo::uint8 channel;
        kivo::Errc expected;
    };
    for (Case c : {Case{2, kivo::Errc::InvalidChannel}, Case{255, kivo::Errc::InvalidChannel}, Case{1, kivo::Errc::None}}) {
        kivo::Packet sent = NewPacket("data");
        EXPECT_EQ(toServer_.Send(c.channel, std::move(sent)).GetError().code, c.expected) << int(c.channel);
        EXPECT_FALSE(sent);
    }

    // Broadcast shares one packet among the connected peers, and destroys a
    // packet nobody took (the library does that itself).
    kivo::Packet shared = NewPacket("to all");
    server_.Broadcast(0, std::move(shared));
    EXPECT_FALSE(shared);
    toServer_.DisconnectNow();
    ASSERT_TRUE(PumpUntil([&] { return !toClient_.Connected(); }));
    server_.Broadcast(0, NewPacket("to nobody"));
}

// The lingering disconnect delivers what was queued, and both ends read
// why the connection ended.
TEST_F(CppApi, ALingeringDisconnectDeliversWhatWasQueuedAndEachEndHasItsReason) {
    Connect(1);
    ASSERT_TRUE(toServer_.SetTimeout(std::chrono::seconds(20)));
    EXPECT_EQ(toServer_.SetTimeout(std::chrono::milliseconds(0)).GetError().code, kivo::Errc::InvalidArgument);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(toServer_.Send(0, NewPacket("queued")));
    ASSERT_TRUE(toServer_.DisconnectLater());
    EXPECT_EQ(toServer_.Send(0, NewPacket("late")).GetError().code, kivo::Errc::NotConnected);
    int received = 0;
    bool serverEnded = false, clientEnded = false;
    ASSERT_TRUE(PumpUntil([&] { return serverEnded && clientEnded; }, [&](kivo::Host& host, kivo::Event& event) {
        received += event.type == kivo::EventType::Receive ? 1 : 0;
        if (event.type == kivo::EventType::Disconnect) {
            auto end = event.peer.End();
            ASSERT_TRUE(end);
            EXPECT_EQ(&host == &server_ ? kivo::DisconnectReason::Remote : kivo::DisconnectReason::Local, end->reason);
            (&host == &server_ ? serverEnded : clientEnded) = true;
        }
    }));
    EXPECT_EQ(10, received);
    EXPECT_EQ(toServer_.DisconnectLater().GetError().code, kivo::Errc::NotConnected);
    EXPECT_TRUE(client_.SetTimeouts(std::chrono::seconds(5), std::chrono::seconds(5)));
    EXPECT_EQ(client_.SetTimeouts(std::chrono::seconds(5), std::chrono::hours(24)).GetError().code,
              kivo::Errc::InvalidArgument);
    EXPECT_EQ(kivo::Peer().DisconnectLater().GetError().code, kivo::Errc::EmptyHandle);
    EXPECT_EQ(kivo::Peer().End().GetError().code, kivo::Errc::EmptyHandle);
}

TEST_F(CppApi, TheReceiveLimitIsSetAndReadBack) {
    auto figures = server_.ReceiveFigures();
    ASSERT_TRUE(figures);
    EXPECT_EQ(Kivo::DefaultHostReceiveLimit, figures->limit);
    EXPECT_EQ(0u, figures->heldBytes);
    ASSERT_TRUE(server_.SetReceiveLimit(Kivo::MinimumHostReceiveLimit));
    EXPECT_EQ(Kivo::MinimumHostReceiveLimit, server_.ReceiveFigures()->limit);
}

TEST_F(CppApi, RefusedRequestsSayWhatFailed) {
    EXPECT_EQ(TheLibrary().CreatePacket(std::size_t(Kivo::MaximumPacketLength) + 1, kivo::Delivery::Reliable)
                  .GetError()
                  .code,
              kivo::Errc::PacketTooLong);
    kivo::Packet packet = NewPacket("x");
    EXPECT_EQ(packet.Resize(std::size_t(Kivo::MaximumPacketLength) + 1).GetError().code, kivo::Errc::PacketTooLong);
    EXPECT_EQ(packet.Size(), 1u);

    // The port is taken by the fixture's server.
    EXPECT_EQ(TheLibrary().CreateHost({.address = kivo::LoopbackAddress(port_)}).GetError().code,
              kivo::Errc::HostFailed);
    EXPECT_EQ(TheLibrary().CreateHost({.peerCount = 65536}).GetError().code, kivo::Errc::HostFailed);

    auto full = TheLibrary().CreateHost({.peerCount = 0});
    ASSERT_TRUE(full);
    EXPECT_EQ(full->Connect(kivo::LoopbackAddress(port_), 1).GetError().code, kivo::Errc::NoFreePeer);

    EXPECT_EQ(kivo::Peer().Send(0, kivo::AsBytes("x"), kivo::Delivery::Reliable).GetError().code,
              kivo::Errc::EmptyHandle);
    EXPECT_EQ(kivo::Host().Service(0ms).GetError().code, kivo::Errc::EmptyHandle);
    EXPECT_EQ(kivo::Host().SetReceiveLimit(Kivo::DefaultHostReceiveLimit).GetError().code, kivo::Errc::EmptyHandle);
    EXPECT_EQ(server_.SetReceiveLimit(Kivo::MinimumHostReceiveLimit - 1).GetError().code,
              kivo::Errc::InvalidArgument);
    EXPECT_STREQ(kivo::Error{kivo::Errc::NoFreePeer}.Message(), "every peer slot of the host is in use");
}

TEST(CppApiLoader, EachFailureOfLoadingHasItsOwnError) {
    struct Case {
        const char* file;
        kivo::Errc expected;
    };
    for (Case c : {Case{"/nonexistent/libKivo_d.so", kivo::Errc::LibraryNotFound},
                   Case{KIVO_NO_FACTORY_PATH, kivo::Errc::FactoryMissing},
                   Case{KIVO_FAILING_FACTORY_PATH, kivo::Errc::FactoryFailed},
                   Case{KIVO_LIBRARY_PATH, kivo::Errc::None}}) {
        auto library = kivo::Library::Load(c.file);
        EXPECT_EQ(library.GetError().code, c.expected) << c.file;
        EXPECT_EQ(library.Ok(), c.expected == kivo::Errc::None);
    }
}

TEST(CppApiAddress, DottedQuadsReadAndWrittenBack) {
    struct Case {
        const char* text;
        bool valid;
    };
    for (Case c : {Case{"127.0.0.1", true}, Case{"0.0.0.0", true}, Case{"255.255.255.255", true},
                   Case{"10.1.2.3", true}, Case{"256.0.0.1", false}, Case{"1.2.3", false}, Case{"1.2.3.4.", false},
                   Case{"1..2.3", false}, Case{"01234.1.1.1", false}, Case{"a.b.c.d", false}, Case{"", false}}) {
        auto address = kivo::ParseAddress(c.text, 5000);
        ASSERT_EQ(address.has_value(), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(kivo::ToString(*address), std::string(c.text) + ":5000");
        }
    }
    // The host field is in network order, as the library keeps it.
    EXPECT_EQ(kivo::LoopbackAddress(1).host, KivoTest::Loopback(1).host);
}

} // namespace
