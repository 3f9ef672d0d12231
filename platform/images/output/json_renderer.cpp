// check's JSON: one document, an object for one image given (its parts given with it too), as it always
// was, a list for several or for a directory's.
#include "cli/json_text.h"
#include "images/output/check_json.h"
#include "images/output/check_renderer.h"

namespace cardimages {

namespace {

class JsonRenderer : public CheckRenderer {
  public:
    explicit JsonRenderer(std::ostream& out) : out_(out) {}

    void image(const Listing& l, const ImageOutcome& o) override { all_.push_back(outcomeJson(l, o)); }
    void unreadable(const Listing& l, const ImageOutcome& o) override { all_.push_back(outcomeJson(l, o)); }

    void end(const CheckSummary& s) override {
        out_ << cli::jsonText(s.found == 1 && !s.walked && all_.size() == 1 ? all_[0] : all_) << std::flush;
    }

  private:
    std::ostream& out_;
    nlohmann::ordered_json all_ = nlohmann::ordered_json::array();
};

} // namespace

std::unique_ptr<CheckRenderer> jsonRenderer(std::ostream& out) {
    return std::make_unique<JsonRenderer>(out);
}

} // namespace cardimages
