// What info and check say about the certificate at 0x7000: a card's own holds "CERT" at its offset 0x100,
// a blanked one is all 0xFF, anything else is other.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "support/images_support.h"
#include "support/cases.h"

namespace images_test {
namespace {

using testsupport::PrintTo;

// Puts the certificate area of a sample image into one of several states, runs info and check on
// it as JSON and as text, and expects both commands to name the same state with exit status 0.
// Each table row gives the change and the state expected, and the one parameterized test does the
// rest.
constexpr size_t kCert = 0x7000, kCertSize = 0x200;

struct CertCase {
    const char* name;
    std::function<void(Bytes&)> change;
    const char* state;
};

const CertCase kCertCases[] = {
    {"as a card has it", [](Bytes&) {}, "present"},
    {"blanked", [](Bytes& b) { std::memset(b.data() + kCert, 0xFF, kCertSize); }, "blanked"},
    {"zeroes", [](Bytes& b) { std::memset(b.data() + kCert, 0, kCertSize); }, "other"},
    {"magic at the certificate's start",
     [](Bytes& b) {
         // The magic at 0x7100 is wiped first, so "CERT" is left only at 0x7000, and a search
         // through the whole area would wrongly say present.
         std::memset(b.data() + kCert + 0x100, 0, 4);
         std::memcpy(b.data() + kCert, "CERT", 4);
     },
     "other"},
    {"one byte short of blank",
     [](Bytes& b) {
         std::memset(b.data() + kCert, 0xFF, kCertSize);
         // Only the last byte, at 0x71FF, differs, so a comparison that stops early would say
         // blanked.
         b[kCert + kCertSize - 1] = 0xFE;
     },
     "other"},
};

class Certificate : public ImageToolTest, public testing::WithParamInterface<CertCase> {};

TEST_P(Certificate, InfoAndCheckNameItsState) {
    Bytes img = sampleImage();
    GetParam().change(img);
    writeBytes(dir / "game.xci", img);
    const std::string state = GetParam().state;
    for (const char* command : {"info", "check"}) {
        const Result json = carddump({command, "game.xci", "--json"});
        EXPECT_EQ(json.status, 0) << command << json.out << json.err;
        EXPECT_EQ(json.json()["certificate"], state) << command;
        const Result text = carddump({command, "game.xci"});
        EXPECT_NE(text.out.find("\n  certificate: " + state + "\n"), std::string::npos)
            << command << text.out;
    }
}

INSTANTIATE_TEST_SUITE_P(States, Certificate, testing::ValuesIn(kCertCases), testsupport::caseName);

} // namespace
} // namespace images_test
