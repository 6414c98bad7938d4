/* Key-file values: Base64 with "%" for its trailing padding. Decoding runs
 * GLib's incremental decoder straight into the one result buffer. */
#include "keyfileutil/keyfileutil.h"

#include <cstring>

#include "common/export.h"
#include "common/log.h"

namespace {

/* Fed to the decoder in place of a run of trailing "%" characters. */
constexpr char kPadding[] = "================================================================";
constexpr gsize kPaddingChunk = sizeof kPadding - 1;

}  // namespace

extern "C" {

LARKSPIN_EXPORT gchar *keyfile_encode(const gchar *str) {
  larkspin_return_val_if_fail(str != NULL, NULL);
  if (*str == '\0')
    return NULL;

  gsize length = strlen(str);
  gchar *tmp = g_base64_encode(reinterpret_cast<const guchar *>(str), length);
  larkspin_assert(tmp != NULL);

  /* Without line breaks the encoding is exactly 4 characters per started
   * group of 3 bytes, so its end is known without a walk. */
  gchar *end = tmp + (length + 2) / 3 * 4;
  while (end > tmp && end[-1] == '=')
    *--end = '%';
  return tmp;
}

LARKSPIN_EXPORT gchar *keyfile_decode(const gchar *str) {
  larkspin_return_val_if_fail(str != NULL, NULL);

  gsize length = strlen(str);
  gsize body = length;
  while (body > 0 && str[body - 1] == '%')
    body--;

  /* Starting from a clear state the decoder writes at most 3 bytes per 4
   * input characters it takes, "=" included; one more byte for the NUL. */
  auto *out = static_cast<guchar *>(g_malloc(length / 4 * 3 + 1));
  gint state = 0;
  guint save = 0;
  gsize written = g_base64_decode_step(str, body, out, &state, &save);
  for (gsize padding = length - body; padding > 0;) {
    gsize chunk = MIN(padding, kPaddingChunk);
    written += g_base64_decode_step(kPadding, chunk, out + written, &state, &save);
    padding -= chunk;
  }
  out[written] = '\0';
  return reinterpret_cast<gchar *>(out);
}

}  // extern "C"
