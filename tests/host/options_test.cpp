// The host program's command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/options.h"

namespace hzn::host {
namespace {

std::optional<Options> parse(std::vector<std::string> args, std::string& err) {
    return parseOptions(args, err);
}

TEST(Options, Defaults) {
    std::string err;
    auto o = parse({}, err);
    ASSERT_TRUE(o) << err;
    EXPECT_TRUE(o->cards.empty());
    EXPECT_FALSE(o->noCard);
    EXPECT_EQ(o->sdDir, "sdcard");
    EXPECT_FALSE(o->sdFat32);
    EXPECT_FALSE(o->headless());
    EXPECT_FALSE(o->screen);
    EXPECT_EQ(o->screenFormat, ScreenFormat::Text);
    EXPECT_FALSE(o->vsync);
    EXPECT_TRUE(o->faults.empty());
}

TEST(Options, EveryOptionInBothForms) {
    std::string err;
    auto o = parse({"--card", "a.xci", "--card=dir", "--no-card", "--sd", "sd", "--sd-fat32", "--keys", "A B",
                    "--screen=-", "--screen-format", "ansi", "--screenshot", "s.svg", "--vsync=real",
                    "--fault", "storage-read@4096=2202", "--fault=eject@3"},
                   err);
    ASSERT_TRUE(o) << err;
    EXPECT_EQ(o->cards, (std::vector<std::string>{"a.xci", "dir"}));
    EXPECT_TRUE(o->noCard);
    EXPECT_EQ(o->sdDir, "sd");
    EXPECT_TRUE(o->sdFat32);
    EXPECT_EQ(o->keys, "A B");
    EXPECT_TRUE(o->headless());
    EXPECT_EQ(o->screen, "-");
    EXPECT_EQ(o->screenFormat, ScreenFormat::Ansi);
    EXPECT_EQ(o->screenshot, "s.svg");
    EXPECT_EQ(o->vsync, os::VsyncMode::Real);
    ASSERT_EQ(o->faults.size(), 2u);
    EXPECT_EQ(o->faults[0].kind, os::FaultKind::StorageRead);
    EXPECT_EQ(o->faults[0].offset, 4096u);
    EXPECT_EQ(o->faults[1].kind, os::FaultKind::Eject);

    o = parse({"--script", "-", "--vsync", "instant", "--screen-format=text", "--help", "--version"}, err);
    ASSERT_TRUE(o) << err;
    EXPECT_EQ(o->script, "-");
    EXPECT_TRUE(o->headless());
    EXPECT_EQ(o->vsync, os::VsyncMode::Instant);
    EXPECT_TRUE(o->help);
    EXPECT_TRUE(o->version);
}

TEST(Options, BadOnesAreRefusedWithAReason) {
    struct Case {
        std::vector<std::string> args;
        const char* mentions;
    };
    const std::vector<Case> cases = {
        {{"--frobnicate"}, "--frobnicate"},
        {{"stray"}, "stray"},
        {{"--card"}, "--card"},
        {{"--card", ""}, "--card"},
        {{"--sd"}, "--sd"},
        {{"--sd", ""}, "--sd"},
        {{"--screen-format", "html"}, "html"},
        {{"--vsync", "sometimes"}, "sometimes"},
        {{"--fault", "no-such-fault"}, "no-such-fault"},
        {{"--fault"}, "--fault"},
        {{"--no-card=yes"}, "--no-card"},
        {{"--keys", "A", "--script", "f"}, "--script"},
        {{"--keys", "A", "--keys", "B"}, "--keys"},
        {{"--screen", "a", "--screen", "b"}, "--screen"},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_FALSE(parse(c.args, err)) << c.args[0];
        EXPECT_NE(err.find(c.mentions), std::string::npos) << "'" << err << "' for " << c.args[0];
    }
}

TEST(Options, HelpNamesEveryOption) {
    const std::string help = usageText();
    for (const char* name : {"--card", "--no-card", "--sd ", "--sd-fat32", "--script", "--keys", "--screen ",
                             "--screen-format", "--screenshot", "--vsync", "--fault", "--help", "--version"})
        EXPECT_NE(help.find(name), std::string::npos) << name;
}

} // namespace
} // namespace hzn::host
