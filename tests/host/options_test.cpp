// The host program's command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/options.h"

namespace hzn::host {
namespace {

// Checks how an argument list becomes an Options value or is refused with a message in err. The
// helper takes its list by value so that tests can pass braced lists, which start at the first
// real argument and hold no program name. The cases go from defaults through both spellings of a
// value to repeated, conflicting and malformed options. Only parsing is tested: the files and
// directories named are never created.
std::optional<Options> parse(std::vector<std::string> args, std::string& err) {
    return parseOptions(args, err);
}

TEST(Options, Defaults) {
    std::string err;
    auto o = parse({}, err);
    // Stops the test here on a refusal, because reading through an empty optional below would be
    // undefined.
    ASSERT_TRUE(o) << err;
    EXPECT_TRUE(o->cards.empty());
    EXPECT_FALSE(o->noCard);
    EXPECT_EQ(o->sdDir, "sdcard");
    EXPECT_FALSE(o->sdFat32);
    EXPECT_FALSE(o->headless());
    EXPECT_FALSE(o->screen);
    EXPECT_EQ(o->screenFormat, ScreenFormat::Text);
    // Left unset rather than given a default mode, so code that uses it can tell "not asked for"
    // from either choice.
    EXPECT_FALSE(o->vsync);
    EXPECT_TRUE(o->faults.empty());
    EXPECT_FALSE(o->window);
}

TEST(Options, EveryOptionInBothForms) {
    std::string err;
    // Mixes "--name value" with "--name=value". --card may be repeated, and its values add up in
    // the order given.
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
    // In "storage-read@4096=2202" the number between @ and = is the offset.
    EXPECT_EQ(o->faults[0].offset, 4096u);
    EXPECT_EQ(o->faults[1].kind, os::FaultKind::Eject);

    o = parse({"--window"}, err);
    ASSERT_TRUE(o) << err;
    EXPECT_TRUE(o->window);
    // A window alone does not count as headless; --keys, above, and --script, below, do.
    EXPECT_FALSE(o->headless());

    // --help and --version do not cut parsing short: the options beside them are still filled in.
    o = parse({"--script", "-", "--vsync", "instant", "--screen-format=text", "--help", "--version"}, err);
    ASSERT_TRUE(o) << err;
    EXPECT_EQ(o->script, "-");
    EXPECT_TRUE(o->headless());
    EXPECT_EQ(o->vsync, os::VsyncMode::Instant);
    EXPECT_TRUE(o->help);
    EXPECT_TRUE(o->version);
}

TEST(Options, ValuesAreTakenAsWritten) {
    std::string err;
    // "--name=" is an empty value, and the argument after a value option is its value even when it looks
    // like an option.
    auto o = parse({"--keys=", "--card", "--sd=", "--card", "-h", "--sd", "--x=y", "--fault=eject@1"}, err);
    ASSERT_TRUE(o) << err;
    EXPECT_EQ(o->keys, "");
    // Being given is what counts, not the content: an empty --keys still makes the run headless.
    EXPECT_TRUE(o->headless());
    // The first --card takes "--sd=" and the second takes "-h", so neither is read as an option,
    // and help stays false below.
    EXPECT_EQ(o->cards, (std::vector<std::string>{"--sd=", "-h"}));
    EXPECT_FALSE(o->help);
    EXPECT_EQ(o->sdDir, "--x=y");
    ASSERT_EQ(o->faults.size(), 1u);
    EXPECT_EQ(o->faults[0].kind, os::FaultKind::Eject);

    o = parse({"-h", "--sd", "a", "--sd", "b", "--no-card", "--no-card"}, err);
    ASSERT_TRUE(o) << err;
    EXPECT_TRUE(o->help);
    // Unlike --keys and --screen, which are refused when given twice, a repeated --sd replaces the
    // earlier value.
    EXPECT_EQ(o->sdDir, "b") << "the last --sd counts";
    EXPECT_TRUE(o->noCard);
}

TEST(Options, BadOnesAreRefusedWithAReason) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // A value that is absent and one that is empty get different messages: "--card" alone needs a
    // value, while "--card" with "" needs a path. Flags refuse even an empty value, as "--help="
    // shows.
    const std::vector<Case> cases = {
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"-"}, "unknown option '-'"},
        {{"stray"}, "unexpected argument 'stray'"},
        {{"--card"}, "option --card needs a value"},
        {{"--card", ""}, "option --card needs a path"},
        {{"--sd"}, "option --sd needs a value"},
        {{"--sd", ""}, "option --sd needs a directory"},
        {{"--screen-format", "html"}, "--screen-format must be text or ansi, not 'html'"},
        {{"--vsync", "sometimes"}, "--vsync must be real or instant, not 'sometimes'"},
        {{"--fault", "no-such-fault"}, "invalid fault \"no-such-fault\": unknown fault"},
        {{"--fault", "a\x1b[2J"}, "invalid fault \"a\\x1b[2J\": unknown fault"},
        {{"--fault"}, "option --fault needs a value"},
        {{"--no-card=yes"}, "option --no-card takes no value"},
        {{"--no-card=true"}, "option --no-card takes no value"},
        {{"--help="}, "option --help takes no value"},
        {{"--script="}, "option --script needs a non-empty value"},
        {{"--keys", "A", "--script", "f"}, "give --script or --keys, not both"},
        {{"--keys", "A", "--keys", "B"}, "option --keys given twice"},
        {{"--keys", "A", "--keys="}, "option --keys given twice"},
        {{"--screen", "a", "--screen", "b"}, "option --screen given twice"},
        {{"--window", "--keys", "A"},
         "--window takes its input from the keyboard and gamepads: give it without --script or --keys"},
        {{"--window=yes"}, "option --window takes no value"},
    };
    for (const Case& c : cases) {
        // New for each case, so a message left by an earlier case cannot satisfy the comparison.
        std::string err;
        EXPECT_FALSE(parse(c.args, err)) << c.args[0];
        // Compared whole, so any change to the wording must be made here as well.
        EXPECT_EQ(err, c.message) << "for " << c.args[0];
    }
}

TEST(Options, HelpNamesEveryOption) {
    const std::string help = usageText();
    // The blank after "--sd" and "--screen" matters: without it, "--sd-fat32" or "--screen-format"
    // would satisfy the search on its own.
    for (const char* name :
         {"--card", "--no-card", "--sd ", "--sd-fat32", "--script", "--keys", "--screen ", "--screen-format",
          "--screenshot", "--vsync", "--fault", "--window", "--help", "--version"}) {
        EXPECT_NE(help.find(name), std::string::npos) << name;
    }
}

} // namespace
} // namespace hzn::host
