// The trace of the requests: a line per request with its arguments by name, valid JSON whatever the
// request held, and bounded: past its limit one last line says where it stopped.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/request_trace.h"
#include "support/temp_dir.h"

namespace hzn::host {
namespace {

namespace fs = std::filesystem;

// Builds request records by hand, turns them into trace lines and parses those back as JSON, so
// the checks compare values and not spacing or key order. One test looks at single lines, the
// other writes a trace to a file through open, add and finish and reads it back here. Parsing
// throws on a line that is not JSON, an empty one included, which fails the test that called.
std::vector<nlohmann::json> linesOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

os::RequestRecord storageRead(u64 offset) {
    os::RequestRecord r;
    r.interface = os::iface::kStorage;
    r.command = 0;
    r.name = "Read";
    // Arguments are positional: the first comes out as "offset" and the second as "size".
    r.args = {offset, 1048576};
    r.session = 4;
    return r;
}

TEST(RequestTrace, LinesNameTheArgumentsAndStayJsonWhateverTheRequestHeld) {
    nlohmann::json line = nlohmann::json::parse(traceLine(7, storageRead(4096)));
    EXPECT_EQ(line, nlohmann::json::parse(R"({"seq": 7, "interface": "IStorage", "command": 0, "name": "Read",
        "session": 4, "offset": 4096, "size": 1048576, "result": "0x0"})"));

    // A command the interface lacks, arguments past the names, a path that is not UTF-8, a fault.
    os::RequestRecord odd;
    odd.interface = os::iface::kFileSystem;
    odd.command = 99;
    odd.args = {1, 2};
    // Neither 0x9b nor 0xff is valid UTF-8 here, so each becomes one U+FFFD, the bytes ef bf bd.
    // The newline is valid and survives as a JSON escape, which keeps the record on one line.
    odd.path = "/a\x9b\xff\n";
    odd.result = 0x1f4002;
    odd.faults = {"request:IFileSystem:99@1"};
    line = nlohmann::json::parse(traceLine(1, odd));
    EXPECT_EQ(line["name"], "command 99");
    // With no names known for the command, the arguments are kept as a plain array in their order.
    EXPECT_EQ(line["args"], nlohmann::json::parse("[1, 2]"));
    EXPECT_EQ(line["path"], "/a\xef\xbf\xbd\xef\xbf\xbd\n");
    EXPECT_EQ(line["result"], "0x1f4002");
    EXPECT_EQ(line["faults"], nlohmann::json::parse(R"(["request:IFileSystem:99@1"])"));

    os::RequestRecord malformed;
    malformed.interface = os::iface::kFile;
    malformed.command = os::kMalformedCommand;
    line = nlohmann::json::parse(traceLine(2, malformed));
    EXPECT_EQ(line["command"], nullptr);
    EXPECT_EQ(line["name"], "malformed");
}

TEST(RequestTrace, StopsAtItsLimitWithALineThatSaysSo) {
    testsupport::TempDir tmp;
    const fs::path file = tmp.path() / "trace.jsonl";
    const size_t lineSize = traceLine(1, storageRead(0)).size();
    // Room for three and a half lines. The sequence numbers 1 to 4 have one digit each, so these
    // lines are equally long: three fit and the fourth does not.
    RequestTrace trace(3 * lineSize + lineSize / 2);
    std::string err;
    bool refused = false;
    ASSERT_TRUE(trace.open(file.string(), err, refused)) << err;
    for (u64 i = 1; i <= 10; ++i) {
        trace.add(i, storageRead(0));
    }
    // The line about the limit already closed the trace, so the reason given here adds no fifth
    // line.
    ASSERT_TRUE(trace.finish("stopped at once by signal 15", err)) << err;
    const std::vector<nlohmann::json> lines = linesOf(file);
    ASSERT_EQ(lines.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i]["seq"], i + 1);
    }
    EXPECT_EQ(lines[3]["seq"], 4) << "the first request left out";
    EXPECT_EQ(lines[3]["stopped"],
              "the trace reached its limit of " + std::to_string(3 * lineSize + lineSize / 2) + " bytes");

    // Under the limit, a trace a signal ended says so last.
    RequestTrace short_;
    // Opening the same path again starts the file afresh: two lines are found below, none of the
    // four from before.
    ASSERT_TRUE(short_.open(file.string(), err, refused)) << err;
    short_.add(1, storageRead(0));
    ASSERT_TRUE(short_.finish("stopped at once by signal 15", err)) << err;
    const std::vector<nlohmann::json> again = linesOf(file);
    ASSERT_EQ(again.size(), 2u);
    // No "seq" here, since no request was left out.
    EXPECT_EQ(again[1], nlohmann::json::parse(R"({"stopped": "stopped at once by signal 15"})"));
}

} // namespace
} // namespace hzn::host
