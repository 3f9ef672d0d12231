#include "cardformat/card_partitions.h"

namespace hzn::format {

CardPartitions::CardPartitions(ByteSource& src, const CardHeader& h, std::optional<std::uint64_t> budget)
    : src_(src), budget_(budget), limit_(budget.value_or(0)) {
    const std::uint64_t size = src.size();
    if (!rangeInside(h.rootOffset, h.rootSize, size)) {
        state_ = RootState::Outside;
    } else if (budget_ && h.rootSize > *budget_) {
        // What is kept of each partition grows with their count: the budget bounds the memory too.
        state_ = RootState::OverBudget;
        problem_ = "root partition header of " + std::to_string(h.rootSize) +
                   " bytes not read: the partition headers may take " + std::to_string(limit_) +
                   " bytes in all";
    } else if (!parsePartitionHeader(src, h.rootOffset, size - h.rootOffset, h.rootSize, false, root_,
                                     problem_)) {
        state_ = RootState::Invalid;
    } else {
        state_ = RootState::Read;
        if (budget_) {
            *budget_ -= h.rootSize;
        }
    }
}

const PartitionEntry* CardPartitions::find(std::string_view name) const {
    for (const PartitionEntry& e : root_.entries) {
        if (e.name == name) {
            return &e;
        }
    }
    return nullptr;
}

// Whether the header of `e` fits what is left of the budget, which it then takes; else false and why. A
// header that cannot be read passes: its parsing says what is wrong with it.
bool CardPartitions::withinBudget(const PartitionEntry& e, std::string& why) {
    std::uint8_t fixed[kHfs0FixedSize];
    if (e.size < sizeof fixed || !src_.readAt(e.offset, fixed)) {
        return true;
    }
    const std::uint64_t size = kHfs0FixedSize + std::uint64_t(le32(fixed + kHfs0CountAt)) * kHfs0EntrySize +
                               le32(fixed + kHfs0StringTableSizeAt);
    if (size > *budget_) {
        why = "partition header of " + std::to_string(size) +
              " bytes not read: the partition headers exceed " + std::to_string(limit_) + " bytes in all";
        return false;
    }
    *budget_ -= size;
    return true;
}

bool CardPartitions::readPartition(const PartitionEntry& e, PartitionHeader& out, std::string& why) {
    if (budget_ && !withinBudget(e, why)) {
        return false;
    }
    return parsePartitionHeader(src_, e.offset, e.size, e.size, true, out, why);
}

} // namespace hzn::format
