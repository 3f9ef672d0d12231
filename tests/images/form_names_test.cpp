// The names of forms and certificate states: each reads back as itself, and a cache record written with
// them by an earlier run reads as the verdict it holds (the cache stores the names, so they never change).
#include <gtest/gtest.h>

#include "images/card/form_names.h"
#include "images/check/check_record.h"

namespace images_test {
namespace {

namespace tool = cardimages;
using tool::CertificateState;
using tool::FormChange;

TEST(FormNames, EveryNameReadsBackAsItsValueAndNoOtherNameReads) {
    const std::pair<FormChange, const char*> changes[] = {
        {FormChange::Trimmed, "trimmed"},
        {FormChange::Full, "full"},
        {FormChange::CertificateBlanked, "certificate blanked"},
        {FormChange::KeyAreaRemoved, "key area removed"}};
    for (const auto& [c, name] : changes) {
        EXPECT_STREQ(tool::formChangeName(c), name);
        EXPECT_EQ(tool::formChangeNamed(name), c) << name;
    }
    const std::pair<CertificateState, const char*> states[] = {{CertificateState::Present, "present"},
                                                               {CertificateState::Blanked, "blanked"},
                                                               {CertificateState::Other, "other"}};
    for (const auto& [s, name] : states) {
        EXPECT_STREQ(tool::certificateStateName(s), name);
        EXPECT_EQ(tool::certificateStateNamed(name), s) << name;
    }
    for (const char* name : {"", "Trimmed", "trimmed ", "certificate", "as is", "?"}) {
        EXPECT_EQ(tool::formChangeNamed(name), std::nullopt) << name;
        EXPECT_EQ(tool::certificateStateNamed(name), std::nullopt) << name;
    }
}

/// A record as check kept it before: its certificate state and forms read back; a record naming a form or
/// a state that is none is no verdict.
TEST(FormNames, RecordKeptByAnEarlierRunReadsBack) {
    const std::string digests = R"({"crc32":"01234567","md5":"m","sha1":"s1","sha256":"s2"})";
    const auto record = [&](const std::string& certificate, const std::string& form) {
        return R"({"kind":"card image","key_area":4096,"header":true,"image_size":40960,"data_end":36864,)"
               R"("state":"untrimmed","certificate":")" +
               certificate + R"(","checks":[{"what":"root","ok":true,"detail":""}],"digests":)" + digests +
               R"(,"forms":[{"form":[],"size":40960,"digests":)" + digests + R"(},{"form":[)" + form +
               R"(],"size":36864,"digests":)" + digests +
               R"(}],"all_forms":true,"form_sizes":[40960,36864],"asked_sizes":[]})";
    };
    tool::ImageVerdict v;
    ASSERT_TRUE(tool::verdictFromRecord(
        record("blanked", R"("trimmed","certificate blanked","key area removed")"), tool::FormPolicy{}, v));
    EXPECT_EQ(v.analysis.certificate, CertificateState::Blanked);
    ASSERT_EQ(v.forms.size(), 2u);
    EXPECT_EQ(v.forms[1].changes,
              (std::vector<FormChange>{FormChange::Trimmed, FormChange::CertificateBlanked,
                                       FormChange::KeyAreaRemoved}));
    ASSERT_TRUE(tool::verdictFromRecord(record("present", R"("full")"), tool::FormPolicy{}, v));
    EXPECT_EQ(v.analysis.certificate, CertificateState::Present);
    EXPECT_EQ(v.forms[1].changes, std::vector<FormChange>{FormChange::Full});
    ASSERT_TRUE(tool::verdictFromRecord(record("other", R"("trimmed")"), tool::FormPolicy{}, v));
    EXPECT_EQ(v.analysis.certificate, CertificateState::Other);
    EXPECT_FALSE(tool::verdictFromRecord(record("Blanked", R"("trimmed")"), tool::FormPolicy{}, v));
    EXPECT_FALSE(tool::verdictFromRecord(record("blanked", R"("padded")"), tool::FormPolicy{}, v));
}

} // namespace
} // namespace images_test
