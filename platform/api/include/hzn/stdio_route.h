// Routes the standard output and file functions of the program onto the console and the device layer, so
// that the program calls printf, fopen, opendir, mkdir ... by their standard names, and renames the
// program's `main` so that the runtime can run its start-up and shut-down around it. Included (through
// hzn.h) only by the program's own sources.
//
// Every standard header the program uses is included here, before the renaming macros: a later #include
// of one of them finds it included already, so the order of the program's includes does not matter.
#pragma once
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "hzn/stdio_functions.h"

#define printf hzn_printf
#define vprintf hzn_vprintf
#define puts hzn_puts
#define putchar hzn_putchar
#define fopen hzn_fopen
#define fclose hzn_fclose
#define fread hzn_fread
#define fwrite hzn_fwrite
#define fseek hzn_fseek
#define ftell hzn_ftell
#define feof hzn_feof
#define ferror hzn_ferror
#define fflush hzn_fflush
#define opendir hzn_opendir
#define readdir hzn_readdir
#define closedir hzn_closedir
#define mkdir hzn_mkdir
#define remove hzn_remove
#define main hznMain
