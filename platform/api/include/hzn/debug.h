// Diagnostics of the system library for tests.
#pragma once
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/// File streams (fopen) and directory streams (opendir) open right now.
size_t hzn_open_stream_count(void);

#ifdef __cplusplus
}
#endif
