// Names for the cases of parameterised tests.
#pragma once
#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace testsupport {

/// Names each case of a parameterised test after its `name` member, every character that a test name
/// cannot hold turned into "_": INSTANTIATE_TEST_SUITE_P(Group, Suite, ValuesIn(cases), caseName).
struct CaseName {
    template <class Case> std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        std::string n(info.param.name);
        for (char& c : n)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return n;
    }
};
inline constexpr CaseName caseName{};

} // namespace testsupport
