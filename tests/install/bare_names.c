/* Compiled into the consumer: the headers by their bare names, which the
 * include directories of every way of building against the library also
 * give, for programs written before the larkspin/ folder. */
#include <commandsource.h>
#include <fileutil.h>
#include <keyfileutil.h>
#include <larkspin.h>
#include <mainloop.h>
#include <signalsource.h>

int consumer_bare_names_marker;
