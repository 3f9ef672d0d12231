// Every example command of README.md runs as written, one after the other as a reader would type them, in
// a scratch directory that holds what a fresh clone has (the shipped DAT files) and the built program as
// ./build/carddump; each prints what README shows under it, a line "..." standing for any lines README
// leaves out. An example is a code block whose lines start with "$ "; the other code blocks are the few
// that start the terminal, the whole test suite or a build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_support.h"

using namespace progtest;

namespace {

struct Example {
    int line; ///< in README.md
    std::string command;
    std::vector<std::string> output; ///< as README shows it
};

std::vector<std::string> readLines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

/// The examples of README's code blocks (indented by four blanks, after a blank line), in order; the
/// blocks without examples go to `others`, one string each.
std::vector<Example> examplesOf(const std::vector<std::string>& readme, std::vector<std::string>& others) {
    std::vector<Example> examples;
    for (size_t i = 0; i < readme.size(); ++i) {
        if (!readme[i].starts_with("    ") || (i > 0 && !readme[i - 1].empty())) {
            continue;
        }
        std::vector<std::string> block;
        size_t end = i;
        for (; end < readme.size() && (readme[end].starts_with("    ") || readme[end].empty()); ++end) {
            block.push_back(readme[end].empty() ? "" : readme[end].substr(4));
        }
        while (!block.empty() && block.back().empty()) {
            block.pop_back();
        }
        if (!block.front().starts_with("$ ")) {
            std::string text;
            for (const std::string& l : block) {
                text += l + "\n";
            }
            others.push_back(text);
        } else {
            for (size_t k = 0; k < block.size(); ++k) {
                if (block[k].starts_with("$ ")) {
                    examples.push_back({int(i + k + 1), block[k].substr(2), {}});
                } else {
                    examples.back().output.push_back(block[k]);
                }
            }
        }
        i = end;
    }
    return examples;
}

bool isElision(const std::string& line) {
    return line.find_first_not_of(' ') != std::string::npos &&
           line.substr(line.find_first_not_of(' ')) == "...";
}

/// `got` is what `want` shows, each "..." standing for any number of lines.
bool shows(const std::vector<std::string>& got, size_t g, const std::vector<std::string>& want, size_t w) {
    if (w == want.size()) {
        return g == got.size();
    }
    if (isElision(want[w])) {
        for (size_t skip = g; skip <= got.size(); ++skip) {
            if (shows(got, skip, want, w + 1)) {
                return true;
            }
        }
        return false;
    }
    return g < got.size() && got[g] == want[w] && shows(got, g + 1, want, w + 1);
}

TEST(Readme, EveryExampleRunsAsWrittenAndPrintsWhatReadmeShows) {
    const fs::path readmePath = README_PATH;
    const fs::path top = readmePath.parent_path();
    std::vector<std::string> others;
    const std::vector<Example> examples = examplesOf(readLines(readmePath), others);
    ASSERT_GE(examples.size(), 5u);
    // The blocks that are not run: starting the terminal, the whole test suite (this test among it), and
    // building and installing the program.
    EXPECT_EQ(std::set<std::string>(others.begin(), others.end()),
              (std::set<std::string>{"./scripts/run\n", "./scripts/test\n",
                                     "cmake --preset release && cmake --build --preset release && cmake "
                                     "--install build --prefix ~/.local\n"}));

    TempDir work;
    const fs::path scratch = work / "clone";
    fs::create_directories(scratch / "build");
    fs::create_symlink(CARDDUMP_BIN, scratch / "build" / "carddump");
    fs::create_directories(scratch / "docs");
    for (const auto& entry : fs::directory_iterator(top / "docs")) {
        if (entry.path().extension() == ".dat") {
            fs::copy_file(entry.path(), scratch / "docs" / entry.path().filename());
        }
    }

    // One shell runs them all, so that each sees the files and the status the one before it left. A
    // record separator and the status end each command's output.
    std::string script = "cd '" + scratch.string() + "' || exit 99\nstatus=0\n";
    for (const Example& e : examples) {
        script += "(exit $status); { " + e.command + "\n} 2>&1; status=$?; printf '\\036%d\\n' $status\n";
    }
    const fs::path scriptPath = work / "examples.sh", outPath = work / "examples.out";
    writeText(scriptPath, script);
    const std::string run =
        "bash --noprofile --norc '" + scriptPath.string() + "' > '" + outPath.string() + "' 2>&1 < /dev/null";
    ASSERT_EQ(std::system(run.c_str()), 0);
    std::ifstream in(outPath, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();

    std::string text = all.str();
    size_t at = 0;
    for (size_t i = 0; i < examples.size(); ++i) {
        const Example& e = examples[i];
        SCOPED_TRACE("README.md line " + std::to_string(e.line) + ": $ " + e.command);
        const size_t mark = text.find('\036', at);
        ASSERT_NE(mark, std::string::npos) << "the example did not end";
        const size_t statusEnd = text.find('\n', mark);
        const int status = std::stoi(text.substr(mark + 1, statusEnd - mark - 1));
        std::vector<std::string> got = lines(text.substr(at, mark - at));
        at = statusEnd + 1;
        while (!got.empty() && got.back().empty()) {
            got.pop_back();
        }
        // A status other than 0 is shown by the example after it.
        if (i + 1 == examples.size() || examples[i + 1].command != "echo $?") {
            EXPECT_EQ(status, 0);
        }
        std::string shown;
        for (const std::string& l : got) {
            shown += "  |" + l + "\n";
        }
        std::string want;
        for (const std::string& l : e.output) {
            want += "  |" + l + "\n";
        }
        EXPECT_TRUE(shows(got, 0, e.output, 0)) << "printed:\n" << shown << "README shows:\n" << want;
    }
}

} // namespace
