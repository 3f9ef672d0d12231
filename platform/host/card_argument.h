// What a --card argument names: an image file, a card directory, or "synthetic:SIZE[:SEED]", a synthetic
// card of that size made on the spot.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/card.h"
#include "os/media/card_model.h"

namespace hzn::host {

struct SyntheticCardArgument {
    u64 size = 0;
    u16 seed = 1;
};

/// Whether `arg` names a synthetic card (it starts with "synthetic:"; a file of that name is
/// ./synthetic:...).
bool namesSyntheticCard(std::string_view arg);

/// Parses "synthetic:SIZE[:SEED]": SIZE a number of bytes with an optional K, M or G (1024-based), a multiple
/// of 512 from 1M to 32G; SEED 0 to 65535 (default 1). Nothing and why for anything else.
std::optional<SyntheticCardArgument> parseSyntheticCard(std::string_view arg, std::string& why);

/// The card an argument names; null and why when it cannot be used.
std::shared_ptr<os::Card> openCardArgument(const std::string& arg, std::string& err);

/// What a card directory's storage image leaves out, for one line: the first few entries, escaped, and
/// how many more there are.
std::string leftOutLine(const std::vector<os::media::LeftOut>& left);

} // namespace hzn::host
