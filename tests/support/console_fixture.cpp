/*
 * Keeps at most one emulated console per fixture: create first tears down the old one, start adds
 * the runtime on top, and destroy undoes both in reverse, so the runtime shuts down while its
 * console still exists.
 */
#include "support/console_fixture.h"

#include "hzn/runtime.h"

namespace testsupport {

std::vector<hzn::os::Fault> parseFaults(const std::vector<std::string>& forms) {
    std::vector<hzn::os::Fault> faults;
    for (const auto& form : forms) {
        std::string err;
        auto f = hzn::os::parseFault(form, err);
        if (!f) {
            ADD_FAILURE() << "bad fault form " << form << ": " << err;
            continue;
        }
        faults.push_back(*f);
    }
    return faults;
}

void ConsoleTest::create(hzn::os::SystemConfig cfg) {
    destroy();
    // The fixture keeps its own reference, so this card outlives the console and a later create
    // gets the same one.
    if (!cfg.sd) {
        cfg.sd = sd_;
    }
    system_ = std::make_unique<hzn::os::System>(std::move(cfg));
}

void ConsoleTest::start(hzn::os::SystemConfig cfg) {
    create(std::move(cfg));
    system_->installProgram();
    hznRuntimeStartup(system_->config().programPath.c_str());
    started_ = true;
}

void ConsoleTest::stop() {
    if (started_) {
        hznRuntimeShutdown();
    }
    started_ = false;
}

void ConsoleTest::destroy() {
    stop();
    system_.reset();
}

} // namespace testsupport
