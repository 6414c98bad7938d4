/* Marks the definitions of public functions. The library is built with
 * hidden visibility, so everything not marked stays out of the dynamic
 * symbol table. */
#ifndef LARKSPIN_COMMON_EXPORT_H
#define LARKSPIN_COMMON_EXPORT_H

#define LARKSPIN_EXPORT __attribute__((visibility("default")))

#endif /* LARKSPIN_COMMON_EXPORT_H */
