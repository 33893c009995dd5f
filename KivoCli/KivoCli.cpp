// The test client: connects to port 1234 on this machine, sends one reliable
// packet holding "packetfoo", flushes it and shuts down, reporting each step.
#include "KivoLoader.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace {

// Shown in the connection lines; not the name the client resolves.
const char* const ServerName = "Kivo_Srv_Project";

void PrintLine(const char* text) {
    std::cout << text << std::endl;
}

} // namespace

int main() {
    using namespace Kivo;
    PrintLine("Starting client main...");

    ModuleHandle module = nullptr;
    KivoInstance* kivo = nullptr;
    if (LoadInterface(&module, &kivo) <= 0) {
        PrintLine("Error:Could not create Kivo instance!Exiting");
        return 1;
    }
    PrintLine("Kivo instance created !");

    if (kivo->Initialize() != 0) {
        PrintLine("An error occurred while initializing Kivo.\n");
        return 1;
    }
    PrintLine("Kivo initialized !");

    Host* client = kivo->CreateHost(nullptr, 1, 7200, 1800);
    if (client == nullptr) {
        PrintLine("An error occurred while trying to create an Kivo client host.");
        std::exit(1);
    }

    // The loopback address stands unless "localhost" resolves to another.
    const unsigned char loopback[4] = {127, 0, 0, 1}; // network order
    Address address{0, 0};
    std::memcpy(&address.host, loopback, sizeof address.host);
    kivo->SetAddressHost(&address, "localhost");
    address.port = 1234;

    Peer* peer = kivo->ConnectHost(client, &address, 2);
    if (peer == nullptr) {
        PrintLine("No available peers for initiating an Kivo connection.\n");
        std::exit(1);
    }

    Event event{};
    if (kivo->ServiceHost(client, &event, 5000) > 0 && event.type == EventType::Connect) {
        std::cout << "Connection to " << ServerName << ":1234 succeeded." << std::endl;
    } else {
        kivo->ResetPeer(peer);
        std::cout << "Connection to " << ServerName << ":1234 failed." << std::endl;
    }

    PrintLine("Sending reliable packet to peer");
    Packet* packet = kivo->CreatePacket("packet", 7, PacketFlagReliable);
    kivo->ResizePacket(packet, 10);
    std::memcpy(packet->data + 6, "foo", 4);
    // Once queued the packet belongs to the library.
    kivo->SendPacket(peer, 0, packet);
    kivo->FlushHost(client);

    kivo->DestroyHost(client);
    kivo->Deinitialize();
    PrintLine("END.");
    return 0;
}
