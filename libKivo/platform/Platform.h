// The platform layer: the only code that touches the operating system's
// network and clock services. One backend implements it per platform
// (chosen by the build); everything above sees only these operations, with
// one error convention: a send that would block and an empty receive queue
// give 0, real failures give -1.
//
// Folder platform/ is the bottom layer: it uses only the public records, and
// every other folder may use it.
#ifndef KIVO_PLATFORM_H
#define KIVO_PLATFORM_H

#include "Kivo.h"
#include "platform/Endpoint.h"

namespace Kivo {

// Starts the network layer: 0, or -1 when it cannot be started. Calls nest;
// each Initialize is matched by one Deinitialize.
int32 Initialize();
void Deinitialize();

// Milliseconds on the library clock; wraps from 4294967295 to 0.
uint32 GetTime();
// Moves the library-wide time base so that GetTime returns newTime at once.
void SetTime(uint32 newTime);
// Microseconds on a monotonic clock that SetTime does not move, for what
// needs finer time than GetTime (round trips and pacing of fast links).
uint64_t GetMicros();
// GetTime at the moment GetMicros read `micros`: one reading of the clock
// gives both.
uint32 TimeAtMicros(uint64_t micros);

// Resolves an IPv4 name or dotted address into address->host (port kept):
// 0, or -1 with the address untouched.
int32 SetAddressHost(Address* address, const char* hostName);
// Bounded copy of the host's name into name[0..nameLength): the characters,
// then zero bytes up to the bound; no terminating zero when the name fills
// the buffer. 0, or -1 with the buffer untouched.
int32 GetAddressHost(const Address* address, char* name, uint32 nameLength);

// A bound socket (non-blocking with a 256 KiB receive buffer for datagrams;
// listening for a stream socket given an address), or InvalidSocket.
Socket CreateSocket(SocketType type, const Address* address);
// Which step of making a socket failed, for a report that names the cause.
enum class SocketStep : uint8 {
    None,       // made
    NotStarted, // Initialize was not called (or was undone)
    Create,     // the system made no socket (descriptors or buffers used up, no such family)
    Options,    // it could not be made non-blocking
    Bind,       // the address: a port in use, an address not local, or one not allowed
    Listen,     // a stream socket could not listen
};
// What CreateSocket left out of its answer.
struct SocketSetup {
    SocketStep failed;   // None when a socket was made
    int32 systemError;   // the system's code of the failed step, else 0
    bool bufferRefused;  // made, but the system refused the receive buffer size (its own is used)
};
// CreateSocket, telling how it went.
Socket CreateSocketWithSetup(SocketType type, const Address* address, SocketSetup* setup);
// The system's code of the last failed system call of this layer (errno, or
// WSAGetLastError on Windows), 0 if none has failed. A send that would block
// and an empty receive queue are no failures.
int32 GetLastSystemError();
// The system's text for one of its codes, cut to size bytes, always ended
// by a zero.
void SystemErrorText(int32 systemError, char* text, uint32 size);
// The codes for the causes a report tells apart, in the platform's terms.
bool IsAddressInUse(int32 systemError);
bool IsAddressNotLocal(int32 systemError);
int32 ConnectSocket(Socket socket, const Address* address);
Socket AcceptSocket(Socket socket, Address* address);
void DestroySocket(Socket socket);

// One datagram gathered from the buffers: bytes sent, 0 would block, -1 failed.
int32 SendSocket(Socket socket, const Address* address, const Buffer* buffers, uint32 bufferCount);

// ------------------------------------------------------------ both families
//
// A host's socket and everything it sends to or reads from is in Endpoints
// (platform/Endpoint.h). The backend writes an endpoint in the socket's own
// family, an IPv4 one as an IPv4-mapped address on an IPv6 socket, and reads
// a mapped sender back as IPv4, so nothing above it sees the mapped form.

// The family a datagram socket was made in.
enum class SocketFamily : uint8 {
    IPv4, // reaches IPv4 endpoints only
    IPv6, // reaches IPv6 endpoints, and IPv4 ones too when dual-stack
};
// A host's datagram socket (non-blocking, 256 KiB receive buffer) bound to
// address: an IPv4 socket for an IPv4 address, else an IPv6 one with
// IPv6-only turned off where the system allows it (*dualStack says whether
// it did); null binds to :: with a port the system picks. InvalidSocket on
// failure, *setup telling which step failed.
Socket CreateHostSocket(const Endpoint* address, SocketSetup* setup, bool* dualStack);
// Asks for a datagram socket's receive buffer of `bytes` (past the system's
// ceiling where the process is allowed to): 0, or -1 when refused.
int32 SetSocketReceiveBuffer(Socket socket, uint32 bytes);
// The receive buffer the system reports for the socket, 0 when it does not tell.
uint32 GetSocketReceiveBuffer(Socket socket);
// The most a program may ask for without privilege, 0 when the system does not tell.
uint32 ReceiveBufferCeiling();
// The address a socket is bound to, in either family: 0, or -1 when the
// system does not tell (address untouched).
int32 GetSocketEndpoint(Socket socket, Endpoint* address);
// SendSocket to an endpoint, written in the socket's family.
int32 SendSocketTo(Socket socket, SocketFamily family, const Endpoint* address, const Buffer* buffers,
                   uint32 bufferCount);
// The index of a network interface by its name (a link-local address's
// zone), 0 when there is none by that name.
uint32 InterfaceIndex(const char* name);
// The system resolver's answers for a host name, both families, in its
// order, each with the port: how many were written (at most capacity), or
// -1 when the name does not resolve.
int32 ResolveName(const char* hostName, uint16 port, Endpoint* endpoints, uint32 capacity);

// One datagram of a batch send: where it goes and its bytes, in one piece.
struct SentDatagram {
    Endpoint address;
    Buffer buffer;
};
// The most datagrams one SendSocketBatch call takes.
inline constexpr uint32 SendBatchSize = 32;
// Sends count datagrams (at most SendBatchSize), in order, with as few system
// calls as the platform allows. A datagram its destination refuses (see
// SendFailedForDestination) is lost, as on the wire, and the rest still go;
// when the socket's buffer is full, the datagrams that do not fit are lost
// too, as a send that would block. The datagrams lost so (0 when all left),
// or -1 when the socket itself failed.
int32 SendSocketBatch(Socket socket, SocketFamily family, const SentDatagram* datagrams, uint32 count);
// Right after SendSocket gave -1: true when the failure belongs to that
// datagram's destination (unreachable, refused, not an address one can send
// to) and the socket can go on sending elsewhere; false when the socket
// itself failed.
bool SendFailedForDestination();
// One datagram scattered into the buffers: bytes received, 0 nothing waiting
// (or an earlier send was refused), -1 failed, including a datagram longer
// than the buffers.
int32 ReceiveSocket(Socket socket, Address* address, Buffer* buffers, uint32 bufferCount);

// One datagram of a batch read: where it goes, and what arrived.
struct ReceivedDatagram {
    uint8* data;     // a buffer of dataLength bytes
    uint32 dataLength;
    int32 length;    // bytes received, or -1 when the datagram was longer than the buffer (lost)
    Endpoint address; // sender, a mapped IPv4 one as IPv4
    // 0: one datagram. Otherwise the entry holds several datagrams from the
    // same sender, back to back, each `segment` bytes long but the last,
    // which may be shorter (coalesced by the system on receipt).
    uint32 segment;
};
// Asks the system to hand over runs of datagrams from one sender as one
// read (receive coalescing). True when it will: every buffer given to
// ReceiveSocketBatch must then hold CoalescedBufferSize bytes, or a run is
// cut short and lost.
bool EnableReceiveCoalescing(Socket socket);
inline constexpr uint32 CoalescedBufferSize = 65536;
// Reads up to count waiting datagrams with as few system calls as the
// platform allows, entry i getting the i-th. Result: entries filled, 0 when
// nothing is waiting (or an earlier send was refused), -1 failed. An entry of
// length -1 stands for a datagram that was longer than its buffer, cut short
// and lost; the socket is fine.
// *emptied tells whether the read found the socket empty behind the entries
// it filled, so that the caller need not ask again straight away.
int32 ReceiveSocketBatch(Socket socket, ReceivedDatagram* entries, uint32 count, bool* emptied);
// Waits up to timeout milliseconds for what *condition asks; rewrites it with
// what is ready (None on a time-out). 0, or -1 with *condition unchanged.
int32 WaitSocket(Socket socket, WaitCondition* condition, uint32 timeout);

// 32 bits from the operating system's random source into *value: 0, or -1
// when the source still fails after a few tries (*value is then not to be
// used: it may be partly filled).
int32 RandomUint32(uint32* value);

} // namespace Kivo

#endif
