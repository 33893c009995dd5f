// kivo-chat: a chat server and its client on the C++ API.
//
//   kivo-chat server [--address A] [--port P] [--peers N] [--until-empty] [--secure KEYFILE]
//   kivo-chat client --name NAME [--address A] [--port P] [--server-key KEY]
//
// With --secure the server speaks only the secure protocol and proves the key
// in KEYFILE (kivo-keygen makes one); a client connects to it with
// --server-key, the public key line or its file.
//
// Lines go reliably on channel 0: the server relays each to everyone,
// announces who joins and leaves, and tells a newcomer who is there. Every
// client also sends its position ten times a second, unreliably on channel 1;
// the server relays positions to the other clients, and a late or lost one
// is simply replaced by the next. A client reads lines from its standard
// input: "/where" lists the positions it knows, "/stats" starts (or stops)
// printing its connection's figures once a second, "/quit" (or the end of
// the input) leaves.
#include "KivoCpp.h"
#include "../common/Options.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr KivoCpp::uint8 TextChannel = 0;     // reliable, in order
constexpr KivoCpp::uint8 PositionChannel = 1; // unreliable, latest wins
constexpr KivoCpp::uint32 ChannelCount = 2;
constexpr KivoCpp::uint16 DefaultPort = 5000;

// Client to server on the text channel: 'N' + name to join, 'T' + text to
// say. Server to client: 'T' + a line to show.
constexpr char JoinMessage = 'N';
constexpr char TextMessage = 'T';
constexpr std::size_t MaximumNameLength = 32;

void Show(const std::string& line) {
    std::cout << line << std::endl; // flushed: other programs read it through pipes
}

int Complain(const KivoCpp::Error& error) {
    std::fprintf(stderr, "kivo-chat: %s\n", error.Message().c_str());
    return 1;
}

std::vector<std::byte> Message(char kind, std::string_view text) {
    std::vector<std::byte> bytes(1 + text.size());
    bytes[0] = std::byte(kind);
    std::memcpy(bytes.data() + 1, text.data(), text.size());
    return bytes;
}

// A position on the wire: two 32-bit floats, their bits in network order.
void PutFloat(std::byte* out, float value) {
    KivoCpp::uint32 bits;
    std::memcpy(&bits, &value, 4);
    for (int i = 0; i < 4; ++i)
        out[i] = std::byte(bits >> (24 - 8 * i));
}

float GetFloat(const std::byte* in) {
    KivoCpp::uint32 bits = 0;
    for (int i = 0; i < 4; ++i)
        bits = (bits << 8) | KivoCpp::uint32(in[i]);
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

std::string FormatPosition(float x, float y) {
    char text[64];
    std::snprintf(text, sizeof text, "(%.2f, %.2f)", double(x), double(y));
    return text;
}

// One line of a connection's figures: round trip, loss both ways, the rates
// over the last second, what was resent, what waits and what is in flight.
std::string FormatFigures(const KivoCpp::PeerStatistics& figures) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "* stats: rtt %lld ms +-%lld, loss %.1f%% out %.1f%% in, %.1f KiB/s out %.1f KiB/s in, "
                  "%llu resent, %llu B queued, %llu B in flight",
                  (long long)figures.roundTripTime.count(), (long long)figures.roundTripTimeVariance.count(),
                  100.0 * figures.packetLoss, 100.0 * figures.incomingLoss, double(figures.sendRate) / 1024.0,
                  double(figures.receiveRate) / 1024.0, (unsigned long long)figures.commandsResent,
                  (unsigned long long)(figures.reliableBytesQueued + figures.unreliableBytesQueued),
                  (unsigned long long)figures.bytesInFlight);
    return text;
}

// ------------------------------------------------------------------ server

struct Member {
    KivoCpp::Peer peer;
    std::string name; // empty until the join message
};

int RunServer(const example::Options& options) {
    auto library = KivoCpp::Library::Linked();
    if (!library)
        return Complain(library.error());
    auto place = example::PlaceOption(*library, options, "0.0.0.0", DefaultPort);
    auto peers = options.Number("peers", 32, 1, 4095);
    if (!place || !peers)
        return 2;
    auto listen = example::ListenOption(*library, *place, KivoCpp::uint32(*peers));
    if (!listen)
        return 2;
    const std::string where = example::ListenText(*library, *listen);
    auto host = library->CreateHost(*listen);
    if (!host) {
        std::fprintf(stderr, "kivo-chat: %s: %s\n", where.c_str(), host.error().Message().c_str());
        return 1;
    }
    if (!example::ServerSecureOption(options, *host))
        return 1;
    Show(std::string(options.Has("secure") ? "listening securely on " : "listening on ") + where);

    const bool untilEmpty = options.Has("until-empty");
    bool anyoneCame = false;
    std::map<KivoCpp::uint32, Member> members; // by peer slot
    auto broadcastLine = [&](const std::string& line) {
        if (auto packet = library->CreatePacket(Message(TextMessage, line), KivoCpp::Delivery::Reliable))
            host->Broadcast(TextChannel, std::move(*packet));
    };

    for (;;) {
        auto event = host->Service(1000ms);
        if (!event)
            return Complain(event.error());
        switch (event->type) {
        case KivoCpp::EventType::Connect:
            members[event->peer.Id()] = Member{event->peer, {}};
            anyoneCame = true;
            break;
        case KivoCpp::EventType::Receive: {
            auto found = members.find(event->peer.Id());
            if (found == members.end())
                break;
            Member& member = found->second;
            auto payload = event->Payload();
            if (event->channel == PositionChannel && payload.size() == 8 && !member.name.empty()) {
                // Relay to the others: name length, name, then the 8 bytes.
                std::vector<std::byte> relay(1 + member.name.size() + 8);
                relay[0] = std::byte(member.name.size());
                std::memcpy(relay.data() + 1, member.name.data(), member.name.size());
                std::memcpy(relay.data() + 1 + member.name.size(), payload.data(), 8);
                for (auto& [id, other] : members)
                    if (id != member.peer.Id() && !other.name.empty())
                        (void)other.peer.Send(PositionChannel, relay, KivoCpp::Delivery::Unreliable);
                break;
            }
            if (event->channel != TextChannel || payload.empty())
                break;
            std::string_view text = KivoCpp::AsText(payload.subspan(1));
            if (char(payload[0]) == JoinMessage && member.name.empty() && !text.empty() &&
                text.size() <= MaximumNameLength) {
                std::string present;
                for (auto& [id, other] : members)
                    if (!other.name.empty())
                        present += (present.empty() ? "" : ", ") + other.name;
                member.name = std::string(text);
                std::string joined =
                    "* " + member.name + " joined from " + library->ToString(member.peer.RemoteEndpoint());
                Show(joined);
                broadcastLine(joined);
                (void)member.peer.Send(TextChannel,
                                       Message(TextMessage, "* here: " + (present.empty() ? "nobody" : present)),
                                       KivoCpp::Delivery::Reliable);
            } else if (char(payload[0]) == TextMessage && !member.name.empty()) {
                std::string line = "<" + member.name + "> " + std::string(text);
                Show(line);
                broadcastLine(line);
            }
            break;
        }
        case KivoCpp::EventType::Disconnect: {
            auto found = members.find(event->peer.Id());
            if (found == members.end())
                break;
            if (!found->second.name.empty()) {
                std::string left = "* " + found->second.name + " left";
                members.erase(found);
                Show(left);
                broadcastLine(left);
            } else {
                members.erase(found);
            }
            if (untilEmpty && anyoneCame && members.empty()) {
                host->Flush(); // the last announcements go before the host does
                Show("everyone left");
                return 0;
            }
            break;
        }
        case KivoCpp::EventType::None:
            break;
        }
    }
}

// ------------------------------------------------------------------ client

// Lines from the standard input, read on their own thread so the service
// loop never blocks on the terminal. The library itself stays on one thread.
class InputLines {
public:
    InputLines() {
        std::thread([this] {
            std::string line;
            while (std::getline(std::cin, line)) {
                std::lock_guard lock(mutex_);
                lines_.push_back(line);
            }
            std::lock_guard lock(mutex_);
            ended_ = true;
        }).detach(); // blocked in a read when the program ends; nothing to join
    }

    // The next line, or nothing; `ended` tells that no more will come.
    std::optional<std::string> Next(bool& ended) {
        std::lock_guard lock(mutex_);
        ended = ended_ && lines_.empty();
        if (lines_.empty())
            return std::nullopt;
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        return line;
    }

private:
    std::mutex mutex_;
    std::deque<std::string> lines_;
    bool ended_ = false;
};

int RunClient(const example::Options& options) {
    std::string name = options.Text("name", "");
    if (name.empty() || name.size() > MaximumNameLength) {
        std::fprintf(stderr, "kivo-chat client: --name wants 1 to %zu characters\n", MaximumNameLength);
        return 2;
    }
    auto library = KivoCpp::Library::Linked();
    if (!library)
        return Complain(library.error());
    auto place = example::PlaceOption(*library, options, "127.0.0.1", DefaultPort);
    if (!place)
        return 2;
    auto host = library->CreateHost(example::ClientOption(*place));
    if (!host)
        return Complain(host.error());
    auto server = example::ConnectOption(*library, options, *host, *place, ChannelCount);
    if (!server)
        return Complain(server.error());

    // The connection: up to five seconds for the server to answer.
    auto connected = host->Service(5000ms);
    if (!connected || connected->type != KivoCpp::EventType::Connect) {
        std::fprintf(stderr, "kivo-chat: %s from %s\n", example::AttemptEnd(*server).c_str(),
                     example::PlaceText(*library, *place).c_str());
        return 1;
    }
    Show("connected to " + library->ToString(server->RemoteEndpoint()));
    (void)server->Send(TextChannel, Message(JoinMessage, name), KivoCpp::Delivery::Reliable);

    InputLines input;
    std::map<std::string, std::string> positions; // by name, latest first seen
    auto started = Clock::now();
    auto nextPosition = started;
    bool showFigures = false; // toggled by /stats
    auto nextFigures = started;
    std::optional<Clock::time_point> leaving;

    for (;;) {
        auto event = host->Service(20ms);
        if (!event)
            return Complain(event.error());
        if (event->type == KivoCpp::EventType::Disconnect) {
            Show(leaving ? "disconnected" : "* the server closed the connection");
            return leaving ? 0 : 1;
        }
        if (event->type == KivoCpp::EventType::Receive) {
            auto payload = event->Payload();
            if (event->channel == TextChannel && !payload.empty() && char(payload[0]) == TextMessage) {
                Show(std::string(KivoCpp::AsText(payload.subspan(1))));
            } else if (event->channel == PositionChannel && !payload.empty()) {
                std::size_t nameLength = std::size_t(payload[0]);
                if (payload.size() == 1 + nameLength + 8) {
                    std::string who(KivoCpp::AsText(payload.subspan(1, nameLength)));
                    const std::byte* xy = payload.data() + 1 + nameLength;
                    std::string where = FormatPosition(GetFloat(xy), GetFloat(xy + 4));
                    if (positions.count(who) == 0)
                        Show("* " + who + " is at " + where);
                    positions[who] = where;
                }
            }
        }
        if (leaving) {
            if (Clock::now() - *leaving > 5s) {
                Show("no goodbye from the server; leaving anyway");
                return 0;
            }
            continue;
        }

        // Our own position: a walk around a circle, ten times a second.
        auto now = Clock::now();
        if (now >= nextPosition) {
            nextPosition = now + 100ms;
            float angle = float(std::chrono::duration<double>(now - started).count());
            std::vector<std::byte> xy(8);
            PutFloat(xy.data(), 10.0f * std::cos(angle));
            PutFloat(xy.data() + 4, 10.0f * std::sin(angle));
            (void)server->Send(PositionChannel, xy, KivoCpp::Delivery::Unreliable);
        }

        // The connection's figures, once a second while /stats is on.
        if (showFigures && now >= nextFigures) {
            nextFigures = now + 1s;
            if (auto figures = server->Statistics()) {
                Show(FormatFigures(*figures));
            } else {
                Show("* statistics not available: " + figures.error().Message());
                showFigures = false;
            }
        }

        bool ended = false;
        while (auto line = input.Next(ended)) {
            if (*line == "/quit") {
                ended = true;
                break;
            }
            if (*line == "/where") {
                for (auto& [who, where] : positions)
                    Show("  " + who + " " + where);
                continue;
            }
            if (*line == "/stats") {
                showFigures = !showFigures;
                nextFigures = now;
                continue;
            }
            if (!line->empty())
                (void)server->Send(TextChannel, Message(TextMessage, *line), KivoCpp::Delivery::Reliable);
        }
        if (ended) {
            // The lines already sent go first, then the goodbye, which the
            // server acknowledges (a plain Disconnect drops whatever is
            // still queued or unacknowledged: the fallback of an older
            // library).
            if (!server->DisconnectLater())
                server->Disconnect();
            leaving = Clock::now();
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    std::string_view mode = argc > 1 ? argv[1] : "";
    example::Options options;
    if (mode == "server" && options.Parse(argc, argv, 2, {"address", "port", "peers", "secure"}, {"until-empty"}))
        return RunServer(options);
    if (mode == "client" && options.Parse(argc, argv, 2, {"name", "address", "port", "server-key"}))
        return RunClient(options);
    std::fprintf(stderr,
                 "usage: kivo-chat server [--address A] [--port P] [--peers N] [--until-empty] [--secure KEYFILE]\n"
                 "       kivo-chat client --name NAME [--address A] [--port P] [--server-key KEY]\n");
    return 2;
}
