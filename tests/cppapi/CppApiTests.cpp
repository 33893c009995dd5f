// The C++ API over real loopback hosts: ownership of sent packets, errors as
// values, events as values, empty handles, the figures and event-loop hooks,
// the log handler, the loader's failure kinds and the address text. An
// interface object with a table of the test's choosing stands for an older
// library, or for one whose operations answer a given way.
#define KIVO_CPP_NO_OLD_NAMESPACE // nothing here uses the former name
#include "KivoCpp.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace KivoCpp;
using Clock = std::chrono::steady_clock;

// Runs the C++ API against real loopback hosts and against interface objects whose extension table
// a test replaces. HostPair makes a server and a client from one library, connects them and
// services both in turn until a condition holds. Empty handles are covered by lists of named
// checks that are built first and run afterwards. WithTable forwards the ordinary operations to
// the linked library, while Script supplies set answers for newer ones through static fields that
// tests fill in before a call. Everything rests on the one linked library that TheLibrary starts
// and keeps.
Library& TheLibrary() {
    // Runs once, at the first call. A failed start leaves an empty Library, from which no host can
    // be made, so the CppApi fixture stops in SetUp.
    static Library library = [] {
        auto started = Library::Linked();
        return started ? std::move(*started) : Library();
    }();
    return library;
}

// Checks both views of a result together: the code, and the conversion to bool, which must be true
// exactly when the code is Errc::None. A result that carried an error and still tested true would
// fail here.
template <class R>
bool Is(const R& result, Errc code) {
    return result.error().code == code && bool(result) == (code == Errc::None);
}

// A server on a loopback port the system picked, and a client connected to
// it, made through the given library.
class HostPair {
public:
    // Leaves both hosts empty if either could not be made, so tests check server_ and client_
    // before using them. The server asks for port 0, and the port it really got is read back for
    // the client.
    explicit HostPair(const Library& library) : library_(library) {
        auto server = library.CreateHost({.address = LoopbackAddress(0), .peerCount = 4});
        auto client = library.CreateHost({.peerCount = 2});
        if (server && client) {
            server_ = std::move(*server);
            client_ = std::move(*client);
            port_ = KivoTest::HostPort(server_.Get());
        }
    }

    // Services both hosts until `done` says so or two seconds pass; every
    // event goes to `seen` first.
    bool PumpUntil(const std::function<bool()>& done,
                   const std::function<void(Host&, Event&)>& seen = {}) {
        auto until = Clock::now() + 2s;
        while (Clock::now() < until) {
            // The hosts take turns with at most 1 ms each, so that neither waits long for an
            // answer that only the other host's service can produce.
            for (Host* host : {&server_, &client_}) {
                // The event owns its packet: one that `seen` does not move out is destroyed at the
                // end of this pass.
                auto event = host->Service(1ms);
                // A failed service ends the pump at once with false, without waiting for the two
                // seconds to pass.
                if (!event)
                    return false;
                if (event->type != EventType::None && seen)
                    seen(*host, *event);
            }
            // Asked only after both hosts were serviced, so at least one full pass runs even when
            // the condition already holds.
            if (done())
                return true;
        }
        return false;
    }

    // Connects the client with the given channels; true when both peers are.
    bool Connect(uint32 channels) {
        auto peer = client_.Connect(LoopbackAddress(port_), channels);
        if (!peer)
            return false;
        // Stored before the pump starts, because the condition below reads it after each pass.
        toServer_ = *peer;
        // Either side may finish first, so both are awaited. The server's peer is known only from
        // its own Connect event; until then an unset toClient_ reports that it is not connected.
        return PumpUntil([&] { return toServer_.Connected() && toClient_.Connected(); },
                         [&](Host& host, Event& event) {
                             if (&host == &server_ && event.type == EventType::Connect)
                                 toClient_ = event.peer;
                         });
    }

    // Creates the packet through the pair's own library, so a pair made over an older or scripted
    // table uses that one. A failed creation gives an empty Packet.
    Packet NewPacket(std::string_view text, Delivery delivery = Delivery::Reliable) const {
        auto packet = library_.CreatePacket(AsBytes(text), delivery);
        return packet ? std::move(*packet) : Packet();
    }

    // Held by reference: the library has to outlive the pair. CppApiScripted declares its library
    // before its pair for the same order.
    const Library& library_;
    Host server_;
    Host client_;
    uint16 port_ = 0;
    // The two ends of one connection: toServer_ is the client's peer and toClient_ the server's.
    // Tests go on reading both after the connection has ended.
    Peer toServer_;
    Peer toClient_;
};

class CppApi : public ::testing::Test, public HostPair {
protected:
    CppApi() : HostPair(TheLibrary()) {}
    // The check sits here because a fatal assertion cannot be used in a constructor, where the
    // hosts are made.
    void SetUp() override { ASSERT_TRUE(server_ && client_); }
};

TEST_F(CppApi, ReliableAndUnreliablePacketsArriveAsEventsAndTheGoodbyeReachesBothSides) {
    ASSERT_TRUE(Connect(2));
    ASSERT_TRUE(toServer_.Send(0, NewPacket("line")));
    ASSERT_TRUE(toServer_.Send(1, AsBytes("position"), Delivery::Unreliable));

    std::vector<std::pair<uint8, std::string>> received;
    ASSERT_TRUE(PumpUntil([&] { return received.size() == 2; }, [&](Host&, Event& event) {
        if (event.type == EventType::Receive) {
            EXPECT_EQ(event.peer, toClient_);
            // The reliable packet went out on channel 0 and the unreliable one on channel 1, so
            // the channel tells which delivery the packet must report.
            EXPECT_EQ(event.packet.Reliable(), event.channel == 0);
            // Copied into a string, since the payload is a view of a packet that goes away with
            // the event.
            received.emplace_back(event.channel, std::string(AsText(event.Payload())));
        }
    }));
    EXPECT_EQ(received, (std::vector<std::pair<uint8, std::string>>{{0, "line"}, {1, "position"}}));

    toServer_.Disconnect();
    // One goodbye from each host. The peer must already be in the Disconnected state when the
    // event is handed out.
    int goodbyes = 0;
    ASSERT_TRUE(PumpUntil([&] { return goodbyes == 2; }, [&](Host&, Event& event) {
        if (event.type == EventType::Disconnect) {
            ++goodbyes;
            EXPECT_EQ(event.peer.State(), PeerState::Disconnected);
        }
    }));
}

// Every send takes its packet: after the call the caller's owner is empty,
// whether the packet was queued, refused or broadcast to nobody. Under the
// sanitizers a refused packet left behind leaks and a packet freed twice
// aborts, so the run itself checks the library's side of the rule.
TEST_F(CppApi, EverySendTakesThePacketWhateverTheResult) {
    auto connecting = client_.Connect(LoopbackAddress(port_), 1);
    ASSERT_TRUE(connecting);
    Packet packet = NewPacket("early");
    // Nothing has been serviced since Connect, so the peer is still connecting and the send has to
    // be refused.
    EXPECT_TRUE(Is(connecting->Send(0, std::move(packet)), Errc::NotConnected));
    EXPECT_FALSE(packet);
    // Ends the half-open attempt, so that the connection made below is the client's only one.
    connecting->Reset();

    ASSERT_TRUE(Connect(2));
    struct Case {
        uint8 channel;
        Errc expected;
    };
    // With two channels, 2 is the first number past the end, 255 the largest a uint8 holds, and 1
    // the last channel that exists.
    for (Case c : {Case{2, Errc::InvalidChannel}, Case{255, Errc::InvalidChannel}, Case{1, Errc::None}}) {
        Packet sent = NewPacket("data");
        EXPECT_TRUE(Is(toServer_.Send(c.channel, std::move(sent)), c.expected)) << int(c.channel);
        EXPECT_FALSE(sent);
    }

    // Broadcast shares one packet among the connected peers, and destroys a
    // packet nobody took (the library does that itself).
    Packet shared = NewPacket("to all");
    server_.Broadcast(0, std::move(shared));
    EXPECT_FALSE(shared);
    toServer_.DisconnectNow();
    // The server must have noticed the drop first; otherwise the next broadcast would still find a
    // connected peer to share the packet with.
    ASSERT_TRUE(PumpUntil([&] { return !toClient_.Connected(); }));
    server_.Broadcast(0, NewPacket("to nobody"));
}

// The lingering disconnect delivers what was queued, refuses what comes
// after as closing, and both ends read why the connection ended.
TEST_F(CppApi, ALingeringDisconnectDeliversWhatWasQueuedAndEachEndHasItsReason) {
    ASSERT_TRUE(Connect(1));
    ASSERT_TRUE(toServer_.SetTimeout(20s));
    // Zero is refused as an argument error even though the peer is connected and has just accepted
    // 20 s.
    EXPECT_TRUE(Is(toServer_.SetTimeout(0ms), Errc::InvalidArgument));
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(toServer_.Send(0, NewPacket("queued")));
    // No host is serviced between the sends and this call, so none of the ten packets can have
    // been acknowledged yet and the disconnect has something to wait for.
    ASSERT_TRUE(toServer_.DisconnectLater());
    EXPECT_TRUE(Is(toServer_.Send(0, NewPacket("late")), Errc::Closing));
    int received = 0;
    bool serverEnded = false, clientEnded = false;
    ASSERT_TRUE(PumpUntil([&] { return serverEnded && clientEnded; }, [&](Host& host, Event& event) {
        received += event.type == EventType::Receive ? 1 : 0;
        if (event.type == EventType::Disconnect) {
            auto end = event.peer.End();
            // A fatal assertion leaves only the lambda. The flag below then stays false, and the
            // pump fails when its time runs out.
            ASSERT_TRUE(end);
            // The same end has two reasons: Local at the client, which asked for it, and Remote at
            // the server.
            EXPECT_EQ(&host == &server_ ? DisconnectReason::Remote : DisconnectReason::Local, end->reason);
            (&host == &server_ ? serverEnded : clientEnded) = true;
        }
    }));
    EXPECT_EQ(10, received);
    // Once the connection has ended, the refusal changes from Closing to NotConnected.
    EXPECT_TRUE(Is(toServer_.DisconnectLater(), Errc::NotConnected));
    EXPECT_TRUE(client_.SetTimeouts(5s, 5s));
    // The same call passes with 5 s as its second value and fails with 24 h, so that value has an
    // upper limit.
    EXPECT_TRUE(Is(client_.SetTimeouts(5s, 24h), Errc::InvalidArgument));
}

TEST_F(CppApi, TheReceiveLimitIsSetAndReadBack) {
    auto figures = server_.ReceiveFigures();
    ASSERT_TRUE(figures);
    EXPECT_EQ(Kivo::DefaultHostReceiveLimit, figures->limit);
    // Nothing has arrived yet, so no bytes count against the limit.
    EXPECT_EQ(0u, figures->heldBytes);
    ASSERT_TRUE(server_.SetReceiveLimit(Kivo::MinimumHostReceiveLimit));
    EXPECT_EQ(Kivo::MinimumHostReceiveLimit, server_.ReceiveFigures()->limit);
    // The minimum itself was accepted just above and one byte less is refused: the bound is
    // inclusive.
    EXPECT_TRUE(Is(server_.SetReceiveLimit(Kivo::MinimumHostReceiveLimit - 1), Errc::InvalidArgument));
}

TEST_F(CppApi, RefusedRequestsSayWhatFailed) {
    // Widened before the addition, so the sum is a std::size_t. One past the maximum is the
    // smallest length that must be refused.
    EXPECT_TRUE(Is(TheLibrary().CreatePacket(std::size_t(Kivo::MaximumPacketLength) + 1, Delivery::Reliable),
                   Errc::PacketTooLong));
    Packet packet = NewPacket("x");
    EXPECT_TRUE(Is(packet.Resize(std::size_t(Kivo::MaximumPacketLength) + 1), Errc::PacketTooLong));
    // A refused resize leaves the packet as it was, with the single byte of "x".
    EXPECT_EQ(packet.Size(), 1u);

    // The port is taken by the fixture's server, and the error says so.
    auto taken = TheLibrary().CreateHost({.address = LoopbackAddress(port_)});
    EXPECT_TRUE(Is(taken, Errc::HostFailed));
    // The system's error number travels beside the Errc, and Message turns it into the words after
    // the colon.
    EXPECT_EQ(taken.error().systemError, EADDRINUSE);
    EXPECT_EQ(taken.error().Message(), "the host's socket could not be created or bound: port in use");
    // 65536 would become 0 if it were cut to 16 bits; it must be refused, not narrowed.
    EXPECT_TRUE(Is(TheLibrary().CreateHost({.peerCount = 65536}), Errc::InvalidArgument));

    // A host without peer slots is allowed. Its first Connect has no slot to take, which reaches
    // NoFreePeer without filling a host.
    auto full = TheLibrary().CreateHost({.peerCount = 0});
    ASSERT_TRUE(full);
    EXPECT_TRUE(Is(full->Connect(LoopbackAddress(port_), 1), Errc::NoFreePeer));
    EXPECT_TRUE(Is(TheLibrary().Resolve(nullptr, 1), Errc::InvalidArgument));
}

// The figures count what went through, are cheap to read while the
// connection lives, and are still there at its Disconnect event.
TEST_F(CppApi, TheFiguresCountTheTrafficAndOutliveTheConnection) {
    ASSERT_TRUE(Connect(2));
    constexpr int Sent = 10;
    const std::string payload(100, 'p');
    for (int i = 0; i < Sent; ++i)
        ASSERT_TRUE(toServer_.Send(0, NewPacket(payload)));
    int received = 0;
    // Waits for the acknowledgements as well as the deliveries. The server can hold all ten
    // packets while the last acknowledgements are still on their way, and the client's queued
    // bytes checked below need not be zero by then.
    ASSERT_TRUE(PumpUntil(
        [&] {
            auto figures = toServer_.Statistics();
            return received == Sent && figures && figures->bytesInFlight == 0;
        },
        [&](Host&, Event& event) { received += event.type == EventType::Receive ? 1 : 0; }));

    auto client = toServer_.Statistics();
    auto server = toClient_.Statistics();
    ASSERT_TRUE(client && server) << client.error().Message();
    EXPECT_EQ(client->packetsSent, uint64(Sent));
    EXPECT_EQ(server->packetsReceived, uint64(Sent));
    // A lower bound: ten payloads of 100 bytes make 1000, and whatever else is counted comes on
    // top.
    EXPECT_GE(client->bytesSent, uint64(Sent) * payload.size());
    EXPECT_GT(client->datagramsSent, 0u);
    EXPECT_GT(client->datagramsReceived, 0u);
    EXPECT_EQ(client->reliableBytesQueued, 0u);
    EXPECT_EQ(client->channelCount, 2u);
    EXPECT_LT(client->roundTripTime, 500ms); // measured, no longer the initial guess
    EXPECT_EQ(client->packetLoss, 0.0);
    EXPECT_EQ(client->mtu, Kivo::DefaultMtu);

    auto channel = toServer_.ChannelStatistics(0);
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->reliableQueued + channel->unreliableQueued, 0u);
    // The connection was made with channels 0 and 1, so 2 is the first invalid index.
    EXPECT_TRUE(Is(toServer_.ChannelStatistics(2), Errc::InvalidChannel));

    auto host = client_.Statistics();
    ASSERT_TRUE(host);
    // The host's totals include this peer's traffic, so they cannot be smaller than the peer's
    // own.
    EXPECT_GE(host->datagramsSent, client->datagramsSent);
    EXPECT_GE(host->bytesReceived, client->bytesReceived);

    toServer_.Disconnect();
    bool ended = false;
    ASSERT_TRUE(PumpUntil([&] { return ended; }, [&](Host& at, Event& event) {
        if (&at == &server_ && event.type == EventType::Disconnect) {
            auto atEnd = event.peer.Statistics();
            ASSERT_TRUE(atEnd);
            // Read inside the event from the server's peer: the ten packets must still be counted
            // although the connection is over.
            EXPECT_EQ(atEnd->packetsReceived, uint64(Sent));
            ended = true;
        }
    }));
}

// Two hosts driven only by their sockets and the time their next service is
// due, as a program's own event loop would: each waits in poll, never longer
// than the earlier host's due time, and services with time-out 0.
TEST_F(CppApi, HostsDrivenFromTheProgramsOwnLoopConnectAndDeliver) {
    auto bound = server_.BoundAddress();
    ASSERT_TRUE(bound) << bound.error().Message();
    EXPECT_EQ(bound->port, port_);
    auto serverSocket = server_.Socket();
    auto clientSocket = client_.Socket();
    ASSERT_TRUE(serverSocket && clientSocket);

    ASSERT_TRUE(client_.Connect(LoopbackAddress(port_), 1));
    // If a pending Connect did not show up in the due time, the poll below could sleep up to the
    // deadline while the client had work to do.
    auto due = client_.ServiceDue();
    ASSERT_TRUE(due);
    EXPECT_LT(*due, NothingDue); // the Connect waits for its answer

    std::string delivered;
    auto until = Clock::now() + 5s;
    while (delivered.empty() && Clock::now() < until) {
        // The earlier due time limits the wait, because work that is due by the clock does not
        // make a socket readable.
        std::chrono::milliseconds wait = std::min(*server_.ServiceDue(), *client_.ServiceDue());
        // Caps the wait at the time left, so a NothingDue cannot overrun the deadline. If the
        // deadline passes in between, this is negative, and the clamp to 0 keeps poll from reading
        // it as a wait without end.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        pollfd fds[2] = {{*serverSocket, POLLIN, 0}, {*clientSocket, POLLIN, 0}};
        ::poll(fds, 2, int(std::max(0ms, std::min(wait, left)).count()));
        // Both hosts are serviced whatever poll returned: running out of time means that a due
        // time has come, not that there is nothing to do.
        for (Host* host : {&server_, &client_}) {
            // Takes events until None, so that one wake-up handles what is waiting. The bound of
            // 64 keeps one busy host from holding the loop.
            for (int i = 0; i < 64; ++i) {
                auto event = host->Service(0ms);
                ASSERT_TRUE(event);
                if (event->type == EventType::None)
                    break;
                // The server gets a Connect event too, so the host is checked to have only the
                // client send.
                if (event->type == EventType::Connect && host == &client_) {
                    ASSERT_TRUE(event->peer.Send(0, AsBytes("through the loop"), Delivery::Reliable));
                }
                if (event->type == EventType::Receive)
                    delivered = AsText(event->Payload());
            }
        }
    }
    EXPECT_EQ(delivered, "through the loop");
}

// ------------------------------------------------------------ empty handles

struct Case {
    // Printed after the kind of handle when a check fails, as in "Host().Service".
    const char* call;
    std::function<bool()> defined; // true when the call gave its neutral answer
};

// The lambdas copy the peer, so they can run after a temporary such as Peer() is gone. The copy is
// const inside them, so each operation here must be callable on a const Peer.
std::vector<Case> PeerCases(const Peer& peer) {
    auto empty = [](const auto& result) { return Is(result, Errc::EmptyHandle); };
    return {
        {"bool", [=] { return !peer && peer.Get() == nullptr; }},
        {"==", [=] { return peer == Peer(); }},
        {"Id", [=] { return peer.Id() == Kivo::NoPeerId; }},
        {"State", [=] { return peer.State() == PeerState::Disconnected && !peer.Connected(); }},
        {"RemoteAddress", [=] { return peer.RemoteAddress().host == 0 && peer.RemoteAddress().port == 0; }},
        {"RemoteEndpoint", [=] { return peer.RemoteEndpoint().family == AddressFamily::None; }},
        {"ChannelCount", [=] { return peer.ChannelCount() == 0; }},
        {"Data", [=] { return peer.Data() == nullptr; }},
        {"SetData", [=] {
             // A real address, so the refusal cannot be put down to a null argument; Data staying
             // null shows that nothing was stored.
             static int marker;
             return empty(peer.SetData(&marker)) && peer.Data() == nullptr;
         }},
        {"Statistics", [=] { return empty(peer.Statistics()); }},
        {"ChannelStatistics", [=] { return empty(peer.ChannelStatistics(0)); }},
        {"Send packet", [=] {
             // The packet comes from the linked library, as an empty peer has none to make it
             // with. The send must take it even though there is nowhere to send it.
             Packet packet = *TheLibrary().CreatePacket(AsBytes("x"), Delivery::Reliable);
             return empty(peer.Send(0, std::move(packet))) && !packet;
         }},
        {"Send bytes", [=] { return empty(peer.Send(0, AsBytes("x"), Delivery::Unreliable)); }},
        {"DisconnectLater", [=] { return empty(peer.DisconnectLater()); }},
        {"End", [=] { return empty(peer.End()); }},
        {"SetTimeout", [=] { return empty(peer.SetTimeout(1s)); }},
        {"Disconnect, DisconnectNow, Reset, Ping, ConfigureThrottle", [=] {
             // These return nothing, so coming through them without a crash is the whole check.
             peer.Disconnect();
             peer.DisconnectNow();
             peer.Reset();
             peer.Ping();
             peer.ConfigureThrottle(1s, 2, 2);
             return true;
         }},
    };
}

// The checks refer to the caller's host instead of copying it, so that host has to exist until
// they have run.
std::vector<Case> HostCases(Host& host) {
    auto empty = [](const auto& result) { return Is(result, Errc::EmptyHandle); };
    return {
        {"bool", [&] { return !host && host.Get() == nullptr; }},
        {"Connect", [&] { return empty(host.Connect(LoopbackAddress(1), 1)); }},
        {"Connect endpoint", [&] { return empty(host.Connect(LoopbackEndpoint(1), 1)); }},
        {"ConnectByName", [&] { return empty(host.ConnectByName("localhost", 1, 1)); }},
        {"ConnectSecure endpoint", [&] { return empty(host.ConnectSecure(LoopbackEndpoint(1), 1, std::nullopt)); }},
        {"BoundEndpoint", [&] { return empty(host.BoundEndpoint()); }},
        {"Reaches", [&] { return !host.Reaches(LoopbackEndpoint(1)) && !host.Reaches(ToEndpoint(LoopbackAddress(1))); }},
        {"Service", [&] { return empty(host.Service(0ms)); }},
        {"Send", [&] {
             // As with an empty peer, the packet is real and must be gone after the refusal. The
             // target peer is empty as well, so neither handle can supply a library.
             Packet packet = *TheLibrary().CreatePacket(AsBytes("x"), Delivery::Reliable);
             return empty(host.Send(Peer(), 0, std::move(packet))) && !packet;
         }},
        {"Broadcast", [&] {
             Packet packet = *TheLibrary().CreatePacket(AsBytes("x"), Delivery::Reliable);
             host.Broadcast(0, std::move(packet)); // destroyed here: the sanitizers see a leak
             return !packet;
         }},
        {"SetReceiveLimit", [&] { return empty(host.SetReceiveLimit(Kivo::DefaultHostReceiveLimit)); }},
        {"SetTimeouts", [&] { return empty(host.SetTimeouts(1s, 1s)); }},
        {"ReceiveFigures", [&] { return empty(host.ReceiveFigures()); }},
        {"Statistics", [&] { return empty(host.Statistics()); }},
        {"SetTransport", [&] { return empty(host.SetTransport({1u << 20, Kivo::CongestionControl::Model, 0})); }},
        {"Transport", [&] { return empty(host.Transport()); }},
        {"Socket", [&] { return empty(host.Socket()); }},
        {"BoundAddress", [&] { return empty(host.BoundAddress()); }},
        {"ServiceDue", [&] { return empty(host.ServiceDue()); }},
        {"Flush, LimitBandwidth, Reset", [&] {
             // Reset comes last, and the host must still be empty after it.
             host.Flush();
             host.LimitBandwidth(1000, 1000);
             host.Reset();
             return !host;
         }},
    };
}

std::vector<Case> PacketCases(Packet& packet) {
    return {
        {"bool", [&] { return !packet && packet.Get() == nullptr; }},
        {"Bytes", [&] { return packet.Bytes().empty() && packet.MutableBytes().empty() && packet.Size() == 0; }},
        {"Reliable", [&] { return !packet.Reliable(); }},
        {"Resize", [&] { return Is(packet.Resize(4), Errc::EmptyHandle); }},
        {"Release, Reset", [&] {
             // Reset goes first, so Release is also tried on a handle that was just reset.
             packet.Reset();
             return packet.Release() == nullptr;
         }},
    };
}

std::vector<Case> LibraryCases(Library& library) {
    auto empty = [](const auto& result) { return Is(result, Errc::EmptyHandle); };
    return {
        {"bool", [&] { return !library && library.Interface() == nullptr; }},
        {"CreateHost", [&] { return empty(library.CreateHost({})); }},
        {"CreatePacket bytes", [&] { return empty(library.CreatePacket(AsBytes("x"), Delivery::Reliable)); }},
        {"CreatePacket length", [&] { return empty(library.CreatePacket(std::size_t(4), Delivery::Reliable)); }},
        {"Resolve", [&] { return empty(library.Resolve("localhost", 1)); }},
        {"ResolveAll", [&] { return empty(library.ResolveAll("localhost", 1)); }},
        {"ParseEndpoint", [&] { return empty(library.ParseEndpoint("::1", 1)); }},
        {"ToString", [&] { return library.ToString(LoopbackEndpoint(1)).empty(); }},
        {"CreateHost on an endpoint", [&] {
             HostOptions options;
             options.endpoint = AnyEndpoint();
             return empty(library.CreateHost(options));
         }},
        {"Time", [&] { return library.Time() == 0ms; }},
        {"LastSystemError", [&] { return !library.LastSystemError(); }},
        {"SetLogHandler", [&] { return empty(library.SetLogHandler([](LogLevel, std::error_code, std::string_view) {})); }},
        {"ClearLogHandler, Reset", [&] {
             library.ClearLogHandler();
             library.Reset();
             return !library;
         }},
        {"Start, MakePacket", [&] {
             // These two take an interface pointer instead of being called on a handle. A null
             // pointer has to be answered the way an empty handle is.
             return empty(Library::Start(nullptr)) && empty(MakePacket(nullptr, AsBytes("x"), Delivery::Reliable));
         }},
    };
}

// Every operation of the C++ API on every kind of empty handle, including
// the None event's peer and handles given an interface but no object.
TEST(CppApiEmpty, EveryOperationOfAnEmptyHandleIsDefined) {
    // A real interface, for handles that have a library but no object. Testing the interface
    // pointer alone would let their null object through to the library.
    KivoInstance* kivo = TheLibrary().Interface();
    ASSERT_NE(kivo, nullptr);
    // A default event is a None event; its peer and its packet are put through the same checks as
    // the other empty handles.
    Event none;
    auto noneEvent = Host(kivo, nullptr).Service(0ms); // an empty host gives no event either
    EXPECT_TRUE(Is(noneEvent, Errc::EmptyHandle));
    EXPECT_TRUE(none.Payload().empty() && !none.packet && none.channel == 0);

    // One kind of empty handle, with the checks for its type.
    struct Flavour {
        const char* name;
        std::vector<Case> cases;
    };
    // Named objects and not temporaries, because the host, packet and library checks keep
    // references to them until the loop at the end has run.
    Host hostDefault, hostWithInterface(kivo, nullptr);
    Packet packetDefault, packetWithInterface(kivo, nullptr), packetWithoutInterface(nullptr, nullptr);
    Library library;
    std::vector<Flavour> flavours = {
        {"Peer()", PeerCases(Peer())},
        {"Peer(kivo, null)", PeerCases(Peer(kivo, nullptr))},
        {"the None event's peer", PeerCases(none.peer)},
        {"Host()", HostCases(hostDefault)},
        {"Host(kivo, null)", HostCases(hostWithInterface)},
        {"Packet()", PacketCases(packetDefault)},
        {"Packet(kivo, null)", PacketCases(packetWithInterface)},
        {"Packet(null, null)", PacketCases(packetWithoutInterface)},
        {"the None event's packet", PacketCases(none.packet)},
        {"Library()", LibraryCases(library)},
    };
    for (Flavour& flavour : flavours)
        for (Case& c : flavour.cases)
            EXPECT_TRUE(c.defined()) << flavour.name << "." << c.call;
}

// --------------------------------------------- tables of the test's choosing

// An interface object over the linked library's, whose extension table is
// the one it is given: what an older library, or one whose operations answer
// as a test scripts them, looks like to the C++ API.
class WithTable final : public Kivo::KivoInstance {
public:
    // Stores the pointer alone, so the table has to outlive this object. No member function reads
    // it: it is there for GetKivoExtensions to find.
    explicit WithTable(const Kivo::KivoExtensions* table) : table_(table) {}

    // From here to QueueAcknowledgement each call is passed on unchanged. Hosts, peers and packets
    // made through this object are therefore the linked library's own, and its clock and
    // initialization are shared.
    Kivo::int32 Initialize() override { return Real()->Initialize(); }
    void Deinitialize() override { Real()->Deinitialize(); }
    uint32 GetTime() override { return Real()->GetTime(); }
    void SetTime(uint32 time) override { Real()->SetTime(time); }
    Kivo::Socket CreateSocket(Kivo::SocketType type, const Address* address) override {
        return Real()->CreateSocket(type, address);
    }
    Kivo::Socket AcceptSocket(Kivo::Socket socket, Address* address) override {
        return Real()->AcceptSocket(socket, address);
    }
    Kivo::int32 ConnectSocket(Kivo::Socket socket, const Address* address) override {
        return Real()->ConnectSocket(socket, address);
    }
    Kivo::int32 SendSocket(Kivo::Socket socket, const Address* address, const Kivo::Buffer* buffers,
                           uint32 count) override {
        return Real()->SendSocket(socket, address, buffers, count);
    }
    Kivo::int32 ReceiveSocket(Kivo::Socket socket, Address* address, Kivo::Buffer* buffers, uint32 count) override {
        return Real()->ReceiveSocket(socket, address, buffers, count);
    }
    Kivo::int32 WaitSocket(Kivo::Socket socket, Kivo::WaitCondition* condition, uint32 timeout) override {
        return Real()->WaitSocket(socket, condition, timeout);
    }
    void DestroySocket(Kivo::Socket socket) override { Real()->DestroySocket(socket); }
    Kivo::int32 SetAddressHost(Address* address, const char* name) override {
        return Real()->SetAddressHost(address, name);
    }
    Kivo::int32 GetAddressHost(const Address* address, char* name, uint32 length) override {
        return Real()->GetAddressHost(address, name, length);
    }
    Kivo::Packet* CreatePacket(const void* data, uint32 length, uint32 flags) override {
        return Real()->CreatePacket(data, length, flags);
    }
    void DestroyPacket(Kivo::Packet* packet) override { Real()->DestroyPacket(packet); }
    Kivo::int32 ResizePacket(Kivo::Packet* packet, uint32 length) override {
        return Real()->ResizePacket(packet, length);
    }
    Kivo::Host* CreateHost(const Address* address, uint32 peers, uint32 in, uint32 out) override {
        return Real()->CreateHost(address, peers, in, out);
    }
    void DestroyHost(Kivo::Host* host) override { Real()->DestroyHost(host); }
    Kivo::Peer* ConnectHost(Kivo::Host* host, const Address* address, uint32 channels) override {
        return Real()->ConnectHost(host, address, channels);
    }
    Kivo::int32 ServiceHost(Kivo::Host* host, Kivo::Event* event, uint32 timeout) override {
        return Real()->ServiceHost(host, event, timeout);
    }
    void FlushHost(Kivo::Host* host) override { Real()->FlushHost(host); }
    void BroadcastPacket(Kivo::Host* host, uint8 channel, Kivo::Packet* packet) override {
        Real()->BroadcastPacket(host, channel, packet);
    }
    void LimitHostBandwidth(Kivo::Host* host, uint32 in, uint32 out) override {
        Real()->LimitHostBandwidth(host, in, out);
    }
    void ThrottleHostBandwidth(Kivo::Host* host) override { Real()->ThrottleHostBandwidth(host); }
    Kivo::int32 SendPacket(Kivo::Peer* peer, uint8 channel, Kivo::Packet* packet) override {
        return Real()->SendPacket(peer, channel, packet);
    }
    Kivo::Packet* ReceivePacket(Kivo::Peer* peer, uint8 channel) override {
        return Real()->ReceivePacket(peer, channel);
    }
    void PingPeer(Kivo::Peer* peer) override { Real()->PingPeer(peer); }
    void ResetPeer(Kivo::Peer* peer) override { Real()->ResetPeer(peer); }
    void DisconnectPeer(Kivo::Peer* peer) override { Real()->DisconnectPeer(peer); }
    void DisconnectPeerNow(Kivo::Peer* peer) override { Real()->DisconnectPeerNow(peer); }
    void ConfigurePeerThrottle(Kivo::Peer* peer, uint32 interval, uint32 up, uint32 down) override {
        Real()->ConfigurePeerThrottle(peer, interval, up, down);
    }
    Kivo::int32 ThrottlePeer(Kivo::Peer* peer, uint32 roundTripTime) override {
        return Real()->ThrottlePeer(peer, roundTripTime);
    }
    void ResetPeerQueues(Kivo::Peer* peer) override { Real()->ResetPeerQueues(peer); }
    Kivo::OutgoingCommand* QueueOutgoingCommand(Kivo::Peer* peer, const Kivo::Command* command, Kivo::Packet* packet,
                                                uint32 offset, uint16 length) override {
        return Real()->QueueOutgoingCommand(peer, command, packet, offset, length);
    }
    Kivo::IncomingCommand* QueueIncomingCommand(Kivo::Peer* peer, const Kivo::Command* command,
                                                Kivo::Packet* packet, uint32 fragments) override {
        return Real()->QueueIncomingCommand(peer, command, packet, fragments);
    }
    Kivo::Acknowledgement* QueueAcknowledgement(Kivo::Peer* peer, const Kivo::Command* command,
                                                uint32 sentTime) override {
        return Real()->QueueAcknowledgement(peer, command, sentTime);
    }

private:
    // TheLibrary starts the library on first use, so a WithTable works even when its test is the
    // first to run.
    static Kivo::KivoInstance* Real() { return TheLibrary().Interface(); }
    // Right after the object's own table pointer, where GetKivoExtensions
    // looks for the extension table.
    [[maybe_unused]] const Kivo::KivoExtensions* table_;
};

// Returns a copy, so that OlderTable and Script::Table can change entries without touching the
// linked library's table.
Kivo::KivoExtensions RealTable() { return *Kivo::GetKivoExtensions(TheLibrary().Interface()); }

// A library of extension table version 1: none of the later operations.
Kivo::KivoExtensions OlderTable() {
    Kivo::KivoExtensions table = RealTable();
    table.version = 1;
    // The stated size ends just before GetPeerStatistics. The copy still holds the pointers from
    // there on, but by its version and size they do not belong to the table.
    table.size = offsetof(Kivo::KivoExtensions, GetPeerStatistics);
    return table;
}

// Operations that answer what the test sets, and remember what they were given.
struct Script {
    // Static, because table entries are plain function pointers with no object to reach. The
    // values outlast a test, so each test sets the ones it depends on.
    static inline Kivo::SendRefusal refusal = Kivo::SendRefusal::None;
    static inline Kivo::int32 systemError = 0;
    static inline uint32 due = 0;
    static inline Kivo::PeerStatistics figures{};
    static inline Kivo::LogHandler handler = nullptr;
    static inline void* context = nullptr;
    static inline Kivo::LogLevel level = Kivo::LogLevel::Error;

    // Keeps the ownership rule of a real send: an accepted packet belongs to the library and is
    // destroyed here, while a refused one stays with the caller, which then has to destroy it.
    static Kivo::SendRefusal Send(Kivo::Peer*, uint8, Kivo::Packet* packet) {
        if (refusal == Kivo::SendRefusal::None)
            TheLibrary().Interface()->DestroyPacket(packet); // as if sent: the library's now
        return refusal;
    }
    static Kivo::int32 LastError() { return systemError; }
    static uint32 Due(Kivo::Host*) { return due; }
    // Stands for a host without a usable socket; the API has to turn this value into an error.
    static Kivo::Socket NoSocket(const Kivo::Host*) { return Kivo::InvalidSocket; }
    static Kivo::int32 Figures(const Kivo::Peer*, Kivo::PeerStatistics* out, uint32 size) {
        // Writes only when the caller's record has room for the whole structure; a smaller size
        // gives -1 and leaves the record untouched.
        if (size < sizeof *out)
            return -1;
        *out = figures;
        return 0;
    }
    // Only records the registration. The test then calls the handler with its context itself, as
    // the library would.
    static void SetLog(Kivo::LogHandler h, void* c, Kivo::LogLevel l) {
        handler = h;
        context = c;
        level = l;
    }

    // Starts from a copy of the real table and keeps its version and size, so the replaced entries
    // count as present. Entries not replaced still reach the linked library.
    static Kivo::KivoExtensions Table() {
        Kivo::KivoExtensions table = RealTable();
        table.SendPacketChecked = Send;
        table.GetLastSystemError = LastError;
        table.GetHostServiceDue = Due;
        table.GetHostSocket = NoSocket;
        table.GetPeerStatistics = Figures;
        table.SetLogHandler = SetLog;
        return table;
    }
};

// A library started through an interface object with the given table.
class TableLibrary {
public:
    // Keeps its own copy of the table and points object_ at that copy, as the argument may be a
    // temporary. A failed start leaves library empty, which Ready reports.
    explicit TableLibrary(const Kivo::KivoExtensions& table) : table_(table), object_(&table_) {
        auto started = Library::Start(&object_);
        if (started)
            library = std::move(*started);
    }
    // Also confirms that the lookup really finds the given table. If table_ sat elsewhere in the
    // object, the tests would not be running against the table they chose.
    bool Ready() const { return library && Kivo::GetKivoExtensions(&object_) == &table_; }

    // The order of these members matters: object_ points at table_, and library uses object_.
    // Destruction runs in reverse, so the library goes first.
    Kivo::KivoExtensions table_;
    WithTable object_;
    Library library;
};

// With an older library every newer operation says it is not supported,
// and sends say why they were refused from what the library checks.
TEST(CppApiTables, AnOlderLibraryAnswersNotSupportedAndSendsStillSayWhy) {
    TableLibrary older(OlderTable());
    ASSERT_TRUE(older.Ready());
    // Declared after the library it refers to, so the hosts are destroyed while the library still
    // exists.
    HostPair pair(older.library);
    ASSERT_TRUE(pair.server_ && pair.client_);
    auto connecting = pair.client_.Connect(LoopbackAddress(pair.port_), 2);
    ASSERT_TRUE(connecting);
    EXPECT_TRUE(Is(connecting->Send(0, pair.NewPacket("early")), Errc::NotConnected));
    connecting->Reset();

    ASSERT_TRUE(pair.Connect(2));
    EXPECT_TRUE(Is(pair.toServer_.Send(2, pair.NewPacket("x")), Errc::InvalidChannel));
    ASSERT_TRUE(pair.toServer_.Send(1, pair.NewPacket("sent the old way")));
    bool received = false;
    ASSERT_TRUE(pair.PumpUntil([&] { return received; }, [&](Host&, Event& event) {
        received = event.type == EventType::Receive && AsText(event.Payload()) == "sent the old way";
    }));

    // The peers and hosts are real and connected from here on, so NotSupported can only come from
    // the table, not from an empty handle.
    EXPECT_TRUE(Is(pair.toServer_.Statistics(), Errc::NotSupported));
    EXPECT_TRUE(Is(pair.toServer_.ChannelStatistics(0), Errc::NotSupported));
    EXPECT_TRUE(Is(pair.client_.Statistics(), Errc::NotSupported));
    EXPECT_TRUE(Is(pair.client_.SetTransport({1u << 20, Kivo::CongestionControl::Model, 0}), Errc::NotSupported));
    EXPECT_TRUE(Is(pair.client_.Transport(), Errc::NotSupported));
    EXPECT_TRUE(Is(pair.client_.Socket(), Errc::NotSupported));
    EXPECT_TRUE(Is(pair.client_.BoundAddress(), Errc::NotSupported));
    EXPECT_TRUE(Is(pair.client_.ServiceDue(), Errc::NotSupported));
    EXPECT_TRUE(Is(pair.client_.BoundEndpoint(), Errc::NotSupported));
    EXPECT_TRUE(Is(pair.client_.Connect(LoopbackEndpoint(pair.port_), 1), Errc::NotSupported));
    EXPECT_TRUE(Is(pair.client_.ConnectByName("localhost", pair.port_, 1), Errc::NotSupported));
    EXPECT_TRUE(Is(older.library.ResolveAll("localhost", 1), Errc::NotSupported));
    EXPECT_TRUE(Is(older.library.ParseEndpoint("::1", 1), Errc::NotSupported));
    // ToString returns a plain string with no room for an error, so an empty text is the sign that
    // the operation is missing.
    EXPECT_EQ("", older.library.ToString(LoopbackEndpoint(1)));
    HostOptions dual;
    dual.endpoint = AnyEndpoint();
    // The endpoint must not be dropped silently in favour of the older creation call, which takes
    // only an IPv4 address.
    EXPECT_TRUE(Is(older.library.CreateHost(dual), Errc::NotSupported));
    EXPECT_EQ(AddressFamily::IPv4, pair.toServer_.RemoteEndpoint().family) << "read from the IPv4 record";
    // With this table only IPv4 counts as reachable: an endpoint converted from an address passes,
    // while LoopbackEndpoint, which is IPv6, does not.
    EXPECT_TRUE(pair.client_.Reaches(ToEndpoint(LoopbackAddress(1))));
    EXPECT_FALSE(pair.client_.Reaches(LoopbackEndpoint(1)));
    EXPECT_TRUE(Is(older.library.SetLogHandler([](LogLevel, std::error_code, std::string_view) {}),
                   Errc::NotSupported));
    EXPECT_FALSE(older.library.LastSystemError());
    // What version 1 has still works.
    EXPECT_TRUE(pair.client_.ReceiveFigures());
}

// A library whose newer operations answer as the test scripts them, and a
// connecting peer of one of its hosts.
class CppApiScripted : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scripted.Ready());
        ASSERT_TRUE(peer);
    }
    void TearDown() override {
        // The Connect in the member initializer may have failed, and then there is no peer to
        // reset.
        if (peer)
            peer->Reset();
        // The field is static, so a number left in it would be reported as the cause of a host
        // failure in a later test.
        Script::systemError = 0;
    }

    // Built from top to bottom: the library, the hosts made with it, then a peer of the client.
    // The hosts are destroyed before the library.
    TableLibrary scripted{Script::Table()};
    HostPair pair{scripted.library};
    // Neither test services the pair, so this peer stays connecting. That does not matter to
    // operations that answer from Script.
    Result<Peer> peer = pair.client_.Connect(LoopbackAddress(pair.port_), 1);
};

// Each refusal of the library becomes its own error, and the packet is
// taken whatever the answer.
TEST_F(CppApiScripted, SendRefusalsComeFromTheLibrary) {
    struct Refusal {
        Kivo::SendRefusal refusal;
        Errc expected;
    };
    // One row for each answer with an error of its own. The value 99 matches none of the others,
    // and such an unknown refusal must become the general Refused instead of passing for success.
    for (Refusal r : {Refusal{Kivo::SendRefusal::None, Errc::None},
                      Refusal{Kivo::SendRefusal::NotConnected, Errc::NotConnected},
                      Refusal{Kivo::SendRefusal::InvalidChannel, Errc::InvalidChannel},
                      Refusal{Kivo::SendRefusal::PacketTooLong, Errc::PacketTooLong},
                      Refusal{Kivo::SendRefusal::Closing, Errc::Closing},
                      Refusal{Kivo::SendRefusal::NoMemory, Errc::NoMemory},
                      Refusal{Kivo::SendRefusal(99), Errc::Refused}}) {
        Script::refusal = r.refusal;
        Packet packet = pair.NewPacket("x");
        EXPECT_TRUE(Is(peer->Send(0, std::move(packet)), r.expected)) << int(r.refusal);
        // With None, Script::Send destroyed the packet; with a refusal, that was left to the API.
        // The caller's owner is empty in both cases.
        EXPECT_FALSE(packet);
    }
}

// The library's answers reach the program as durations, shares and errors.
TEST_F(CppApiScripted, TheLibrarysAnswersBecomeDurationsSharesAndErrors) {
    Script::figures = {};
    Script::figures.roundTripTime = 40;
    // Loss arrives in parts of 65536: 16384 / 65536 gives 0.25, and 65536 itself gives 1.0.
    Script::figures.packetLoss = 16384;
    Script::figures.incomingLoss = 65536;
    Script::figures.oldestQueuedAge = 7;
    // 2 to the power 40 does not fit in 32 bits, so a narrowing anywhere on the way would show.
    Script::figures.bytesInFlight = uint64(1) << 40;
    auto figures = peer->Statistics();
    ASSERT_TRUE(figures);
    EXPECT_EQ(figures->roundTripTime, 40ms);
    EXPECT_EQ(figures->packetLoss, 0.25);
    EXPECT_EQ(figures->incomingLoss, 1.0);
    EXPECT_EQ(figures->oldestQueuedAge, 7ms);
    EXPECT_EQ(figures->bytesInFlight, uint64(1) << 40);

    // The library's reserved value has to become NothingDue and not a long wait. Other values are
    // milliseconds, and 0 means that service is due now.
    for (auto [due, expected] : {std::pair{Kivo::NoServiceDue, NothingDue}, std::pair{25u, 25ms},
                                 std::pair{0u, 0ms}}) {
        Script::due = due;
        EXPECT_EQ(*pair.client_.ServiceDue(), expected) << due;
    }
    // Script::NoSocket answers InvalidSocket, which must come out as an error and never as a
    // descriptor to poll.
    EXPECT_TRUE(Is(pair.client_.Socket(), Errc::NotSupported));

    // A host that cannot bind says why, from the library's last system error.
    Script::systemError = EADDRNOTAVAIL;
    // The bind really fails because the pair's server holds this port. The genuine cause would be
    // EADDRINUSE, so finding EADDRNOTAVAIL shows that the error was read through the table.
    auto failed = scripted.library.CreateHost({.address = LoopbackAddress(pair.port_)});
    EXPECT_TRUE(Is(failed, Errc::HostFailed));
    EXPECT_EQ(failed.error().systemError, EADDRNOTAVAIL);
    EXPECT_EQ(scripted.library.LastSystemError(), std::errc::address_not_available);
}

TEST(CppApiErrors, HostFailuresNameTheirCause) {
    struct Cause {
        Kivo::int32 systemError;
        std::string expected;
    };
    const std::string base = "the host's socket could not be created or bound";
    // Zero means that no system error is known, so nothing is added to the base text. Two codes
    // have wording of their own, and EACCES stands for the rest, which use the system's text.
    for (const Cause& c : {Cause{0, base}, Cause{EADDRINUSE, base + ": port in use"},
                           Cause{EADDRNOTAVAIL, base + ": address not local"},
                           Cause{EACCES, base + ": " + std::generic_category().message(EACCES)}})
        EXPECT_EQ((Error{Errc::HostFailed, c.systemError}.Message()), c.expected) << c.systemError;
    // Other errors add the system's text the same way.
    EXPECT_EQ((Error{Errc::ServiceFailed, ENETDOWN}.Message()),
              std::string(Describe(Errc::ServiceFailed)) + ": " + std::generic_category().message(ENETDOWN));
    // Without a system error the message is the bare description, with no colon after it.
    EXPECT_EQ(Error{Errc::NoFreePeer}.Message(), "every peer slot of the host is in use");
}

// The handler is the library's until its owner goes, moves with the owner,
// and hands on the level, the system's error and the text.
TEST(CppApiTables, TheLogHandlerLivesAsLongAsItsOwnerSaysAndNoLonger) {
    TableLibrary scripted(Script::Table());
    ASSERT_TRUE(scripted.Ready());
    struct Line {
        LogLevel level;
        std::error_code error;
        std::string text;
    };
    std::vector<Line> first, second;
    // An empty function is refused before there is any handler to register.
    EXPECT_TRUE(Is(scripted.library.SetLogHandler(LogFunction()), Errc::InvalidArgument));
    ASSERT_TRUE(scripted.library.SetLogHandler(
        [&](LogLevel level, std::error_code error, std::string_view text) {
            first.push_back({level, error, std::string(text)});
        },
        LogLevel::Debug));
    EXPECT_EQ(Script::level, LogLevel::Debug);

    // The owner changes between the registration and the first line. The interface object still
    // belongs to scripted, which was declared earlier and so outlives moved.
    Library moved = std::move(scripted.library);
    ASSERT_NE(Script::handler, nullptr);
    // Uses the context that was registered before the move, so what it points to must not depend
    // on where the owning Library object sits.
    Script::handler(Script::context, LogLevel::Error, ECONNREFUSED, "a line");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].level, LogLevel::Error);
    EXPECT_EQ(first[0].error, std::errc::connection_refused);
    EXPECT_EQ(first[0].text, "a line");

    ASSERT_TRUE(moved.SetLogHandler([&](LogLevel, std::error_code error, std::string_view text) {
        second.push_back({LogLevel::Info, error, std::string(text)});
    }));
    Script::handler(Script::context, LogLevel::Info, 0, "another");
    ASSERT_EQ(second.size(), 1u);
    // A system error of 0 becomes an empty error_code, which tests false.
    EXPECT_FALSE(second[0].error);
    // Still one line: the second handler replaced the first and was not added beside it.
    EXPECT_EQ(first.size(), 1u);

    moved.Reset(); // the library no longer holds the handler once its owner is gone
    EXPECT_EQ(Script::handler, nullptr);
    EXPECT_EQ(Script::context, nullptr);
}

// ------------------------------------------------------------------- others

TEST(CppApiLoader, EachFailureOfLoadingHasItsOwnErrorAndAFileLoadsOnce) {
    struct Case {
        const char* file;
        Errc expected;
    };
    // Each row gets one step further than the one before: no file, a file without the factory, a
    // factory that fails, and a library that loads.
    for (Case c : {Case{"/nonexistent/libKivo_d.so", Errc::LibraryNotFound},
                   Case{KIVO_NO_FACTORY_PATH, Errc::FactoryMissing},
                   Case{KIVO_FAILING_FACTORY_PATH, Errc::FactoryFailed}, Case{KIVO_LIBRARY_PATH, Errc::None}}) {
        auto library = Library::Load(c.file);
        EXPECT_TRUE(Is(library, c.expected)) << c.file;
    }
    EXPECT_TRUE(Is(Library::Load(nullptr), Errc::InvalidArgument));

    // Interface objects cannot be destroyed: loading the file again starts
    // the one object made for it.
    auto first = Library::Load(KIVO_LIBRARY_PATH);
    auto again = Library::Load(KIVO_LIBRARY_PATH);
    ASSERT_TRUE(first && again);
    // Two Library values, but one interface object behind them.
    EXPECT_EQ(first->Interface(), again->Interface());
}

TEST(CppApiResult, HasTheSurfaceOfExpected) {
    Result<std::string> held(std::string("value"));
    Result<std::string> failed(Error{Errc::NoFreePeer});
    EXPECT_TRUE(held.has_value());
    EXPECT_EQ(held.value(), "value");
    EXPECT_EQ(held->size(), 5u);
    // A result that holds a value still answers error(), with the code None; the Is helper depends
    // on that.
    EXPECT_EQ(held.error().code, Errc::None);
    EXPECT_EQ(held.value_or("other"), "value");
    EXPECT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, Errc::NoFreePeer);
    EXPECT_EQ(failed.value_or("other"), "other");
    // Calling value() on an rvalue moves the string out, so held is not read after this.
    std::string moved = std::move(held).value();
    EXPECT_EQ(moved, "value");
    // Asking a failed result for its value ends the process and prints the error's message. The
    // death test runs the call in a child process and matches that text.
    EXPECT_DEATH((void)failed.value(), "every peer slot of the host is in use");
}

TEST(CppApiAddress, DottedQuadsReadAndWrittenBack) {
    struct Case {
        const char* text;
        bool valid;
    };
    // The refused texts break the form in different ways: a part above 255, too few parts, a
    // trailing dot, an empty part, a part with too many digits, and letters.
    for (Case c : {Case{"127.0.0.1", true}, Case{"0.0.0.0", true}, Case{"255.255.255.255", true},
                   Case{"10.1.2.3", true}, Case{"256.0.0.1", false}, Case{"1.2.3", false}, Case{"1.2.3.4.", false},
                   Case{"1..2.3", false}, Case{"01234.1.1.1", false}, Case{"a.b.c.d", false}, Case{"", false}}) {
        auto address = ParseAddress(c.text, 5000);
        ASSERT_EQ(address.has_value(), c.valid) << c.text;
        if (c.valid) {
            // Written back, the address must give the same text again, followed by the port that
            // was passed as an argument.
            EXPECT_EQ(ToString(*address), std::string(c.text) + ":5000");
        }
    }
    // The host field is in network order, as the library keeps it.
    EXPECT_EQ(LoopbackAddress(1).host, KivoTest::Loopback(1).host);
}

// Both families through the C++ API: literals read and written, a
// dual-stack host on [::] reached over IPv6 and by name, each peer's
// endpoint in its own family, and a family the host cannot reach refused.
TEST(CppApiEndpoint, ADualStackHostTakesIPv6AndNamedClients) {
    if (!KivoTest::HasIPv6Loopback())
        GTEST_SKIP() << "this machine has no IPv6 loopback (::1) to test on";
    const Library& library = TheLibrary();
    for (const char* text : {"[::1]:7", "127.0.0.1:7", "[2001:db8::1]:7"}) {
        // The port in the text wins over the argument: 7 comes back, not 9. A text without a port,
        // such as "::1" further down, takes the argument.
        auto endpoint = library.ParseEndpoint(text, 9);
        ASSERT_TRUE(endpoint) << text;
        EXPECT_EQ(text, library.ToString(*endpoint));
    }
    // Only literals are read here. Names, even localhost, go through ResolveAll, which may ask the
    // system.
    EXPECT_TRUE(Is(library.ParseEndpoint("localhost", 9), Errc::InvalidArgument)) << "no resolver";
    EXPECT_EQ(7, library.ParseEndpoint("::1", 7)->port);
    EXPECT_TRUE(Is(library.ResolveAll("no-such-host.invalid", 1), Errc::AddressNotResolved));
    auto local = library.ResolveAll("localhost", 1234);
    ASSERT_TRUE(local);
    EXPECT_EQ(1234, local->front().port);
    // An IPv4 endpoint turns back into the same address, while the IPv6 loopback has no IPv4 form
    // and gives nothing.
    EXPECT_EQ(ToAddress(ToEndpoint(LoopbackAddress(5)))->host, LoopbackAddress(5).host);
    EXPECT_FALSE(ToAddress(LoopbackEndpoint(5)));

    HostOptions dual;
    dual.endpoint = AnyEndpoint();
    dual.peerCount = 4;
    auto server = library.CreateHost(dual);
    ASSERT_TRUE(server);
    // Read back from the bound host, because the options name no port and both connections below
    // need it.
    const uint16 port = server->BoundEndpoint()->port;
    EXPECT_EQ(0u, server->BoundAddress()->host);
    // Two slots, one for each connection below. The client takes the dual-stack endpoint as well,
    // because an IPv4 host cannot reach ::1, as the plain host shows.
    dual.peerCount = 2;
    auto client = library.CreateHost(dual);
    ASSERT_TRUE(client);
    auto six = client->Connect(LoopbackEndpoint(port), 1);
    auto named = client->ConnectByName("localhost", port, 1);
    ASSERT_TRUE(six && named);
    auto plain = library.CreateHost({});
    ASSERT_TRUE(plain);
    EXPECT_TRUE(Is(plain->Connect(LoopbackEndpoint(port), 1), Errc::InvalidArgument)) << "IPv6 from an IPv4 host";
    // By name the same limit appears as AddressNotResolved: "::1" yields no address that this host
    // can use.
    EXPECT_TRUE(Is(plain->ConnectByName("::1", port, 1), Errc::AddressNotResolved));

    std::vector<Endpoint> seen;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // Waits for both client peers and for both Connect events at the server, as either side may
    // finish first.
    while ((!six->Connected() || !named->Connected() || seen.size() < 2) && std::chrono::steady_clock::now() < deadline) {
        for (Host* host : {&*server, &*client}) {
            auto event = host->Service(1ms);
            ASSERT_TRUE(event);
            if (host == &*server && event->type == EventType::Connect)
                seen.push_back(event->peer.RemoteEndpoint());
        }
    }
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ("[::1]:" + std::to_string(port), library.ToString(six->RemoteEndpoint()));
    bool sawSix = false;
    // The order in which the two clients arrive is not fixed, so the IPv6 one is looked for among
    // both. Seen from the server, its port is the client host's own.
    for (const Endpoint& endpoint : seen)
        sawSix = sawSix || library.ToString(endpoint) == "[::1]:" + std::to_string(client->BoundEndpoint()->port);
    EXPECT_TRUE(sawSix);
    // Whether localhost means IPv6 or IPv4 depends on the machine, so the expected endpoint
    // follows the family of the first entry that ResolveAll returned.
    EXPECT_TRUE(KivoCpp::SameEndpoint(named->RemoteEndpoint(), local->front().family == AddressFamily::IPv6
                                                            ? LoopbackEndpoint(port)
                                                            : ToEndpoint(LoopbackAddress(port))));
}

} // namespace
