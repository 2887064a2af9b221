#pragma once

// Tests that bound wall time read their bounds through kTimeScale. The sanitized builds run
// the same code several times slower, beside the fuzz targets or other tests on the same cores;
// the tests there look for memory, undefined-behaviour and thread faults, and the bounds
// themselves are held by the optimised build.

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSARO_TEST_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TESSARO_TEST_ADDRESS_SANITIZER 1
#endif
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESSARO_TEST_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TESSARO_TEST_THREAD_SANITIZER 1
#endif

namespace TestSupport {

#ifdef TESSARO_TEST_ADDRESS_SANITIZER
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#ifdef TESSARO_TEST_THREAD_SANITIZER
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
// Either sanitized build: several times slower than the optimised one.
inline constexpr bool kSanitizedBuild = kAddressSanitizer || kThreadSanitizer;
inline constexpr int kTimeScale = kSanitizedBuild ? 5 : 1;

} // namespace TestSupport
