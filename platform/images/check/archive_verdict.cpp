/*
 * Produces the check outcome of one image held inside an archive. A verdict cached under the
 * archive file's identity and the member names is returned without reading the members. Otherwise
 * verifyStream reads them once, one further read confirms the stream's end, and the archive's
 * identity is taken again. The two identities and the stream's checksum result are then added to
 * the verdict as checks, and it is stored only when the identities agree.
 */
#include "images/check/archive_verdict.h"

#include <ctime>

#include "images/card/stream_verify.h"
#include "images/check/check_record.h"
#include "images/commands/signal_handlers.h"
#include "images/output/messages.h"

namespace cardimages {

namespace {

/// The members an archived image's verdict is kept under: each part's place and name, one a line.
std::string memberKey(const ArchivedImage& img) {
    // Members with index 3 named "a" and index 4 named "b" give "3 a", a line end, "4 b". The
    // order of the parts is part of the key, so the same members in another order have a separate
    // verdict.
    std::string key;
    for (const MemberRef& p : img.parts) {
        key += (key.empty() ? "" : "\n") + std::to_string(p.index) + ' ' + p.name;
    }
    return key;
}

// Carries over the cache warnings gathered so far, which a newly made outcome would lose.
ImageOutcome unreadable(const std::string& why, std::string warnings) {
    ImageOutcome u = unreadableOutcome(why);
    u.warnings = std::move(warnings);
    return u;
}

} // namespace

bool archiveIdentity(const std::string& archive, PartIdentity& id, std::string& err) {
    io::UniqueFd fd;
    std::uint64_t size = 0;
    struct stat st;
    if (!io::openRegularFile(archive, fd, size, err)) {
        return false;
    }
    // Looks at the open descriptor, not the path, so the identity is that of the file opened even
    // if its name passes to another meanwhile.
    if (const int e = io::stat(fd.get(), st)) {
        err = archive + ": " + std::strerror(e);
        return false;
    }
    id = identityOf(st);
    return true;
}

ImageOutcome checkArchived(const CheckItem& item, const CheckContext& ctx) {
    if (!item.archived) {
        return unreadableOutcome(item.unreadable);
    }
    const ArchivedImage& img = *item.archived;
    ImageOutcome o;
    std::vector<ImagePart> parts;
    for (const MemberRef& p : img.parts) {
        parts.push_back({img.archive + "/" + p.name, p.size});
    }
    std::string err;
    PartIdentity before;
    // Taken before any member is read: it keys the cache and is what the later identity is
    // compared with.
    if (!archiveIdentity(img.archive, before, err)) {
        return unreadableOutcome(err);
    }
    const std::string member = memberKey(img);
    std::uint64_t size = 0;
    for (const ImagePart& p : parts) {
        size += p.size;
    }
    if (ctx.cache) {
        std::string warning;
        const std::optional<CachedRecord> rec = ctx.cache->find({&before, 1}, warning, member);
        if (!warning.empty()) {
            o.warnings += messageLine(warning);
        }
        // A record that cannot answer for this policy is passed over, and the image is read in
        // full.
        if (rec && verdictFromRecord(rec->record, ctx.policy, o.verdict)) {
            ctx.progress->skip(size);
            o.state = ImageOutcome::State::Checked;
            o.parts = std::move(parts);
            o.cached = true;
            o.checkedAt = rec->checkedAt;
            o.archive = before;
            return o;
        }
    }
    MemberStream stream(img);
    const StreamWatch watch{
        [&](std::uint64_t n) {
            // Asked at each chunk, so a stop signal ends the pass without waiting for the image's
            // end.
            if (SignalPolicy::stopSignal() != 0) {
                return false;
            }
            ctx.progress->read(n);
            return true;
        },
        {[&](std::uint64_t n) { ctx.progress->expect(n); }, [&](std::uint64_t n) { ctx.progress->read(n); }}};
    StreamForm form;
    ImageVerdict v;
    const StreamResult r = verifyStream(stream, parts, ctx.policy, form, v, err, watch);
    if (r == StreamResult::Stopped) {
        return {}; // abandoned: what was read says nothing
    }
    if (r == StreamResult::Unreadable) {
        return unreadable(err, std::move(o.warnings));
    }
    // The pass ends at the stream's last byte: its end, which the archive's checksums are told at, is read.
    std::uint8_t past = 0;
    const std::optional<size_t> end = stream.read({&past, 1});
    // Only a read of zero bytes passes: no value is a failed read, and a count of one is a byte
    // past the stated size.
    if (end != size_t(0)) {
        return unreadable(end ? "more bytes than the archive states" : stream.error(), std::move(o.warnings));
    }
    PartIdentity after;
    if (!archiveIdentity(img.archive, after, err)) {
        return unreadable(err, std::move(o.warnings));
    }
    const bool changed = !(after == before);
    if (changed) {
        // Failures found here go before the image's own checks; when both occur the order is
        // `unchanged`, then `archive`. Each insertion also has to raise `failed` and clear `ok`,
        // or the verdict would contradict its list.
        v.checks.insert(v.checks.begin(), Check{"unchanged", false, "changed while checked: the archive"});
        v.failed++;
        v.ok = false;
    }
    if (!stream.checksumFailure().empty()) {
        v.checks.insert(v.checks.begin() + (changed ? 1 : 0),
                        Check{"archive", false, stream.checksumFailure()});
        v.failed++;
        v.ok = false;
    } else {
        v.checks.push_back(Check{"archive", true, ""});
    }
    // After a change, `before` may not describe the bytes that were read, so nothing is stored
    // under it. A checksum failure alone does not prevent storing.
    if (ctx.cache && !changed) {
        std::string warning;
        ctx.cache->store({&before, 1}, verdictRecord(v, form.keyArea, ctx.policy),
                         std::int64_t(std::time(nullptr)), warning, member);
        if (!warning.empty()) {
            o.warnings += messageLine(warning);
        }
    }
    o.state = ImageOutcome::State::Checked;
    o.verdict = std::move(v);
    o.parts = std::move(parts);
    o.bytesRead = stream.fileBytesRead();
    o.archive = before;
    return o;
}

} // namespace cardimages
