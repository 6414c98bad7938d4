/* Compiled as strict C11: the public headers by their bare names, as
 * programs include them through the second include directory that the
 * build, larkspin.pc and the CMake package give. */
#include <commandsource.h>
#include <mainloop.h>
#include <fileutil.h>
#include <keyfileutil.h>
#include <signalsource.h>
#include <larkspin.h>

int larkspin_headers_c11_marker;
