/* Compiled as strict C11: every public header stands on its own in C. */
#include <commandsource.h>
#include <mainloop.h>
#include <fileutil.h>
#include <keyfileutil.h>
#include <signalsource.h>

int larkspin_headers_c11_marker;
