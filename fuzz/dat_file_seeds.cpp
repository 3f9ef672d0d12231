// Writes the starting corpus of dat_file_fuzz: small DAT files in the shapes the preservation groups use.
#include <cstdio>
#include <string>

namespace {

// Holds each seed as a pair of file name and DAT text, and main writes each pair out as one file
// in the directory it is given. The texts go through fputs, which stops at the first NUL, so a
// seed cannot contain one. A name becomes the last part of a path, so it must be unique in the
// table, or a later seed would overwrite an earlier one.
const char* const kSeeds[][2] = {
    {"games",
     "<?xml version=\"1.0\"?>\n<datafile><header><name>x</name></header>\n"
     "<game name=\"A (World)\"><rom name=\"a.xci\" size=\"1024\" crc=\"0123abcd\" "
     "md5=\"0123456789abcdef0123456789abcdef\" sha1=\"0123456789abcdef0123456789abcdef01234567\"/></game>\n"
     "<game name=\"B &amp; C\"><rom name=\"b.xci\" sha256=\""
     "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\"/></game></datafile>\n"},
    {"machines",
     "<datafile><machine name=\"M\"><rom name=\"m\" size=\"7\" crc=\"FFFFFFFF\"/></machine></datafile>"},
    {"doctype", "<?xml version=\"1.0\"?><!DOCTYPE datafile [<!ENTITY e \"x\">]><datafile><game name=\"&e;\">"
                "<rom name=\"r\" size=\"1\"/></game></datafile>"},
    {"logiqx",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE datafile PUBLIC \"-//Logiqx//DTD ROM "
     "Management Datafile//EN\" \"http://www.logiqx.com/Dats/datafile.dtd\">\n<datafile><header><name>x"
     "</name></header><!-- c --><game name=\"g &#x263A;\"><description>d</description><rom name=\"a\" "
     "size=\"2\" crc=\"00000000\"/><rom name=\"b\"/></game><game name=\"g &#x263A;\"><rom/></game>"
     "</datafile>\n"},
    {"nested", "<datafile><header><a><b><c><![CDATA[<rom/>]]></c></b></a></header><game><part><rom/></part>"
               "</game></datafile>"},
    {"variants",
     "<?xml version=\"1.0\" encoding=\"windows-1252\"?><datafile><game name=\"\xe9\x80\"><rom "
     "name=\"a\" size=\" 0x1b4b400 \" crc=\"7D972F1\"/><rom name=\"b\" size=\"x\"/></game></datafile>"},
    {"text",
     "clrmamepro (\n\tname \"T\"\n)\ngame (\n\tname \"G\"\n\trom ( name \"g.xci\" size 4096 crc 1f md5 "
     "0123456789abcdef0123456789abcdef flags verified )\n)\nresource ( name b rom ( name b size 1 ) )\n"},
};

} // namespace

// Returns 2 for a wrong argument count, 1 at the first seed that cannot be written, and 0 once all
// are on disk. DIR must already exist, since fopen does not create directories.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    for (const auto& [name, text] : kSeeds) {
        // Mode "wb" truncates, so a second run replaces the seeds instead of appending to them.
        FILE* f = std::fopen((std::string(argv[1]) + "/" + name).c_str(), "wb");
        // fclose is checked too because the text is buffered, and a full disk may only show up
        // when it is flushed.
        if (f == nullptr || std::fputs(text, f) < 0 || std::fclose(f) != 0) {
            std::perror(name);
            return 1;
        }
    }
    return 0;
}
