// kivo-transfer: sends one file as large reliable packets and checks it.
//
//   kivo-transfer receive --output FILE [--address A] [--port P] [--secure KEYFILE]
//   kivo-transfer send --file FILE [--address A] [--port P] [--chunk BYTES] [--server-key KEY]
//
// --secure and --server-key work as in kivo-chat: the receiver proves its
// key, the sender pins it, and everything between them is sealed.
//
// The sender announces the file's length, then sends it in chunks (1 MiB by
// default; the library cuts each into datagram-sized fragments and puts it
// back together on the other side), and ends with a 64-bit FNV-1a hash of
// the whole file. The receiver acknowledges every chunk it has written, so
// the sender keeps only a few chunks in the library at a time, and answers
// the hash with the verdict. Both print a progress line.
#include "KivoCpp.h"
#include "../common/Options.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr KivoCpp::uint8 Channel = 0;
constexpr KivoCpp::uint16 DefaultPort = 5001;
constexpr unsigned long DefaultChunk = 1024 * 1024;
constexpr unsigned ChunksInFlight = 4; // what the sender leaves queued at once

// Every message starts with its kind.
enum Kind : char {
    Header = 'H',      // sender: 8-byte file length
    Data = 'D',        // sender: the next bytes of the file
    End = 'E',         // sender: 8-byte hash of the whole file
    Written = 'W',     // receiver: 8-byte count of chunks written so far
    Verdict = 'V',     // receiver: 1 when length and hash matched, else 0
};

struct Hash {
    std::uint64_t value = 14695981039346656037ull; // FNV-1a, 64 bits
    void Add(std::span<const std::byte> bytes) {
        for (std::byte b : bytes)
            value = (value ^ std::uint64_t(b)) * 1099511628211ull;
    }
};

std::vector<std::byte> Message(Kind kind, std::uint64_t number) {
    std::vector<std::byte> bytes(9);
    bytes[0] = std::byte(kind);
    for (int i = 0; i < 8; ++i)
        bytes[1 + i] = std::byte(number >> (56 - 8 * i));
    return bytes;
}

// The number of a 9-byte message of the given kind, or nothing.
std::optional<std::uint64_t> NumberOf(std::span<const std::byte> payload, Kind kind) {
    if (payload.size() != 9 || char(payload[0]) != kind)
        return std::nullopt;
    std::uint64_t number = 0;
    for (int i = 0; i < 8; ++i)
        number = (number << 8) | std::uint64_t(payload[1 + i]);
    return number;
}

// One progress line each time a tenth is crossed, so a log keeps a short
// history: how far, how fast so far, and how long the rest will take at
// that pace.
class Progress {
public:
    Progress(const char* verb, std::uint64_t total) : verb_(verb), total_(total), started_(Clock::now()) {}
    void Update(std::uint64_t done) {
        unsigned tenth = total_ == 0 ? 10 : unsigned(done * 10 / total_);
        if (tenth == shown_)
            return;
        shown_ = tenth;
        const double mib = 1024.0 * 1024.0;
        double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
        char pace[64] = "";
        if (done > 0 && seconds > 0) {
            double rate = double(done) / seconds;
            if (done < total_)
                std::snprintf(pace, sizeof pace, " at %.1f MiB/s, %.1f s left", rate / mib,
                              double(total_ - done) / rate);
            else
                std::snprintf(pace, sizeof pace, " at %.1f MiB/s, in %.1f s", rate / mib, seconds);
        }
        std::printf("%s %.1f of %.1f MiB (%u%%)%s\n", verb_, double(done) / mib, double(total_) / mib, tenth * 10,
                    pace);
        std::fflush(stdout);
    }

private:
    const char* verb_;
    std::uint64_t total_;
    Clock::time_point started_;
    unsigned shown_ = ~0u;
};

bool Fail(const std::string& what) {
    std::fprintf(stderr, "kivo-transfer: %s\n", what.c_str());
    return false;
}

// Services until the peer's goodbye or a second has passed.
void AwaitGoodbye(KivoCpp::Host& host) {
    auto until = Clock::now() + 1s;
    while (Clock::now() < until) {
        auto event = host.Service(100ms);
        if (!event || event->type == KivoCpp::EventType::Disconnect)
            return;
    }
}

// ---------------------------------------------------------------- receiver

int RunReceive(const example::Options& options) {
    std::string output = options.Text("output", "");
    if (output.empty())
        return Fail("receive wants --output FILE"), 2;
    auto library = KivoCpp::Library::Linked();
    if (!library)
        return Fail(library.error().Message()), 1;
    auto place = example::PlaceOption(*library, options, "0.0.0.0", DefaultPort);
    if (!place)
        return 2;
    auto listen = example::ListenOption(*library, *place, 1);
    if (!listen)
        return 2;
    const std::string where = example::ListenText(*library, *listen);
    auto host = library->CreateHost(*listen);
    if (!host)
        return Fail(where + ": " + host.error().Message()), 1;
    if (!example::ServerSecureOption(options, *host))
        return 1;
    std::printf("waiting on %s\n", where.c_str());
    std::fflush(stdout);

    std::ofstream file;
    std::optional<std::uint64_t> length;
    std::uint64_t received = 0;
    std::uint64_t chunks = 0;
    Hash hash;
    std::optional<Progress> progress;
    auto idleSince = Clock::now();

    for (;;) {
        auto event = host->Service(100ms);
        if (!event)
            return Fail(event.error().Message()), 1;
        if (event->type == KivoCpp::EventType::None) {
            if (Clock::now() - idleSince > 30s)
                return Fail("nothing came for 30 seconds"), 1;
            continue;
        }
        idleSince = Clock::now();
        if (event->type == KivoCpp::EventType::Connect) {
            std::printf("sender connected from %s\n", library->ToString(event->peer.RemoteEndpoint()).c_str());
            continue;
        }
        if (event->type == KivoCpp::EventType::Disconnect)
            return Fail("the sender left before the end"), 1;

        auto payload = event->Payload();
        if (payload.empty())
            continue;
        if (!length) {
            length = NumberOf(payload, Header);
            if (!length)
                return Fail("the first message is not a header"), 1;
            file.open(output, std::ios::binary | std::ios::trunc);
            if (!file)
                return Fail("cannot write " + output), 1;
            progress.emplace("received", *length);
            progress->Update(0);
            continue;
        }
        if (char(payload[0]) == Data) {
            auto bytes = payload.subspan(1);
            if (received + bytes.size() > *length)
                return Fail("more data than the header announced"), 1;
            file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
            hash.Add(bytes);
            received += bytes.size();
            progress->Update(received);
            (void)event->peer.Send(Channel, Message(Written, ++chunks), KivoCpp::Delivery::Reliable);
            continue;
        }
        if (auto theirs = NumberOf(payload, End)) {
            file.close();
            bool good = file.good() && received == *length && *theirs == hash.value;
            const std::byte verdict[2] = {std::byte(Verdict), std::byte(good ? 1 : 0)};
            (void)event->peer.Send(Channel, verdict, KivoCpp::Delivery::Reliable);
            std::printf(good ? "received %llu bytes into %s, hash %016llx matches\n"
                             : "received %llu bytes into %s, hash %016llx does NOT match\n",
                        (unsigned long long)received, output.c_str(), (unsigned long long)hash.value);
            std::fflush(stdout);
            AwaitGoodbye(*host);
            return good ? 0 : 1;
        }
    }
}

// ------------------------------------------------------------------ sender

int RunSend(const example::Options& options) {
    std::string input = options.Text("file", "");
    auto chunk = options.Number("chunk", DefaultChunk, 1, Kivo::MaximumPacketLength - 1);
    if (input.empty() || !chunk)
        return Fail("send wants --file FILE"), 2;
    std::ifstream file(input, std::ios::binary | std::ios::ate);
    if (!file)
        return Fail("cannot read " + input), 1;
    std::uint64_t length = std::uint64_t(file.tellg());
    file.seekg(0);

    auto library = KivoCpp::Library::Linked();
    if (!library)
        return Fail(library.error().Message()), 1;
    auto place = example::PlaceOption(*library, options, "127.0.0.1", DefaultPort);
    if (!place)
        return 2;
    auto host = library->CreateHost(example::ClientOption(*place));
    if (!host)
        return Fail(host.error().Message()), 1;
    auto receiver = example::ConnectOption(*library, options, *host, *place, 1);
    if (!receiver)
        return Fail(receiver.error().Message()), 1;
    auto connected = host->Service(5000ms);
    if (!connected || connected->type != KivoCpp::EventType::Connect)
        return Fail(example::AttemptEnd(*receiver) + " from " + example::PlaceText(*library, *place)), 1;

    if (auto status = receiver->Send(Channel, Message(Header, length), KivoCpp::Delivery::Reliable); !status)
        return Fail(status.error().Message()), 1;

    Progress progress("sent", length);
    progress.Update(0);
    Hash hash;
    std::uint64_t sent = 0;
    std::uint64_t chunksSent = 0;
    std::uint64_t chunksWritten = 0;
    bool endSent = false;
    auto idleSince = Clock::now();

    for (;;) {
        // Keep a few chunks queued: enough to fill the link, few enough that
        // memory stays bounded whatever the file's size.
        while (sent < length && chunksSent - chunksWritten < ChunksInFlight) {
            std::uint64_t size = std::min<std::uint64_t>(*chunk, length - sent);
            auto packet = library->CreatePacket(std::size_t(1 + size), KivoCpp::Delivery::Reliable);
            if (!packet)
                return Fail(packet.error().Message()), 1;
            auto bytes = packet->MutableBytes();
            bytes[0] = std::byte(Data);
            if (!file.read(reinterpret_cast<char*>(bytes.data() + 1), std::streamsize(size)))
                return Fail("cannot read " + input), 1;
            hash.Add(bytes.subspan(1));
            if (auto status = receiver->Send(Channel, std::move(*packet)); !status)
                return Fail(status.error().Message()), 1;
            sent += size;
            ++chunksSent;
        }
        if (sent == length && !endSent) {
            if (auto status = receiver->Send(Channel, Message(End, hash.value), KivoCpp::Delivery::Reliable); !status)
                return Fail(status.error().Message()), 1;
            endSent = true;
        }

        auto event = host->Service(100ms);
        if (!event)
            return Fail(event.error().Message()), 1;
        if (event->type == KivoCpp::EventType::None) {
            if (Clock::now() - idleSince > 30s)
                return Fail("no progress for 30 seconds"), 1;
            continue;
        }
        idleSince = Clock::now();
        if (event->type == KivoCpp::EventType::Disconnect)
            return Fail("the receiver left before the end"), 1;
        if (event->type != KivoCpp::EventType::Receive)
            continue;
        auto payload = event->Payload();
        if (auto written = NumberOf(payload, Written)) {
            chunksWritten = *written;
            std::uint64_t done = std::min<std::uint64_t>(chunksWritten * *chunk, length);
            progress.Update(done);
        } else if (payload.size() == 2 && char(payload[0]) == Verdict) {
            bool good = payload[1] == std::byte(1);
            std::string link; // the connection's figures, when the library has them
            if (auto figures = receiver->Statistics())
                link = ", round trip " + std::to_string(figures->roundTripTime.count()) + " ms, " +
                       std::to_string(figures->commandsResent) + " resent";
            std::printf("%s: %llu bytes%s, the receiver says the file %s\n", input.c_str(),
                        (unsigned long long)length, link.c_str(), good ? "matches" : "does NOT match");
            std::fflush(stdout);
            receiver->Disconnect();
            AwaitGoodbye(*host);
            return good ? 0 : 1;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    std::string_view mode = argc > 1 ? argv[1] : "";
    example::Options options;
    if (mode == "receive" && options.Parse(argc, argv, 2, {"output", "address", "port", "secure"}))
        return RunReceive(options);
    if (mode == "send" && options.Parse(argc, argv, 2, {"file", "address", "port", "chunk", "server-key"}))
        return RunSend(options);
    std::fprintf(stderr,
                 "usage: kivo-transfer receive --output FILE [--address A] [--port P] [--secure KEYFILE]\n"
                 "       kivo-transfer send --file FILE [--address A] [--port P] [--chunk BYTES] [--server-key KEY]\n");
    return 2;
}
