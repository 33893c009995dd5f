// kivo-uvloop: a Kivo host driven by a libuv loop beside a timer of the
// program's own.
//
//   kivo-uvloop server [--port P]
//   kivo-uvloop client [--address A] [--port P] [--lines N]
//
// The server echoes every line it receives. The client sends a line from a
// uv timer every 200 ms, prints each echo with the connection's figures, and
// disconnects after N lines. Neither calls ServiceHost with a wait: the loop
// sleeps until the host's socket is readable or its next service is due
// (UvHost.h).
#include "UvHost.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace Kivo;

// Runs one Kivo host, as an echo server or as a client that sends lines, on libuv's default loop.
// main picks the mode, fills a Program with the interface object, the extension table and the
// loop, and hands it to Server or RunClient. Each wraps its host in a UvHost, gives it an event
// handler and stays in uv_run until the handles are closed. SIGINT ends the server, the Disconnect
// event ends the client. In both, the UvHost is closed first, uv_run returns, and only then is the
// host destroyed.
struct Program {
    KivoInstance* kivo = nullptr;
    const KivoExtensions* extensions = nullptr;
    uv_loop_t* loop = nullptr;
};

const char* Option(int argc, char** argv, const char* name, const char* fallback) {
    for (int i = 2; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return argv[i + 1];
    return fallback;
}

int Server(Program& program, uint16 port) {
    Address address{0, port};
    Host* host = program.kivo->CreateHost(&address, 32, 0, 0);
    if (host == nullptr)
        return 1; // the library said why
    uvexample::UvHost driven(program.kivo, program.extensions, host);
    driven.Start(program.loop, [&](const Event& event) {
        switch (event.type) {
        case EventType::Connect: std::printf("connected: slot %u\n", unsigned(event.peer->incomingPeerId)); break;
        case EventType::Disconnect: std::printf("disconnected: slot %u\n", unsigned(event.peer->incomingPeerId)); break;
        case EventType::Receive: {
            // The echo is a new packet, sent back on the channel the line came in on. It is
            // destroyed here only if SendPacket refuses it; the received packet is freed either
            // way. No Flush is needed, since this handler runs inside UvHost's service loop, which
            // arms the timer when it ends.
            Packet* echo = program.kivo->CreatePacket(event.packet->data, event.packet->dataLength,
                                                      PacketFlagReliable);
            if (program.kivo->SendPacket(event.peer, event.channelId, echo) != 0)
                program.kivo->DestroyPacket(echo);
            program.kivo->DestroyPacket(event.packet);
            break;
        }
        default: break;
        }
        std::fflush(stdout);
    });
    Address bound{};
    program.extensions->GetHostAddress(host, &bound);
    std::printf("listening on port %u\n", unsigned(bound.port));
    std::fflush(stdout);
    // The handle can live in this frame because uv_run does not return before its close is
    // complete.
    uv_signal_t stop;
    uv_signal_init(program.loop, &stop);
    stop.data = &driven;
    // Closes the host's handles, then this one: an active signal handle would by itself keep
    // uv_run from returning.
    uv_signal_start(&stop, [](uv_signal_t* handle, int) {
        static_cast<uvexample::UvHost*>(handle->data)->Close();
        uv_close(reinterpret_cast<uv_handle_t*>(handle), nullptr);
    }, SIGINT);
    uv_run(program.loop, UV_RUN_DEFAULT);
    program.kivo->DestroyHost(host);
    return 0;
}

// State shared by the event handler and the tick callback, which the loop runs on one thread. The
// tick handle points back here through its data, so the object has to stay in place until uv_run
// has returned.
struct Client {
    Program* program;
    uvexample::UvHost* driven;
    Peer* peer = nullptr;
    bool connected = false;
    unsigned sent = 0, echoed = 0, lines = 0;
    uv_timer_t tick{};
};

int RunClient(Program& program, const char* hostName, uint16 port, unsigned lines) {
    Address address{0, port};
    if (program.kivo->SetAddressHost(&address, hostName) != 0) {
        std::fprintf(stderr, "cannot resolve %s\n", hostName);
        return 2;
    }
    Host* host = program.kivo->CreateHost(nullptr, 1, 0, 0);
    if (host == nullptr)
        return 1;
    uvexample::UvHost driven(program.kivo, program.extensions, host);
    Client client{&program, &driven};
    client.lines = lines;
    // This only begins the connection. The Connect event sets connected later, and the tick sends
    // nothing until then.
    client.peer = program.kivo->ConnectHost(host, &address, 1);
    int status = 1;
    driven.Start(program.loop, [&](const Event& event) {
        switch (event.type) {
        case EventType::Connect: client.connected = true; break;
        case EventType::Receive: {
            PeerStatistics figures{};
            program.extensions->GetPeerStatistics(event.peer, &figures, sizeof figures);
            std::printf("echo: %.*s (round trip %u ms, %llu datagrams out, %llu in)\n",
                        int(event.packet->dataLength), reinterpret_cast<const char*>(event.packet->data),
                        figures.roundTripTime, static_cast<unsigned long long>(figures.datagramsSent),
                        static_cast<unsigned long long>(figures.datagramsReceived));
            program.kivo->DestroyPacket(event.packet);
            // With 5 lines, the fifth echo raises echoed to 5 and asks for the disconnect. The
            // handles stay open for now, because the loop still has to carry that exchange through
            // to the Disconnect event.
            if (++client.echoed == client.lines)
                program.kivo->DisconnectPeer(event.peer);
            break;
        }
        case EventType::Disconnect:
            // Success means that each line came back: an end after 3 of 5 echoes leaves status at
            // 1. The tick and the host's handles are closed together, as either one left active
            // would keep uv_run going.
            status = client.echoed == client.lines ? 0 : 1;
            std::printf("%s\n", status == 0 ? "done" : "disconnected early");
            uv_timer_stop(&client.tick);
            uv_close(reinterpret_cast<uv_handle_t*>(&client.tick), nullptr);
            client.driven->Close();
            break;
        default: break;
        }
        std::fflush(stdout);
    });
    // The program's own timer, beside the host's.
    uv_timer_init(program.loop, &client.tick);
    client.tick.data = &client;
    uv_timer_start(&client.tick, [](uv_timer_t* handle) {
        Client* c = static_cast<Client*>(handle->data);
        // Ticks before the connection stands or after the last line do nothing; the timer repeats
        // until Disconnect stops it.
        if (!c->connected || c->sent == c->lines)
            return;
        const std::string line = "line " + std::to_string(++c->sent);
        Packet* packet = c->program->kivo->CreatePacket(line.data(), uint32(line.size()), PacketFlagReliable);
        if (c->program->kivo->SendPacket(c->peer, 0, packet) != 0)
            c->program->kivo->DestroyPacket(packet);
        c->driven->Flush();
    }, 200, 200);
    uv_run(program.loop, UV_RUN_DEFAULT);
    program.kivo->DestroyHost(host);
    return status;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || (std::strcmp(argv[1], "server") != 0 && std::strcmp(argv[1], "client") != 0)) {
        std::fprintf(stderr, "usage: kivo-uvloop server [--port P]\n"
                             "       kivo-uvloop client [--address A] [--port P] [--lines N]\n");
        return 2;
    }
    // The interface object lives as long as the process.
    static Program program;
    // The two calls report success differently: GetKivoInstance with 1, Initialize with 0.
    if (GetKivoInstance(&program.kivo) != 1 || program.kivo->Initialize() != 0)
        return 1;
    program.extensions = GetKivoExtensions(program.kivo);
    if (!uvexample::UvHost::Usable(program.extensions)) {
        std::fprintf(stderr, "this library has no event-loop operations\n");
        return 1;
    }
    program.loop = uv_default_loop();
    const uint16 port = uint16(std::atoi(Option(argc, argv, "--port", "5002")));
    int status = std::strcmp(argv[1], "server") == 0
                     ? Server(program, port)
                     : RunClient(program, Option(argc, argv, "--address", "127.0.0.1"), port,
                                 unsigned(std::atoi(Option(argc, argv, "--lines", "5"))));
    uv_loop_close(program.loop);
    program.kivo->Deinitialize();
    return status;
}
