/* Key-file values: Base64 with "%" for its trailing padding. Encoding uses
 * a table of character pairs; decoding runs GLib's incremental decoder
 * straight into the one result buffer. */
#include "keyfileutil/keyfileutil.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "common/export.h"
#include "common/log.h"

namespace {

/* Fed to the decoder in place of a run of trailing "%" characters. */
constexpr char kPadding[] = "================================================================";
constexpr gsize kPaddingChunk = sizeof kPadding - 1;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* The two characters of every 12-bit value, first character first: one
 * lookup per half of a 3-byte group. GLib's encoder goes byte by byte
 * through a state machine for line breaks that key-file values never use,
 * at a bit over half the speed. */
constexpr std::array<char, 2 * 4096> make_pair_table() {
  std::array<char, 2 * 4096> table{};
  for (int value = 0; value < 4096; value++) {
    table[2 * value] = kAlphabet[value >> 6];
    table[2 * value + 1] = kAlphabet[value & 0x3f];
  }
  return table;
}
constexpr std::array<char, 2 * 4096> kPairs = make_pair_table();

inline void put_pair(gchar *out, guint32 value) { memcpy(out, &kPairs[2 * value], 2); }

/* Writes the 4 characters of each started group of 3 bytes of `in`, the
 * trailing padding as "%", and a NUL: (length + 2) / 3 * 4 + 1 bytes. */
void encode_into(const guchar *in, gsize length, gchar *out) {
  const guchar *end = in + length / 3 * 3;
  for (; in < end; in += 3, out += 4) {
    guint32 group = guint32{in[0]} << 16 | guint32{in[1]} << 8 | in[2];
    put_pair(out, group >> 12);
    put_pair(out + 2, group & 0xfff);
  }
  switch (length % 3) {
    case 1:
      put_pair(out, guint32{in[0]} << 4);
      out[2] = '%';
      out[3] = '%';
      out += 4;
      break;
    case 2: {
      guint32 group = guint32{in[0]} << 16 | guint32{in[1]} << 8;
      put_pair(out, group >> 12);
      out[2] = kAlphabet[(group >> 6) & 0x3f];
      out[3] = '%';
      out += 4;
      break;
    }
    default:
      break;
  }
  *out = '\0';
}

}  // namespace

extern "C" {

LARKSPIN_EXPORT gchar *keyfile_encode(const gchar *str) {
  larkspin_return_val_if_fail(str != NULL, NULL);
  if (*str == '\0')
    return NULL;

  gsize length = strlen(str);
  /* Without line breaks the encoding is exactly 4 characters per started
   * group of 3 bytes. */
  auto *tmp = static_cast<gchar *>(g_malloc((length + 2) / 3 * 4 + 1));
  larkspin_assert(tmp != NULL);
  encode_into(reinterpret_cast<const guchar *>(str), length, tmp);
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
