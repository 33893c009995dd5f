// The test server: listens on UDP port 1234 and reports every connection,
// packet and disconnection it sees until two minutes pass without an event.
#include "KivoLoader.h"

#include <cstdlib>
#include <iostream>
#include <string>

namespace {

const char ClientInformation[] = "Client information";
// Shown for a peer whose connection was never reported (its data is none).
const char UnknownClient[] = "Unknown client";

void PrintLine(const char* text) {
    std::cout << text << std::endl;
}

const char* PeerName(const Kivo::Peer* peer) {
    return peer->data != nullptr ? static_cast<const char*>(peer->data) : UnknownClient;
}

// The bytes up to the first zero, never more than dataLength.
std::string PacketText(const Kivo::Packet* packet) {
    const char* text = reinterpret_cast<const char*>(packet->data);
    std::string::size_type length = 0;
    while (length < packet->dataLength && text[length] != '\0')
        ++length;
    return std::string(text, length);
}

} // namespace

int main() {
    using namespace Kivo;
    PrintLine("Starting server main...");

    ModuleHandle module = nullptr;
    KivoInstance* kivo = nullptr;
    if (LoadInterface(&module, &kivo) <= 0) {
        PrintLine("Error:Could not create Kivo instance!Exiting");
        return 1;
    }
    PrintLine("Kivo instance created !");

    if (kivo->Initialize() != 0) {
        std::cerr << "An error occurred while initializing Kivo.\n" << std::flush;
        return 1;
    }
    PrintLine("Kivo initialized !");

    Address address{0, 1234};
    Host* server = kivo->CreateHost(&address, 32, 0, 0);
    if (server == nullptr) {
        std::cerr << "An error occurred while trying to create an Kivo server host.\n" << std::flush;
        std::exit(1);
    }
    PrintLine("Host server created !");
    PrintLine("Polling for events...");

    Event event{};
    while (kivo->ServiceHost(server, &event, 120000) > 0) {
        switch (event.type) {
        case EventType::Connect:
            PrintLine("A new client connected from :");
            std::cout << event.peer->address.host << " on port :" << event.peer->address.port << std::endl;
            event.peer->data = const_cast<char*>(ClientInformation);
            break;
        case EventType::Receive:
            std::cout << "A packet of length " << event.packet->dataLength << " containing '"
                      << PacketText(event.packet) << "' was received from " << PeerName(event.peer)
                      << " on channel " << unsigned(event.channelId) << std::endl;
            kivo->DestroyPacket(event.packet); // a received packet is ours
            break;
        case EventType::Disconnect:
            std::cout << PeerName(event.peer) << " disconected.\n" << std::endl;
            event.peer->data = nullptr;
            break;
        default:
            break;
        }
    }
    PrintLine("Polling ended.");

    kivo->DestroyHost(server);
    kivo->Deinitialize();
    PrintLine("END.");
    return 0;
}
