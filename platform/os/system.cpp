#include "os/system.h"

#include <optional>
#include <stdexcept>

#include "hzn/path.h"
#include "os/fs_service.h"
#include "os/kernel.h"
#include "os/request_log.h"

namespace hzn::os {

void GameCardSlot::insert(size_t index) {
    if (index >= cards_.size()) {
        return;
    }
    last_ = index;
    insert(cards_[index]);
}

void GameCardSlot::insert(std::shared_ptr<Card> card) {
    if (!card) {
        return;
    }
    for (size_t i = 0; i < cards_.size(); ++i) {
        if (cards_[i] == card) {
            last_ = i;
        }
    }
    card_ = std::move(card);
    handle_ = nextHandle_++;
}

void GameCardSlot::eject() {
    card_.reset();
}

void GameCardSlot::toggle() {
    if (inserted()) {
        eject();
    } else {
        insert(last_);
    }
}

namespace {

System* g_current = nullptr;

/// The directory part of a program path on the SD card ("sdmc:/switch/carddump/x.nro" → "switch/carddump"),
/// or nothing when the program does not lie on the SD card.
std::optional<std::string> programDirectory(const std::string& programPath) {
    std::string dir;
    const auto where = path::programDirectory(programPath);
    if (!where || !path::normalise(*where, dir)) {
        return std::nullopt;
    }
    return dir;
}

/// Creates each missing directory of `dir` on the SD card (the program's own directory is there on the
/// console; here it appears on first start).
void createDirectories(FileSystem& sd, const std::string& dir) {
    std::string prefix;
    for (std::string_view comp : path::components(dir)) {
        if (!prefix.empty()) {
            prefix += '/';
        }
        prefix += comp;
        EntryType type;
        if (sd.getEntryType(prefix, type) != 0) {
            sd.createDirectory(prefix);
        }
    }
}

} // namespace

System::System(SystemConfig config)
    : config_(std::move(config)), kernel_(std::make_unique<Kernel>()), log_(std::make_unique<RequestLog>()),
      display_(config_.vsync) {
    if (!config_.sd) {
        throw std::invalid_argument("System: an SD card is required");
    }
    if (g_current) {
        throw std::logic_error("System: only one system may exist at a time");
    }
    fs_ = std::make_unique<FsService>(*this);
    kernel_->registerService("fsp-srv", [this] { return fs_->openSession(); });
    for (const Fault& f : config_.faults) {
        faults_.add(f);
        if (f.kind == FaultKind::SdFree) {
            config_.sd->options().freeBytes = static_cast<s64>(f.bytes);
        }
    }
    slot_.setCards(config_.cards);
    if (config_.startWithCard && !config_.cards.empty()) {
        slot_.insert(size_t(0));
    }
    g_current = this;
}

System::~System() {
    // Sessions go before the parts of the system they refer to.
    kernel_->closeAll();
    g_current = nullptr;
}

System& System::current() {
    if (!g_current) {
        throw std::logic_error("System: no system exists");
    }
    return *g_current;
}

bool System::exists() {
    return g_current != nullptr;
}

void System::installProgram() {
    if (auto dir = programDirectory(config_.programPath)) {
        createDirectories(*config_.sd, *dir);
    }
}

RunResult System::run(const std::function<int(int, char**)>& entry) {
    installProgram();
    std::string program = config_.programPath;
    char* argv[] = {program.data(), nullptr};
    RunResult result;
    result.status = entry(1, argv);
    result.leaks = openHandles();
    return result;
}

std::vector<std::string> System::openHandles() const {
    return kernel_->openHandles();
}

} // namespace hzn::os
