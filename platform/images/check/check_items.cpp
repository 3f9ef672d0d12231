#include "images/check/check_items.h"

#include <filesystem>
#include <iterator>

#include "images/output/messages.h"
#include "images/reading/image_finder.h"

namespace cardimages {

CheckItems collectItems(const std::vector<std::string>& paths, Tally& tally, std::ostream& err) {
    CheckItems c;
    GivenImages given;
    for (const std::string& path : paths) {
        std::error_code ec;
        if (!std::filesystem::is_directory(path, ec)) {
            // A later part given beside its first part is that image, checked once.
            if (const std::optional<std::string> image = given.take(path)) {
                c.items.push_back({*image, std::nullopt});
            }
            continue;
        }
        c.directoryGiven = true;
        FoundImages found = findImages({path});
        c.walked = c.walked || found.images.size() != 1 || found.images[0].path != path;
        for (ImageLocation& where : found.images) {
            c.items.push_back({where.path, std::move(where)});
        }
        tally.skipped.insert(tally.skipped.end(), std::make_move_iterator(found.skipped.begin()),
                             std::make_move_iterator(found.skipped.end()));
        tally.walkErrors += found.errors.size();
        for (const std::string& e : found.errors) {
            say(err) << e;
            c.walkErrors = true;
        }
    }
    return c;
}

} // namespace cardimages
