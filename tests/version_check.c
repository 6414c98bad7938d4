/* Compile-time checks of the version macros: they carry the project's
 * version (EXPECTED_* come from CMake's project()), and
 * LARKSPIN_CHECK_VERSION orders versions as GLIB_CHECK_VERSION does. */
#include <larkspin/larkspin-version.h>

#define MAJOR LARKSPIN_MAJOR_VERSION
#define MINOR LARKSPIN_MINOR_VERSION
#define MICRO LARKSPIN_MICRO_VERSION

_Static_assert(MAJOR == EXPECTED_MAJOR && MINOR == EXPECTED_MINOR && MICRO == EXPECTED_MICRO,
               "version macros differ from the project's version");

_Static_assert(LARKSPIN_CHECK_VERSION(MAJOR, MINOR, MICRO), "the version itself");
_Static_assert(!LARKSPIN_CHECK_VERSION(MAJOR, MINOR, MICRO + 1), "a later micro version");
_Static_assert(!LARKSPIN_CHECK_VERSION(MAJOR, MINOR + 1, 0), "a later minor version");
_Static_assert(!LARKSPIN_CHECK_VERSION(MAJOR + 1, 0, 0), "a later major version");
_Static_assert(LARKSPIN_CHECK_VERSION(MAJOR, MINOR, 0), "an earlier or equal micro version");
#if MINOR > 0
_Static_assert(LARKSPIN_CHECK_VERSION(MAJOR, MINOR - 1, MICRO + 99), "an earlier minor version");
#endif
#if MAJOR > 0
_Static_assert(LARKSPIN_CHECK_VERSION(MAJOR - 1, MINOR + 99, 0), "an earlier major version");
#endif

/* Usable in #if, where it is meant to be used. */
#if !LARKSPIN_CHECK_VERSION(MAJOR, MINOR, MICRO) || LARKSPIN_CHECK_VERSION(MAJOR + 1, 0, 0)
#error "LARKSPIN_CHECK_VERSION does not work in #if"
#endif

int larkspin_version_check_marker;
