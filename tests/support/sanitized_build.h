#pragma once

// Tests that bound wall time read their bounds through kTimeScale. The sanitized build runs
// the same code several times slower, beside the fuzz targets on the same cores; the tests there
// look for memory and undefined-behaviour faults, and the bounds themselves are held by the
// optimised build.

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSARO_TEST_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TESSARO_TEST_ADDRESS_SANITIZER 1
#endif

namespace TestSupport {

#ifdef TESSARO_TEST_ADDRESS_SANITIZER
inline constexpr bool kAddressSanitizer = true;
inline constexpr int kTimeScale = 5;
#else
inline constexpr bool kAddressSanitizer = false;
inline constexpr int kTimeScale = 1;
#endif

} // namespace TestSupport
