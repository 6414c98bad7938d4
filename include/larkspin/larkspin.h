/* The umbrella header: every public header of the library and its version
 * macros. */
#ifndef LARKSPIN_H
#define LARKSPIN_H

#include <larkspin/larkspin-version.h>
#include <larkspin/commandsource.h>
#include <larkspin/mainloop.h>
#include <larkspin/signalsource.h>
#include <larkspin/fileutil.h>
#include <larkspin/keyfileutil.h>

#endif /* LARKSPIN_H */
