// Basic types of the system library.
#pragma once
#include <cstddef>
#include <cstdint>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

typedef u32 Result; ///< 0 is success; otherwise module | (description << 9).
typedef u32 Handle; ///< Kernel handle.

#define R_SUCCEEDED(res) ((res) == 0)
#define R_FAILED(res) ((res) != 0)
#define MAKERESULT(module, description) ((((module)&0x1FF)) | ((description)&0x1FFF) << 9)
#define R_MODULE(res) ((res)&0x1FF)
#define R_DESCRIPTION(res) (((res) >> 9) & 0x1FFF)

#define INVALID_HANDLE ((Handle)0)
