/* Fuzz target: keyfile_decode() on any text gives the same bytes as GLib's
 * decoder on the text with its trailing "%" turned into "=", followed by a
 * NUL, and never reads or writes out of bounds. The corpus holds both
 * well-formed values, which the library decodes through its own tables,
 * and odd texts, which it hands to GLib's decoder where the tables stop. */
#include <cstring>
#include <string>

#include "keyfileutil/keyfileutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text.resize(strlen(text.c_str())); /* the function sees a C string */

  gchar *decoded = keyfile_decode(text.c_str());

  std::string reference = text;
  for (size_t i = reference.size(); i > 0 && reference[i - 1] == '%'; i--)
    reference[i - 1] = '=';
  gsize expected_length = 0;
  guchar *expected = g_base64_decode(reference.c_str(), &expected_length);

  if (memcmp(decoded, expected, expected_length) != 0 || decoded[expected_length] != '\0')
    __builtin_trap();
  g_free(expected);
  g_free(decoded);
  return 0;
}
