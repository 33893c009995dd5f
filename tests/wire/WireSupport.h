// Helpers for the wire tests: running tshark with the Kivo dissector on a
// capture and reading its field output, running kivo-netsim as a child
// process with --pcap, and a small reader of the pcap files it writes.
// Every wait is bounded in time.
#ifndef KIVO_WIRE_SUPPORT_H
#define KIVO_WIRE_SUPPORT_H

#include "Netsim.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace KivoWire {

inline std::string CaptureDir() {
    ::mkdir(KIVO_CAPTURE_DIR, 0777);
    return KIVO_CAPTURE_DIR;
}

// Captures are kept in the build tree after the run, for opening by hand.
inline std::string CapturePath(const std::string& name) { return CaptureDir() + "/" + name + ".pcap"; }

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

inline std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    if (!text.empty() && text.back() == separator)
        parts.push_back("");
    return parts;
}

struct ProcessResult {
    bool finished = false; // false: it ran past its time and was killed
    int exitStatus = -1;
    std::string out;
    std::string err;
};

// Runs a program with its output on pipes, for at most limitMs; the first
// of two equal names in the environment wins.
inline ProcessResult RunProgram(const std::vector<std::string>& arguments, int limitMs,
                                const std::vector<std::string>& extraEnvironment = {}) {
    KivoTest::ChildOptions options;
    options.environment = extraEnvironment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        options.environment.push_back(*entry);
    KivoTest::ChildProcess child(arguments, options);
    ProcessResult result;
    if (!child.started()) {
        result.err = "cannot start " + arguments[0];
        return result;
    }
    result.finished = child.WaitForExit(std::chrono::milliseconds(limitMs));
    result.exitStatus = child.ExitCode();
    result.out = child.output();
    result.err = child.errorText();
    return result;
}

// tshark on the PATH, or "" when it is not installed.
inline std::string TsharkPath() {
    const char* path = std::getenv("PATH");
    for (const std::string& folder : Split(path != nullptr ? path : "/usr/bin", ':')) {
        std::string candidate = (folder.empty() ? "." : folder) + "/tshark";
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

#define KIVO_REQUIRE_TSHARK()                                                                                   \
    do {                                                                                                        \
        if (::KivoWire::TsharkPath().empty())                                                                   \
            GTEST_SKIP() << "tshark is not installed (Debian package tshark; scripts/test.sh installs it)";     \
    } while (0)

// tshark on a capture with the dissector loaded and nothing of the user's own
// configuration (no preferences, no personal plugins that might hold another
// copy of the dissector). Its warning about running as root is left out of
// `err`, which must otherwise stay empty: a Lua error while loading the
// dissector is reported there.
inline ProcessResult Tshark(const std::string& capture, const std::vector<std::string>& arguments) {
    std::string home = CaptureDir() + "/tshark-home";
    ::mkdir(home.c_str(), 0777);
    std::vector<std::string> command = {TsharkPath(), "-n", "-X", std::string("lua_script:") + KIVO_DISSECTOR_PATH,
                                        "-r", capture};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ProcessResult result = RunProgram(command, 60000, {"HOME=" + home, "WIRESHARK_CONFIG_DIR=" + home});
    std::string kept;
    for (const std::string& line : Split(result.err, '\n'))
        if (!line.empty() && line.find("Running as user \"root\"") == std::string::npos)
            kept += line + "\n";
    result.err = kept;
    return result;
}

// One row per frame that passes `filter` (all frames when empty), one column
// per field; a field that occurs several times in a frame (one per command)
// holds its values joined by commas, in order. `options` go to tshark first.
inline std::vector<std::vector<std::string>> Fields(const std::string& capture, const std::string& filter,
                                                    const std::vector<std::string>& fields,
                                                    const std::vector<std::string>& options = {}) {
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.end(), {"-T", "fields", "-E", "separator=/t", "-E", "occurrence=a", "-E",
                                       "aggregator=,"});
    if (!filter.empty()) {
        arguments.push_back("-Y");
        arguments.push_back(filter);
    }
    for (const std::string& field : fields) {
        arguments.push_back("-e");
        arguments.push_back(field);
    }
    ProcessResult result = Tshark(capture, arguments);
    EXPECT_TRUE(result.finished && result.exitStatus == 0) << "tshark failed: " << result.err;
    EXPECT_EQ(result.err, "") << "tshark reported problems";
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : Split(result.out, '\n')) {
        if (line.empty())
            continue;
        std::vector<std::string> row = Split(line, '\t');
        row.resize(fields.size());
        rows.push_back(row);
    }
    return rows;
}

// The frames (by number) in which tshark shows an expert item of at least
// warning severity, or any Lua error, each with its messages.
inline std::vector<std::string> WarningsAndLuaErrors(const std::string& capture) {
    std::vector<std::string> found;
    for (const auto& row : Fields(capture, "_ws.expert.severity >= 0x00600000 || _ws.lua.error",
                                  {"frame.number", "_ws.expert.message", "_ws.lua.error"}))
        found.push_back("frame " + row[0] + ": " + row[1] + " " + row[2]);
    return found;
}

// ------------------------------------------------------------- kivo-netsim

// kivo-netsim as a child process between the clients and one server,
// capturing to a file; its listening port is read from its first line.
class NetsimProcess {
public:
    // ipv6: the relay and the server on [::1].
    NetsimProcess(std::uint16_t serverPort, const std::string& pcapPath, bool ipv6 = false)
        : relay_({KIVO_NETSIM_PATH, "--server", (ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(serverPort),
                  "--listen", ipv6 ? "[::1]:0" : "127.0.0.1:0", "--seed", "1", "--pcap", pcapPath}) {
        port_ = ReadListenPort();
    }

    // The relay's client-facing port, 0 when it did not start.
    std::uint16_t port() const { return port_; }

    // Stops it as an interrupt would, which closes the capture file; true
    // when it ended cleanly within the time (else it is killed when the
    // object goes).
    bool Stop() {
        if (!relay_.started())
            return false;
        relay_.Signal(SIGTERM);
        return relay_.WaitForExit(std::chrono::seconds(10)) && relay_.ExitCode() == 0;
    }

private:
    // "relay 127.0.0.1:PORT -> ..." within ten seconds.
    std::uint16_t ReadListenPort() {
        if (!relay_.WaitForLines(1, std::chrono::seconds(10)))
            return 0;
        const std::string& line = relay_.lines()[0];
        KivoNetsim::Endpoint endpoint;
        std::size_t space = line.find(' ');
        std::size_t arrow = line.find(" -> ");
        if (line.rfind("relay ", 0) != 0 || arrow == std::string::npos ||
            !KivoNetsim::ParseEndpoint(line.substr(space + 1, arrow - space - 1), &endpoint))
            return 0;
        return endpoint.port;
    }

    KivoTest::ChildProcess relay_;
    std::uint16_t port_ = 0;
};

// ------------------------------------------------------------ pcap reading

struct PcapRecord {
    std::uint64_t timeMicros = 0;
    std::uint32_t capturedLength = 0;
    std::uint32_t originalLength = 0;
    std::vector<std::uint8_t> bytes; // the IPv4 packet as captured
};

struct PcapFile {
    bool valid = false;
    std::uint32_t linkType = 0;
    std::vector<PcapRecord> records;
};

inline std::uint32_t ReadLittle32(const std::uint8_t* at) {
    return std::uint32_t(at[0]) | std::uint32_t(at[1]) << 8 | std::uint32_t(at[2]) << 16 | std::uint32_t(at[3]) << 24;
}

inline PcapFile ReadPcap(const std::string& path) {
    std::string data = ReadFile(path);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    PcapFile file;
    if (data.size() < 24 || ReadLittle32(bytes) != 0xA1B2C3D4)
        return file;
    file.linkType = ReadLittle32(bytes + 20);
    std::size_t at = 24;
    while (at + 16 <= data.size()) {
        PcapRecord record;
        record.timeMicros = std::uint64_t(ReadLittle32(bytes + at)) * 1000000 + ReadLittle32(bytes + at + 4);
        record.capturedLength = ReadLittle32(bytes + at + 8);
        record.originalLength = ReadLittle32(bytes + at + 12);
        at += 16;
        if (at + record.capturedLength > data.size())
            return file;
        record.bytes.assign(bytes + at, bytes + at + record.capturedLength);
        at += record.capturedLength;
        file.records.push_back(record);
    }
    file.valid = at == data.size();
    return file;
}

} // namespace KivoWire

#endif
