// The names of a form's changes and of a certificate's state, from one table each, read both ways: output
// shows them and check's cache stores them, so they never change (old cache files must still read).
#pragma once
#include <optional>
#include <string_view>

#include "images/card/card_checks.h"
#include "images/card/image_forms.h"

namespace cardimages {

/// The change named `name` (formChangeName's), or nothing.
std::optional<FormChange> formChangeNamed(std::string_view name);
/// The certificate state named `name` (certificateStateName's), or nothing.
std::optional<CertificateState> certificateStateNamed(std::string_view name);

} // namespace cardimages
