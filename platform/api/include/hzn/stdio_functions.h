// The system library's standard output and file functions under their own names: the text console and
// streams on device paths. The program calls them by their standard names (hzn/stdio_route.h).
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <dirent.h>
#include <sys/types.h>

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
int hzn_remove(const char* path); ///< Files only.

/// The program's main, renamed so that the runtime can run its start-up and shut-down around it.
int hznMain(int argc, char** argv);
}
