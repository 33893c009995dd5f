// The factory and the interface object, linked directly: each slot has the
// effect of the library operation it forwards to, and a failed allocation of
// the object leaves null in the caller's variable.
#include "Kivo.h"

#include "core/Packet.h"
#include "platform/Platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>

namespace {

// When set, the next nothrow allocation fails (once).
bool failNextNothrowNew = false;

// The library's objects, kept reachable: they are never released.
Kivo::KivoInstance* kept[4];

} // namespace

// Replaces the nothrow form for the whole program so that the factory's
// allocation can be made to fail; otherwise it behaves as the standard one.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (failNextNothrowNew) {
        failNextNothrowNew = false;
        return nullptr;
    }
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

namespace {

using namespace Kivo;

TEST(FrameFactory, EachCallGivesANewObject) {
    ASSERT_EQ(1, GetKivoInstance(&kept[0]));
    ASSERT_EQ(1, GetKivoInstance(&kept[1]));
    EXPECT_NE(nullptr, kept[0]);
    EXPECT_NE(nullptr, kept[1]);
    EXPECT_NE(kept[0], kept[1]);
}

TEST(FrameFactory, FailedAllocationStoresNull) {
    KivoInstance* instance = reinterpret_cast<KivoInstance*>(&failNextNothrowNew); // anything but null
    failNextNothrowNew = true;
    EXPECT_EQ(0, GetKivoInstance(&instance));
    EXPECT_EQ(nullptr, instance);
    failNextNothrowNew = false;
}

// The extension table sits beside every object and says what it holds.
TEST(FrameFactory, EveryObjectReachesTheExtensionTable) {
    ASSERT_EQ(1, GetKivoInstance(&kept[3]));
    const KivoExtensions* table = GetKivoExtensions(kept[3]);
    ASSERT_NE(nullptr, table);
    EXPECT_EQ(table, GetKivoExtensions(kept[0] != nullptr ? kept[0] : kept[3]));
    EXPECT_EQ(ExtensionsVersion, table->version);
    EXPECT_EQ(sizeof(KivoExtensions), table->size);
    EXPECT_TRUE(KIVO_HAS_EXTENSION(table, SetHostReceiveLimit));
    EXPECT_TRUE(KIVO_HAS_EXTENSION(table, GetHostReceiveFigures));
    KivoExtensions older = *table;
    older.size = offsetof(KivoExtensions, GetHostReceiveFigures);
    EXPECT_TRUE(KIVO_HAS_EXTENSION(&older, SetHostReceiveLimit));
    EXPECT_FALSE(KIVO_HAS_EXTENSION(&older, GetHostReceiveFigures));
}

// The object keeps no state of its own: the slots and the operations act on
// the same library-wide values and records.
TEST(FrameFactory, SlotsAndOperationsAreInterchangeable) {
    ASSERT_EQ(1, GetKivoInstance(&kept[2]));
    KivoInstance* instance = kept[2];

    instance->SetTime(7000);
    uint32 now = GetTime();
    EXPECT_GE(now, 7000u);
    EXPECT_LT(now, 7100u);
    SetTime(9000);
    now = instance->GetTime();
    EXPECT_GE(now, 9000u);
    EXPECT_LT(now, 9100u);

    EXPECT_EQ(0, instance->Initialize());
    Socket socket = CreateSocket(SocketType::Datagram, nullptr);
    EXPECT_NE(InvalidSocket, socket) << "started through the object";
    instance->DestroySocket(socket);
    Deinitialize();
    EXPECT_EQ(InvalidSocket, instance->CreateSocket(SocketType::Datagram, nullptr)) << "stopped directly";

    Packet* packet = instance->CreatePacket("packet", 7, PacketFlagReliable);
    EXPECT_EQ(0, ResizePacket(packet, 10));
    EXPECT_EQ(10u, packet->dataLength);
    EXPECT_EQ(0, std::memcmp("packet", packet->data, 7));
    DestroyPacket(packet);
}

} // namespace
