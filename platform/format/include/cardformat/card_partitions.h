// The partitions of a card: the root partition header that the card header places, its entries, and each
// entry's own partition header, read from the image and checked against it. The card models mount them;
// the card analysis checks them and the regions they hash.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "cardformat/card_header.h"
#include "cardformat/partition_header.h"

namespace hzn::format {

class CardPartitions {
  public:
    enum class RootState {
        Read,       ///< the root header was read: entries() holds the partitions
        Outside,    ///< the root header does not lie inside the image
        OverBudget, ///< the root header alone exceeds the budget
        Invalid,    ///< the root header cannot be read or parsed
    };

    /// Reads the root partition header of the card whose header is `h`. With a `budget`, the root header and
    /// the partition headers read through readPartition take at most that many bytes in all, so that a
    /// hostile image's many large headers cost bounded time and memory.
    CardPartitions(ByteSource& src, const CardHeader& h, std::optional<std::uint64_t> budget = std::nullopt);

    RootState state() const { return state_; }
    /// Why the root header was not read ("" when it was; for Outside the caller says where it lies).
    const std::string& problem() const { return problem_; }
    /// The root's entries in its order; none unless the root header was read.
    const std::vector<PartitionEntry>& entries() const { return root_.entries; }
    /// The entry named `name`, or null.
    const PartitionEntry* find(std::string_view name) const;

    /// Reads the header of partition `e` (one of entries()): it must lie inside the partition, its entries'
    /// data too, and fit what is left of the budget, which it then takes. False and why otherwise.
    bool readPartition(const PartitionEntry& e, PartitionHeader& out, std::string& why);

  private:
    bool withinBudget(const PartitionEntry& e, std::string& why);

    ByteSource& src_;
    std::optional<std::uint64_t> budget_; ///< What is left of the budget.
    std::uint64_t limit_ = 0;             ///< The budget in all.
    RootState state_ = RootState::Invalid;
    std::string problem_;
    PartitionHeader root_;
};

} // namespace hzn::format
