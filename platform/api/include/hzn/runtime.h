// The runtime around the program's main, as the console's runtime library runs it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/// Starts a program whose own file is `programPath` (its argv[0]): the library's state fresh, connected to
/// the file-system service, the SD card mounted as "sdmc" (the default device), the current directory the
/// program file's directory when that lies on the SD card, else "sdmc:/".
void hznRuntimeStartup(const char* programPath);

/// After main: unmounts every device still mounted and disconnects from the file-system service.
void hznRuntimeShutdown(void);

/// Start-up for argv[0], `main(argc, argv)`, shut-down; main's result.
int hznRuntimeRun(int (*main)(int, char**), int argc, char** argv);

#ifdef __cplusplus
}

/// The entry of a program whose main is `Main`, as the console starts it: hznRuntimeRun around `Main`.
template <int (*Main)(int, char**)> int hznRuntimeEntry(int argc, char** argv) {
    return hznRuntimeRun(Main, argc, argv);
}
#endif
