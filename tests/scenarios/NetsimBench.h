// The impairment relay between plain UDP sockets, on a clock the test moves
// by hand: the fixture of the relay's own tests.
#ifndef KIVO_TEST_NETSIM_BENCH_H
#define KIVO_TEST_NETSIM_BENCH_H

#include "Netsim.h"

#include "support/NetsimSocket.h"

#include <gtest/gtest.h>

#include <string>

namespace KivoNetsim {

inline std::string Numbered(int n) { return "datagram " + std::to_string(n); }

// A relay in front of `server`, opened, its clock at `now`.
struct Bench {
    explicit Bench(Config config) : config_(Prepare(config)), relay(config_) {
        std::string error;
        EXPECT_TRUE(relay.Open(&error)) << error;
        relay.Step(now);
    }
    Config Prepare(Config config) {
        config.server = server.endpoint();
        return config;
    }
    void Advance(std::uint64_t ms) {
        now += ms;
        relay.Step(now);
    }
    UdpSocket server;
    std::uint64_t now = 1000;
    Config config_;
    Relay relay;
};

} // namespace KivoNetsim

#endif
