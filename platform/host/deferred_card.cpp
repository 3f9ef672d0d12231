/*
 * Starts making the card at construction; std::launch::async rules out putting it off until the
 * first wait.
 */
#include "host/deferred_card.h"

namespace hzn::host {

DeferredCard::DeferredCard(std::function<std::shared_ptr<os::Card>()> make)
    : made_(std::async(std::launch::async, std::move(make)).share()) {}

} // namespace hzn::host
