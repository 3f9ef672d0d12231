// --trace FILE: the requests the tool sends, one JSON object a line as each is answered, agree with the
// emulated console's request log of the same run made in-process: in order, with their sessions,
// arguments, paths and results, and the faults that acted on them.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "support/cases.h"
#include "support/program_cards.h"
#include "support/program_session.h"
#include "support/program_support.h"

using namespace progtest;

namespace {

std::vector<nlohmann::ordered_json> traceOf(const fs::path& file) {
    const auto bytes = readFile(file);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::vector<nlohmann::ordered_json> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(nlohmann::ordered_json::parse(line));
    }
    return lines;
}

/// The integer arguments of a trace line in request order: its members other than the fixed ones, and the
/// unnamed ones of "args".
std::vector<u64> argumentsOf(const nlohmann::ordered_json& line) {
    static const std::set<std::string> kFixed = {"seq",  "interface", "command", "name",  "session",
                                                 "path", "opened",    "result",  "faults"};
    std::vector<u64> args;
    for (const auto& [key, value] : line.items()) {
        if (key == "args") {
            for (const auto& v : value) {
                args.push_back(v.get<u64>());
            }
        } else if (!kFixed.contains(key)) {
            args.push_back(value.get<u64>());
        }
    }
    return args;
}

/// The lines of one command of an interface.
std::vector<nlohmann::ordered_json> find(const std::vector<nlohmann::ordered_json>& trace,
                                         const std::string& iface, const std::string& name) {
    std::vector<nlohmann::ordered_json> found;
    for (const auto& line : trace) {
        if (line.value("interface", "") == iface && line.value("name", "") == name) {
            found.push_back(line);
        }
    }
    return found;
}

std::string hex(Result rc) {
    std::ostringstream s;
    s << "0x" << std::hex << rc;
    return s.str();
}

struct TraceCase {
    const char* name;
    std::string keys;
    std::vector<std::string> faults;
    int status;
};

using testsupport::PrintTo;

class Trace : public testing::TestWithParam<TraceCase> {};

TEST_P(Trace, IsTheRequestLogLineByLine) {
    const TraceCase& c = GetParam();
    TempDir dir;
    writeFile(dir / "card.xci", smallImage().bytes);
    std::vector<std::string> args = {
        "--sd",    (dir / "sd").string(),          "--card", (dir / "card.xci").string(),
        "--trace", (dir / "trace.jsonl").string(), "--keys", c.keys};
    for (const std::string& f : c.faults) {
        args.push_back("--fault");
        args.push_back(f);
    }
    const ProcessResult r = runCarddump(args);
    const std::vector<nlohmann::ordered_json> trace = traceOf(dir / "trace.jsonl");

    Session s;
    s.cards = {imageCard(smallImage().bytes)};
    s.keys = c.keys;
    s.faults = c.faults;
    s.run();
    EXPECT_EQ(r.status, c.status) << r.err;

    ASSERT_EQ(trace.size(), s.requests.size());
    for (size_t i = 0; i < trace.size(); ++i) {
        const nlohmann::ordered_json& line = trace[i];
        const Request& want = s.requests[i];
        SCOPED_TRACE(line.dump());
        EXPECT_EQ(line["seq"], i + 1);
        EXPECT_EQ(line["interface"], want.interface);
        EXPECT_EQ(line["command"], want.cmd);
        EXPECT_EQ(line["name"], want.name);
        EXPECT_EQ(line["session"], want.session);
        EXPECT_EQ(line.value("opened", u64(0)), want.opened);
        EXPECT_EQ(argumentsOf(line), want.args);
        EXPECT_EQ(line.value("path", std::string()), want.path);
        EXPECT_EQ(line["result"], hex(want.result));
        EXPECT_EQ(line.value("faults", std::vector<std::string>()), want.faults);
    }
}

INSTANTIATE_TEST_SUITE_P(Program, Trace,
                         testing::Values(TraceCase{"Certificate", keysToRow(4) + "A", {}, 0},
                                         TraceCase{"ImageWithAReadFault", "A", {"storage-read@5242880"}, 3}),
                         testsupport::caseName);

// What the trace says of a certificate dump and of a read that fails, by name: the card storage opened on
// the card's handle, the certificate's 512 bytes read at 28672 and written to cert.bin; the read the fault
// hits fails with its code and names the fault, and it is the last read.
TEST(Trace, NamesTheArgumentsAndTheFault) {
    TempDir dir;
    writeFile(dir / "card.xci", smallImage().bytes);
    const std::vector<std::string> base = {"--sd", (dir / "sd").string(), "--card",
                                           (dir / "card.xci").string()};
    auto run = [&](const std::vector<std::string>& more) {
        std::vector<std::string> args = base;
        args.insert(args.end(), more.begin(), more.end());
        runCarddump(args);
        return traceOf(dir / "trace.jsonl");
    };
    const auto cert = run({"--trace", (dir / "trace.jsonl").string(), "--keys", keysToRow(4) + "A"});
    const auto opens = find(cert, "fsp-srv", "OpenGameCardStorage");
    ASSERT_FALSE(opens.empty());
    const auto handles = find(cert, "IDeviceOperator", "GetGameCardHandle");
    ASSERT_FALSE(handles.empty());
    EXPECT_EQ(opens.back()["partition"], 0);
    const auto reads = find(cert, "IStorage", "Read");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0]["offset"], 28672);
    EXPECT_EQ(reads[0]["size"], 512);
    EXPECT_EQ(reads[0]["session"], opens.back()["opened"]);
    const auto files = find(cert, "IFileSystem", "OpenFile");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]["path"], "/switch/carddump/cert.bin");
    const auto writes = find(cert, "IFile", "Write");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0]["session"], files[0]["opened"]);
    EXPECT_EQ(writes[0]["size"], 512);

    const auto image =
        run({"--trace", (dir / "trace.jsonl").string(), "--keys", "A", "--fault", "storage-read@5242880"});
    const auto imageReads = find(image, "IStorage", "Read");
    ASSERT_EQ(imageReads.size(), 6u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(imageReads[i]["offset"], i * kMiB);
        EXPECT_EQ(imageReads[i]["result"], "0x0");
        EXPECT_FALSE(imageReads[i].contains("faults"));
    }
    EXPECT_EQ(imageReads[5]["offset"], 5 * kMiB);
    EXPECT_EQ(imageReads[5]["result"], "0x1f4002");
    EXPECT_EQ(imageReads[5]["faults"], nlohmann::json::parse(R"(["storage-read@5242880"])"));
}

// In the terminal (a pseudo-terminal here), Ctrl-C twice during a dump stops the program at once: the
// trace is written as far as it got, and its last line says it stopped.
TEST(Trace, InTheTerminalStoppedAtOnceIsWrittenAsFarAsItGot) {
    TempDir dir;
    const fs::path image = dir / "sd" / "switch" / "carddump" / "game.xci";
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string sd = (dir / "sd").string(), trace = (dir / "trace.jsonl").string();
        ::execl(CARDDUMP_BIN, CARDDUMP_BIN, "--sd", sd.c_str(), "--card", "synthetic:4G", "--trace",
                trace.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The terminal's output is read all along, so that the program never waits to write it.
    auto drainFor = [master](std::chrono::milliseconds time) {
        const auto end = std::chrono::steady_clock::now() + time;
        char buf[65536];
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 20) == 1 && ::read(master, buf, sizeof buf) <= 0) {
                std::this_thread::sleep_until(end); // the terminal is closed: only the time passes
                return;
            }
        }
    };
    drainFor(std::chrono::milliseconds(500));
    ASSERT_EQ(::write(master, "\r", 1), 1); // row 0: the image, 4 GiB long
    std::error_code ec;
    for (int i = 0; i < 600 && !(fs::file_size(image, ec) > 0 && !ec); ++i) {
        drainFor(std::chrono::milliseconds(50));
    }
    ASSERT_GT(fs::file_size(image, ec), 0u) << "the dump did not start";
    ASSERT_EQ(::write(master, "\x03", 1), 1);
    drainFor(std::chrono::milliseconds(200));
    ASSERT_EQ(::write(master, "\x03", 1), 1);
    int w = 0;
    for (int i = 0; i < 600 && ::waitpid(pid, &w, WNOHANG) == 0; ++i) {
        drainFor(std::chrono::milliseconds(50));
    }
    if (::waitpid(pid, &w, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &w, 0);
        FAIL() << "still running after the second Ctrl-C";
    }
    ::close(master);
    EXPECT_TRUE(WIFEXITED(w) && WEXITSTATUS(w) == 130) << w;
    const std::vector<nlohmann::ordered_json> trace = traceOf(dir / "trace.jsonl");
    ASSERT_GE(trace.size(), 2u);
    EXPECT_EQ(trace.back(),
              nlohmann::ordered_json::parse(R"({"stopped": "stopped at once: asked to quit twice"})"));
    const nlohmann::ordered_json& last = trace[trace.size() - 2];
    EXPECT_EQ(last["seq"], trace.size() - 1) << "every request up to the stop, in order";
    EXPECT_FALSE(find(trace, "IFile", "Write").empty()) << "the dump's writes are in it";
}

} // namespace
