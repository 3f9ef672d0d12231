// Routes the standard output and file functions of the program onto the console and the device layer.
// Included (through hzn.h) only by the program's own sources, after the standard headers, so that the
// program calls printf, fopen, opendir, mkdir ... by their standard names. The program's `main` is
// renamed so that the runtime can run its start-up and shut-down around it.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "hzn/types.h"

extern "C" {
// Standard output: the text console, unbuffered.
int hzn_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int hzn_vprintf(const char* fmt, va_list ap);
int hzn_puts(const char* s);
int hzn_putchar(int c);

// Streams on device paths. The FILE* handed out is the device layer's own stream.
FILE* hzn_fopen(const char* path, const char* mode);
int hzn_fclose(FILE* f);
size_t hzn_fread(void* buf, size_t size, size_t count, FILE* f);
size_t hzn_fwrite(const void* buf, size_t size, size_t count, FILE* f);
int hzn_fseek(FILE* f, long offset, int whence);
long hzn_ftell(FILE* f);
int hzn_feof(FILE* f);
int hzn_ferror(FILE* f);
int hzn_fflush(FILE* f); ///< Also accepts stdout and null.

// Directories on device paths. The DIR* handed out is the device layer's own stream; readdir of a null
// stream yields no entry and closedir of it does nothing.
DIR* hzn_opendir(const char* path);
struct dirent* hzn_readdir(DIR* d);
int hzn_closedir(DIR* d);
int hzn_mkdir(const char* path, mode_t mode);

int hznMain(int argc, char** argv);
}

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
#define main hznMain
