// Names for the cases of parameterised tests, and how GoogleTest prints them.
//
// A case is a struct with a `name` member. caseName turns it into the test's name; PrintTo prints it as
// that name wherever GoogleTest shows the parameter (a failure's "where GetParam() = ..." line, the test
// list), instead of the struct's raw bytes, which hold addresses and differ from one build to the next.
// A test file brings the printer next to its cases with `using testsupport::PrintTo;` in the namespace
// that declares them (argument-dependent lookup finds it there).
#pragma once
#include <gtest/gtest.h>

#include <cctype>
#include <concepts>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace testsupport {

template <class Case>
concept NamedCase = requires(const Case& c) {
    { std::string_view(c.name) };
};

/// Prints a named case as its name.
template <NamedCase Case> void PrintTo(const Case& c, std::ostream* os) {
    *os << std::string_view(c.name);
}

namespace detail {

template <class T> struct IsTuple : std::false_type {};
template <class... T> struct IsTuple<std::tuple<T...>> : std::true_type {};

template <class T> std::string label(const T& value) {
    if constexpr (NamedCase<T>) {
        return std::string(value.name);
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(value);
    } else {
        static_assert(IsTuple<T>::value, "a case is named, a number, or a tuple of those");
        std::string joined;
        std::apply(
            [&](const auto&... parts) { ((joined += (joined.empty() ? "" : "_") + label(parts)), ...); },
            value);
        return joined;
    }
}

} // namespace detail

/// Names each case of a parameterised test after its `name` member (a number after its value, a tuple
/// after its parts joined by "_"), every character that a test name cannot hold turned into "_":
/// INSTANTIATE_TEST_SUITE_P(Group, Suite, ValuesIn(cases), caseName).
struct CaseName {
    template <class Case> std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        std::string n = detail::label(info.param);
        for (char& c : n) {
            if (!std::isalnum(static_cast<unsigned char>(c))) {
                c = '_';
            }
        }
        return n;
    }
};
inline constexpr CaseName caseName{};

} // namespace testsupport
