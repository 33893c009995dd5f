// Winsock 2 backend of the platform layer.
//
// Start-up asks for Winsock 1.1 and refuses any other version; the clock is
// the system tick counter; sends and receives are one WSASendTo/WSARecvFrom
// on the caller's WSABUF-shaped Buffer array, the address in the socket's
// family (sockaddr_in, or sockaddr_in6 with IPv4 mapped on a dual-stack
// socket). A refused earlier datagram
// (WSAECONNRESET) and an empty queue both read as "nothing received", so
// neither can end a service call.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>

#include "platform/Platform.h"

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace Kivo {

static_assert(sizeof(Buffer) == sizeof(WSABUF) && offsetof(Buffer, dataLength) == offsetof(WSABUF, len) &&
              offsetof(Buffer, data) == offsetof(WSABUF, buf));
static_assert(sizeof(Socket) == sizeof(SOCKET) && InvalidSocket == INVALID_SOCKET);

namespace {

uint32 timeBase = 0;
int32 lastSystemError = 0;

// Notes WSAGetLastError as the last failure's code and passes result on.
template <typename T> T Failed(T result) {
    lastSystemError = WSAGetLastError();
    return result;
}

sockaddr_in MakeSocketAddress(const Address* address) {
    sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    if (address != nullptr) {
        sin.sin_port = htons(address->port);
        sin.sin_addr.s_addr = address->host;
    }
    return sin;
}

// A socket address of either family, as the system takes and gives it.
union SocketName {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
};

// An endpoint written in the socket's family: an IPv4 one mapped on an IPv6
// socket. The library sends an IPv4 socket nothing but IPv4 endpoints.
int WriteSocketName(SocketFamily family, const Endpoint& endpoint, SocketName* name) {
    std::memset(name, 0, sizeof *name);
    if (family == SocketFamily::IPv4) {
        name->v4.sin_family = AF_INET;
        name->v4.sin_port = htons(endpoint.port);
        std::memcpy(&name->v4.sin_addr, endpoint.host + 12, 4);
        return sizeof name->v4;
    }
    name->v6.sin6_family = AF_INET6;
    name->v6.sin6_port = htons(endpoint.port);
    std::memcpy(&name->v6.sin6_addr, endpoint.host, 16);
    name->v6.sin6_scope_id = endpoint.scopeId;
    return sizeof name->v6;
}

// A sender as the layers above see it: a mapped IPv4 one as IPv4. False for
// a family that is neither.
bool ReadSocketName(const SocketName& name, Endpoint* endpoint) {
    if (name.any.sa_family == AF_INET) {
        *endpoint = EndpointFromAddress(Address{name.v4.sin_addr.s_addr, ntohs(name.v4.sin_port)});
        return true;
    }
    if (name.any.sa_family != AF_INET6)
        return false;
    std::memcpy(endpoint->host, &name.v6.sin6_addr, 16);
    endpoint->port = ntohs(name.v6.sin6_port);
    const bool mapped = IsMappedIPv4(endpoint->host);
    endpoint->family = mapped ? AddressFamily::IPv4 : AddressFamily::IPv6;
    endpoint->scopeId = mapped ? 0 : uint32(name.v6.sin6_scope_id);
    return true;
}

} // namespace

int32 Initialize() {
    WSADATA wsaData;
    if (WSAStartup(MAKEWORD(1, 1), &wsaData) != 0)
        return -1;
    if (LOBYTE(wsaData.wVersion) != 1 || HIBYTE(wsaData.wVersion) != 1) {
        WSACleanup();
        return -1;
    }
    return 0;
}

void Deinitialize() {
    WSACleanup();
}

uint32 GetTime() {
    return uint32(GetTickCount()) - timeBase;
}

void SetTime(uint32 newTime) {
    timeBase = uint32(GetTickCount()) - newTime;
}

uint64_t GetMicros() {
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    const uint64_t ticks = uint64_t(counter.QuadPart), perSecond = uint64_t(frequency.QuadPart);
    return ticks / perSecond * 1000000u + ticks % perSecond * 1000000u / perSecond;
}

// The tick count is a clock of its own: GetTime reads it.
uint32 TimeAtMicros(uint64_t) {
    return GetTime();
}

int32 SetAddressHost(Address* address, const char* hostName) {
    hostent* answer = gethostbyname(hostName);
    if (answer == nullptr || answer->h_addrtype != AF_INET || answer->h_addr_list[0] == nullptr)
        return -1;
    std::memcpy(&address->host, answer->h_addr_list[0], sizeof address->host);
    return 0;
}

int32 GetAddressHost(const Address* address, char* name, uint32 nameLength) {
    in_addr in;
    in.s_addr = address->host;
    hostent* answer = gethostbyaddr(reinterpret_cast<const char*>(&in), 4, AF_INET);
    if (answer == nullptr || answer->h_name == nullptr)
        return -1;
    // Bounded copy: a name of nameLength characters or more fills the whole
    // buffer and carries no terminating zero.
    uint32 i = 0;
    for (; i < nameLength && answer->h_name[i] != '\0'; ++i)
        name[i] = answer->h_name[i];
    for (; i < nameLength; ++i)
        name[i] = '\0';
    return 0;
}

Socket CreateSocket(SocketType type, const Address* address) { return CreateSocketWithSetup(type, address, nullptr); }

namespace {

// Makes, sets up and binds a socket of the family; dualStack, when given,
// asks an IPv6 socket to take IPv4 too and says whether it does.
Socket MakeSocket(int domain, SocketType type, const SocketName& name, int nameLength, bool listening,
                  SocketSetup* setup, bool* dualStack) {
    SocketSetup ignored;
    SocketSetup& result = setup != nullptr ? *setup : ignored;
    result = SocketSetup{SocketStep::None, 0, false};
    auto fail = [&](SocketStep step, SOCKET fd) {
        result.failed = step;
        result.systemError = lastSystemError = WSAGetLastError();
        if (result.failed == SocketStep::Create && lastSystemError == WSANOTINITIALISED)
            result.failed = SocketStep::NotStarted;
        if (fd != INVALID_SOCKET)
            closesocket(fd);
        return InvalidSocket;
    };
    SOCKET fd = ::socket(domain, type == SocketType::Datagram ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (fd == INVALID_SOCKET)
        return fail(SocketStep::Create, fd);
    if (type == SocketType::Datagram) {
        // A blocking datagram socket would stall every service call.
        u_long nonBlocking = 1;
        if (ioctlsocket(fd, FIONBIO, &nonBlocking) == SOCKET_ERROR)
            return fail(SocketStep::Options, fd);
        int receiveBufferSize = 262144;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBufferSize),
                       sizeof receiveBufferSize) == SOCKET_ERROR) {
            result.bufferRefused = true;
            result.systemError = lastSystemError = WSAGetLastError();
        }
    }
    if (dualStack != nullptr) {
        // Windows makes IPv6 sockets IPv6-only unless told otherwise.
        DWORD off = 0;
        *dualStack = setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off) !=
                     SOCKET_ERROR;
    }
    if (::bind(fd, &name.any, nameLength) == SOCKET_ERROR)
        return fail(SocketStep::Bind, fd);
    if (listening && ::listen(fd, SOMAXCONN) == SOCKET_ERROR)
        return fail(SocketStep::Listen, fd);
    return fd;
}

} // namespace

Socket CreateSocketWithSetup(SocketType type, const Address* address, SocketSetup* setup) {
    SocketName name;
    std::memset(&name, 0, sizeof name);
    name.v4 = MakeSocketAddress(address);
    return MakeSocket(PF_INET, type, name, sizeof name.v4, type == SocketType::Stream && address != nullptr, setup,
                      nullptr);
}

Socket CreateHostSocket(const Endpoint* address, SocketSetup* setup, bool* dualStack) {
    Endpoint any{};
    any.family = AddressFamily::IPv6;
    const Endpoint& bound = address != nullptr ? *address : any;
    SocketName name;
    *dualStack = false;
    if (bound.family == AddressFamily::IPv4) {
        const int length = WriteSocketName(SocketFamily::IPv4, bound, &name);
        return MakeSocket(AF_INET, SocketType::Datagram, name, length, false, setup, nullptr);
    }
    const int length = WriteSocketName(SocketFamily::IPv6, bound, &name);
    return MakeSocket(AF_INET6, SocketType::Datagram, name, length, false, setup, dualStack);
}

int32 GetSocketEndpoint(Socket socket, Endpoint* address) {
    SocketName name;
    std::memset(&name, 0, sizeof name);
    int length = sizeof name;
    if (::getsockname(socket, &name.any, &length) == SOCKET_ERROR)
        return Failed(-1);
    Endpoint read{};
    if (!ReadSocketName(name, &read))
        return -1;
    *address = read;
    return 0;
}

// Zones are read by number on Windows: interface names are not looked up.
uint32 InterfaceIndex(const char*) { return 0; }

int32 ResolveName(const char* hostName, uint16 port, Endpoint* endpoints, uint32 capacity) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* answer = nullptr;
    if (getaddrinfo(hostName, nullptr, &hints, &answer) != 0 || answer == nullptr)
        return -1;
    uint32 count = 0;
    for (addrinfo* entry = answer; entry != nullptr && count < capacity; entry = entry->ai_next) {
        SocketName name;
        std::memset(&name, 0, sizeof name);
        if (entry->ai_addrlen > sizeof name)
            continue;
        std::memcpy(&name, entry->ai_addr, entry->ai_addrlen);
        if (ReadSocketName(name, &endpoints[count])) {
            endpoints[count].port = port;
            ++count;
        }
    }
    freeaddrinfo(answer);
    return count > 0 ? int32(count) : -1;
}

int32 GetLastSystemError() { return lastSystemError; }

void SystemErrorText(int32 systemError, char* text, uint32 size) {
    if (size == 0)
        return;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  DWORD(systemError), 0, text, DWORD(size), nullptr);
    // The system's texts end with a line end, which a report line does not want.
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' '))
        --length;
    if (length == 0)
        length = DWORD(snprintf(text, size, "error %d", int(systemError)));
    text[length < size ? length : size - 1] = '\0';
}

bool IsAddressInUse(int32 systemError) { return systemError == WSAEADDRINUSE; }
bool IsAddressNotLocal(int32 systemError) { return systemError == WSAEADDRNOTAVAIL; }

int32 ConnectSocket(Socket socket, const Address* address) {
    sockaddr_in sin = MakeSocketAddress(address);
    return ::connect(socket, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == SOCKET_ERROR ? -1 : 0;
}

Socket AcceptSocket(Socket socket, Address* address) {
    sockaddr_in sin;
    int sinLength = sizeof sin;
    SOCKET fd = ::accept(socket, address != nullptr ? reinterpret_cast<sockaddr*>(&sin) : nullptr,
                         address != nullptr ? &sinLength : nullptr);
    if (fd == INVALID_SOCKET)
        return InvalidSocket;
    if (address != nullptr) {
        address->host = sin.sin_addr.s_addr;
        address->port = ntohs(sin.sin_port);
    }
    return fd;
}

void DestroySocket(Socket socket) {
    if (socket != InvalidSocket)
        closesocket(socket);
}

namespace {

int32 SendMessage(Socket socket, const SocketName* name, int nameLength, const Buffer* buffers, uint32 bufferCount) {
    DWORD sentLength = 0;
    if (WSASendTo(socket, reinterpret_cast<LPWSABUF>(const_cast<Buffer*>(buffers)), DWORD(bufferCount),
                  &sentLength, 0, name != nullptr ? &name->any : nullptr, name != nullptr ? nameLength : 0, nullptr,
                  nullptr) == SOCKET_ERROR)
        return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : Failed(-1);
    return int32(sentLength);
}

} // namespace

int32 SendSocket(Socket socket, const Address* address, const Buffer* buffers, uint32 bufferCount) {
    SocketName name;
    std::memset(&name, 0, sizeof name);
    name.v4 = MakeSocketAddress(address);
    return SendMessage(socket, address != nullptr ? &name : nullptr, sizeof name.v4, buffers, bufferCount);
}

int32 SendSocketTo(Socket socket, SocketFamily family, const Endpoint* address, const Buffer* buffers,
                   uint32 bufferCount) {
    SocketName name;
    const int length = WriteSocketName(family, *address, &name);
    return SendMessage(socket, &name, length, buffers, bufferCount);
}

// Winsock has no call that sends several datagrams to several
// destinations, so a batch goes one datagram at a time.
int32 SendSocketBatch(Socket socket, SocketFamily family, const SentDatagram* datagrams, uint32 count) {
    int32 lost = 0;
    for (uint32 i = 0; i < count; ++i) {
        const int32 sent = SendSocketTo(socket, family, &datagrams[i].address, &datagrams[i].buffer, 1);
        if (sent < 0 && !SendFailedForDestination())
            return -1;
        lost += sent > 0 ? 0 : 1;
    }
    return lost;
}

bool SendFailedForDestination() {
    switch (WSAGetLastError()) {
    // The destination: an address this socket cannot send to (port 0 or
    // 0.0.0.0: WSAEADDRNOTAVAIL, or WSAEINVAL under Wine; a host's socket is
    // always bound, so WSAEINVAL cannot mean an unbound one; broadcast:
    // WSAEACCES), no route to it, an earlier datagram to it refused
    // (WSAECONNRESET), its time to live run out (WSAENETRESET), a datagram too
    // large for its path, or a transient shortage of buffers, which costs one
    // datagram as a loss would.
    case WSAEINVAL:
    case WSAEADDRNOTAVAIL:
    case WSAEACCES:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAEHOSTDOWN:
    case WSAECONNRESET:
    case WSAENETRESET:
    case WSAEMSGSIZE:
    case WSAENOBUFS:
        return true;
    // Everything else (WSAENOTSOCK, WSAENETDOWN for a failed network
    // subsystem, WSAEFAULT, ...) is the socket's.
    default:
        return false;
    }
}

int32 ReceiveSocket(Socket socket, Address* address, Buffer* buffers, uint32 bufferCount) {
    sockaddr_in sin;
    INT sinLength = sizeof sin;
    DWORD flags = 0;
    DWORD recvLength = 0;
    if (WSARecvFrom(socket, reinterpret_cast<LPWSABUF>(buffers), DWORD(bufferCount), &recvLength, &flags,
                    address != nullptr ? reinterpret_cast<sockaddr*>(&sin) : nullptr,
                    address != nullptr ? &sinLength : nullptr, nullptr, nullptr) == SOCKET_ERROR) {
        int error = WSAGetLastError();
        return error == WSAEWOULDBLOCK || error == WSAECONNRESET ? 0 : Failed(-1);
    }
    if ((flags & MSG_PARTIAL) != 0) {
        lastSystemError = WSAEMSGSIZE;
        return -1;
    }
    if (address != nullptr) {
        address->host = sin.sin_addr.s_addr;
        address->port = ntohs(sin.sin_port);
    }
    return int32(recvLength);
}

int32 ReceiveSocketBatch(Socket socket, ReceivedDatagram* entries, uint32 count, bool* emptied) {
    // Winsock has no batch read: one datagram per call. Unlike ReceiveSocket,
    // a datagram longer than the buffer is an entry of its own (length -1),
    // not a failure: the socket is fine and goes on.
    *emptied = false;
    if (count == 0)
        return 0;
    WSABUF buffer;
    buffer.buf = reinterpret_cast<char*>(entries[0].data);
    buffer.len = entries[0].dataLength;
    SocketName sender;
    std::memset(&sender, 0, sizeof sender);
    INT senderLength = sizeof sender;
    DWORD flags = 0;
    DWORD recvLength = 0;
    if (WSARecvFrom(socket, &buffer, 1, &recvLength, &flags, &sender.any, &senderLength, nullptr, nullptr) ==
        SOCKET_ERROR) {
        int error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK || error == WSAECONNRESET)
            return 0;
        if (error != WSAEMSGSIZE)
            return Failed(-1);
        entries[0].length = -1;
    } else {
        entries[0].length = (flags & MSG_PARTIAL) != 0 ? -1 : int32(recvLength);
    }
    if (!ReadSocketName(sender, &entries[0].address))
        entries[0].address = Endpoint{}; // no family a reply can go to: dropped above
    entries[0].segment = 0;
    return 1;
}

int32 SetSocketReceiveBuffer(Socket socket, uint32 bytes) {
    int size = bytes > uint32(INT32_MAX / 2) ? INT32_MAX / 2 : int(bytes);
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size) != 0) {
        lastSystemError = WSAGetLastError();
        return -1;
    }
    return 0;
}

uint32 GetSocketReceiveBuffer(Socket socket) {
    int size = 0;
    int length = sizeof size;
    if (::getsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size), &length) != 0 || size < 0)
        return 0;
    return uint32(size);
}

uint32 ReceiveBufferCeiling() {
    return 0; // not told
}

bool EnableReceiveCoalescing(Socket) {
    return false; // one datagram per read
}

int32 WaitSocket(Socket socket, WaitCondition* condition, uint32 timeout) {
    timeval timeVal;
    timeVal.tv_sec = long(timeout / 1000);
    timeVal.tv_usec = long((timeout % 1000) * 1000);
    fd_set readSet;
    fd_set writeSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    if (HasCondition(*condition, WaitCondition::Send))
        FD_SET(socket, &writeSet);
    if (HasCondition(*condition, WaitCondition::Receive))
        FD_SET(socket, &readSet);
    // The descriptor count is ignored by Winsock.
    int ready = select(int(socket + 1), &readSet, &writeSet, nullptr, &timeVal);
    if (ready < 0)
        return Failed(-1);
    *condition = WaitCondition::None;
    if (ready == 0)
        return 0;
    if (FD_ISSET(socket, &writeSet))
        *condition = *condition | WaitCondition::Send;
    if (FD_ISSET(socket, &readSet))
        *condition = *condition | WaitCondition::Receive;
    return 0;
}

int32 RandomUint32(uint32* value) {
    // A failing call gets a few more tries before the caller is told that no
    // unpredictable value exists.
    constexpr int Tries = 8;
    for (int attempt = 0; attempt < Tries; ++attempt) {
        if (BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(value), sizeof *value,
                                           BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return 0;
    }
    return -1;
}

} // namespace Kivo
