#include "host/front_end.h"

namespace hzn::host {

namespace {

// Key presses waiting for scans beyond this many are dropped.
constexpr size_t kMaxQueuedKeys = 8;

} // namespace

void FrontEnd::queue(const KeyEvent& ev) {
    std::lock_guard lock(queueMutex_);
    // A key held down repeats; while the program is busy (a menu redraw waits 18 frames, a dump scans only
    // at its progress points) the repeats must not pile up into a long replay afterwards.
    if (events_.size() >= kMaxQueuedKeys) {
        return;
    }
    events_.push_back(ev);
}

void FrontEnd::askQuit() {
    quitting_ = true;
    quitAsked_ = true;
}

bool FrontEnd::interrupt() {
    if (++interrupts_ > 1) {
        return true;
    }
    askQuit();
    return false;
}

std::string FrontEnd::statusText(std::string_view stopNow) const {
    if (quitting_.load()) {
        return "quitting; " + std::string(stopNow);
    }
    return status ? status() : "";
}

u64 FrontEnd::nextScan() {
    if (quitAsked_.exchange(false) && onQuit) {
        onQuit();
    }
    const u64 alsoHeld = heldNow();
    std::lock_guard lock(queueMutex_);
    // Card commands act before the scan and use none of their own.
    while (!events_.empty() && events_.front().kind != KeyEvent::Kind::Buttons) {
        const KeyEvent ev = events_.front();
        events_.pop_front();
        if (ev.kind == KeyEvent::Kind::ToggleCard && onToggleCard) {
            onToggleCard();
        } else if (ev.kind == KeyEvent::Kind::InsertCard && onInsertCard) {
            onInsertCard(ev.card);
        }
    }
    u64 held = alsoHeld;
    if (!events_.empty()) {
        // A press of a button still held from the previous scan must be let go first, or it would not
        // count as newly pressed.
        if ((events_.front().buttons & lastHeld_) == 0) {
            held |= events_.front().buttons;
            events_.pop_front();
        }
    }
    lastHeld_ = held;
    return held;
}

} // namespace hzn::host
