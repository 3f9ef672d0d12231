#include "images/check/check_items.h"

#include <sys/stat.h>

#include <filesystem>
#include <iterator>

#include "images/output/messages.h"
#include "images/reading/archive_finder.h"
#include "images/reading/image_finder.h"
#include "images/reading/image_source.h"

namespace cardimages {

namespace {

/// Takes the file `path` given when it is an archive (its images, each an item; none: skipped) or names a
/// member of one (ARCHIVE/MEMBER); an archive that cannot be read is an item that says so.
bool takeArchive(const std::string& path, CheckItems& c, Tally& tally) {
    std::string why;
    ArchivedImage member;
    if (const ListResult r = givenMember(path, member, why); r != ListResult::NotArchive) {
        if (r == ListResult::Failed) {
            c.items.push_back({path, std::nullopt, std::nullopt, why});
        } else {
            c.items.push_back({member.path, std::nullopt, std::move(member)});
        }
        return true;
    }
    io::Place place;
    struct stat st;
    if (!statPath(path, place, st, why)) {
        // What cannot be examined is unreadable, as it is when opened as an image.
        c.items.push_back({path, std::nullopt, std::nullopt, why});
        return true;
    }
    ArchiveListing listing;
    const ListResult r = S_ISREG(st.st_mode) ? givenArchive(path, listing, why) : ListResult::NotArchive;
    if (r == ListResult::NotArchive) {
        return false;
    }
    if (r == ListResult::Failed) {
        c.items.push_back({path, std::nullopt, std::nullopt, why});
        return true;
    }
    // An archive is walked as a directory is.
    c.walked = c.directoryGiven = true;
    if (listing.images.empty()) {
        tally.skipped.push_back({path, "an archive (" + listing.format + ") holding no image"});
    }
    for (ArchivedImage& img : listing.images) {
        c.items.push_back({img.path, std::nullopt, std::move(img)});
    }
    for (SkippedMember& m : listing.skipped) {
        tally.skipped.push_back({std::move(m.path), std::move(m.reason)});
    }
    return true;
}

} // namespace

CheckItems collectItems(const std::vector<std::string>& paths, Tally& tally, std::ostream& err) {
    CheckItems c;
    GivenImages given;
    for (const std::string& path : paths) {
        std::error_code ec;
        if (!std::filesystem::is_directory(path, ec)) {
            if (takeArchive(path, c, tally)) {
                continue;
            }
            // A later part given beside its first part is that image, checked once.
            if (const std::optional<std::string> image = given.take(path)) {
                c.items.push_back({*image, std::nullopt});
            }
            continue;
        }
        c.directoryGiven = true;
        FoundImages found = findImages({path});
        c.walked =
            c.walked || found.images.size() != 1 || found.images[0].path != path || !found.archived.empty();
        auto archived = found.archived.begin();
        for (size_t i = 0; i <= found.images.size(); i++) {
            for (; archived != found.archived.end() && archived->first == i; ++archived) {
                c.items.push_back({archived->second.path, std::nullopt, std::move(archived->second)});
            }
            if (i < found.images.size()) {
                c.items.push_back({found.images[i].path, std::move(found.images[i])});
            }
        }
        tally.skipped.insert(tally.skipped.end(), std::make_move_iterator(found.skipped.begin()),
                             std::make_move_iterator(found.skipped.end()));
        tally.walkErrors += found.errors.size();
        for (const std::string& e : found.errors) {
            say(err) << e;
        }
    }
    return c;
}

} // namespace cardimages
