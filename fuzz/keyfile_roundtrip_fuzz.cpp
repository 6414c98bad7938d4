/* Fuzz target: any non-empty text survives keyfile_encode() and
 * keyfile_decode(), and its encoded form has "%" padding only at the end. */
#include <cstring>
#include <string>

#include "keyfileutil/keyfileutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text.resize(strlen(text.c_str()));

  gchar *encoded = keyfile_encode(text.c_str());
  if (text.empty()) {
    if (encoded != nullptr)
      __builtin_trap();
    return 0;
  }
  size_t length = strlen(encoded);
  size_t body = length;
  while (body > 0 && encoded[body - 1] == '%')
    body--;
  if (length % 4 != 0 || length - body > 2 || strchr(encoded, '=') != nullptr ||
      memchr(encoded, '%', body) != nullptr)
    __builtin_trap();

  gchar *decoded = keyfile_decode(encoded);
  if (text != decoded)
    __builtin_trap();
  g_free(decoded);
  g_free(encoded);
  return 0;
}
