// Which sanitizer the build carries: GCC names them by macros, Clang by
// __has_feature. Code that a sanitizer cannot follow, or whose limits its
// shadow memory would break, asks here.
#pragma once

#if defined(__has_feature)
#define MDINDEX_HAS_FEATURE(name) __has_feature(name)
#else
#define MDINDEX_HAS_FEATURE(name) 0
#endif

#if defined(__SANITIZE_ADDRESS__) || MDINDEX_HAS_FEATURE(address_sanitizer)
inline constexpr bool built_with_address_sanitizer = true;
#else
inline constexpr bool built_with_address_sanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__) || MDINDEX_HAS_FEATURE(thread_sanitizer)
inline constexpr bool built_with_thread_sanitizer = true;
#else
inline constexpr bool built_with_thread_sanitizer = false;
#endif

#undef MDINDEX_HAS_FEATURE
