// A card built in the background: the program starts while a costly card (the demo card) is made.
#pragma once
#include <functional>
#include <future>
#include <memory>

#include "os/card.h"

namespace hzn::host {

/// Stands for the card that `make` returns, made on another thread from construction on. Every call waits
/// for it; the slot and the presence probe never need the card's content, so the tool's first screens do
/// not wait.
class DeferredCard : public os::Card {
  public:
    explicit DeferredCard(std::function<std::shared_ptr<os::Card>()> make);

    std::string describe() const override { return card().describe(); }
    u64 storageSize(u32 partition) const override { return card().storageSize(partition); }
    Result readStorage(u32 partition, u64 off, std::span<u8> dst) override {
        return card().readStorage(partition, off, dst);
    }
    Result openFileSystem(u32 partition, std::shared_ptr<os::FileSystem>& out) override {
        return card().openFileSystem(partition, out);
    }
    u32 updateTitleVersion() const override { return card().updateTitleVersion(); }
    u64 updateTitleId() const override { return card().updateTitleId(); }

  private:
    os::Card& card() const { return *made_.get(); }
    std::shared_future<std::shared_ptr<os::Card>> made_;
};

} // namespace hzn::host
