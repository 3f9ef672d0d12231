// Fixdats: the entries of a collection's DATs that no image matched, written as a Logiqx XML DAT that ROM
// managers (and loadDat) read. One document holds the missing entries of every DAT, in the order the DATs
// were given and each DAT's order, runs of entries of one game under one <game>; its header's name is
// "NAME (fixdat)", NAME the DATs' names joined by " + ". Every name is escaped: markup characters and tab,
// line feed and carriage return as references (so they read back as they were), DEL and U+0080-U+009F as
// references, and what XML cannot carry (other control characters, bytes that are not UTF-8, U+FFFE and
// U+FFFF) as U+FFFD. A fixdat is written once every image was recorded: before that (a run that was
// stopped), entries not yet checked would be listed as missing.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "images/dat/dat_collection.h"
#include "images/reading/image_io.h"
#include "images/output/output_file.h"

namespace cardimages {

/// `s` as XML text, fit for element content and quoted attribute values alike.
std::string xmlEscape(std::string_view s);

/// The header name of the fixdat of `dats`.
std::string fixdatName(const DatCollection& dats);

/// The fixdat of `dats`, handed to `sink` in pieces.
void renderFixdat(const DatCollection& dats, const std::function<void(std::string_view)>& sink);

/// A fixdat to be written to OUT. It appears only complete (an unnamed or temporary file, synced, then
/// linked without replacing anything), and never in place of an existing file.
class FixdatOutput {
  public:
    FixdatOutput();
    ~FixdatOutput();
    FixdatOutput(const FixdatOutput&) = delete;
    FixdatOutput& operator=(const FixdatOutput&) = delete;

    /// Before the work whose result it is: opens OUT's directory, refuses an OUT that exists, and creates
    /// the file the fixdat will be written to (unnamed, or under a temporary name), so that a directory
    /// that cannot take it is told at once.
    bool open(const std::string& out, std::string& err);
    /// Writes the fixdat of `dats` and publishes it; nothing is left of it when this fails (nor when the
    /// object goes without a write).
    bool write(const DatCollection& dats, std::string& err);

  private:
    std::string out_;
    std::unique_ptr<OutputFile> file_;
};

/// open and write in one. False and a message ("cannot create OUT: ...") when OUT exists or cannot be
/// written: the caller's status 2.
bool writeFixdat(const std::string& out, const DatCollection& dats, std::string& err);

} // namespace cardimages
