/*
 * Translates form changes and certificate states to their names and back by scanning one small
 * table per enum. The two templates do the lookups in either direction, and the public functions
 * only choose the table.
 */
#include "images/card/form_names.h"

#include <utility>

namespace cardimages {

namespace {

constexpr std::pair<FormChange, const char*> kFormChanges[] = {
    {FormChange::Trimmed, "trimmed"},
    {FormChange::Full, "full"},
    {FormChange::CertificateBlanked, "certificate blanked"},
    {FormChange::KeyAreaRemoved, "key area removed"},
};

constexpr std::pair<CertificateState, const char*> kCertificateStates[] = {
    {CertificateState::Present, "present"},
    {CertificateState::Blanked, "blanked"},
    {CertificateState::Other, "other"},
};

template <class E, size_t N> const char* nameIn(const std::pair<E, const char*> (&table)[N], E value) {
    for (const auto& [e, name] : table) {
        if (e == value) {
            return name;
        }
    }
    // An enumerator without a row still prints, but "?" is no name in either table, so valueIn
    // does not read it back.
    return "?";
}

template <class E, size_t N>
std::optional<E> valueIn(const std::pair<E, const char*> (&table)[N], std::string_view name) {
    for (const auto& [e, n] : table) {
        // A string_view comparison: it compares characters, not pointers, and must match exactly,
        // so "Trimmed" finds nothing.
        if (name == n) {
            return e;
        }
    }
    return std::nullopt;
}

} // namespace

const char* formChangeName(FormChange c) {
    return nameIn(kFormChanges, c);
}

std::optional<FormChange> formChangeNamed(std::string_view name) {
    return valueIn(kFormChanges, name);
}

const char* certificateStateName(CertificateState s) {
    return nameIn(kCertificateStates, s);
}

std::optional<CertificateState> certificateStateNamed(std::string_view name) {
    return valueIn(kCertificateStates, name);
}

} // namespace cardimages
