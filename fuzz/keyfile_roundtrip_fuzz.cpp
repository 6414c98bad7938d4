/* Fuzz target: any non-empty text survives keyfile_encode() and
 * keyfile_decode(), and its encoded form is GLib's Base64 with the trailing
 * "=" written as "%". */
#include <cstring>
#include <string>

#include "keyfileutil/keyfileutil.h"

// Traps on the first mismatch, checking the encoded text's shape alone, then its bytes against
// GLib's encoder, then the decoded text against the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  // Bytes after the first NUL never reach the encoder, so keeping them would make the final
  // comparison fail.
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
  // For "a" the encoder gives "YQ%%": length 4, body 2, hence two padding characters, the most
  // Base64 needs.
  if (length % 4 != 0 || length - body > 2 || strchr(encoded, '=') != nullptr ||
      memchr(encoded, '%', body) != nullptr)
    __builtin_trap();

  gchar *reference = g_base64_encode(reinterpret_cast<const guchar *>(text.data()), text.size());
  for (size_t i = strlen(reference); i > 0 && reference[i - 1] == '='; i--)
    reference[i - 1] = '%';
  if (strcmp(reference, encoded) != 0)
    __builtin_trap();
  g_free(reference);

  gchar *decoded = keyfile_decode(encoded);
  if (text != decoded)
    __builtin_trap();
  g_free(decoded);
  g_free(encoded);
  return 0;
}
