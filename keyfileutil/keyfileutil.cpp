/* Key-file values: Base64 with "%" for its trailing padding. Encoding uses
 * a table of character pairs; decoding uses a table of the values of
 * character pairs for well-formed text and GLib's decoder for any other,
 * both straight into the one result buffer. */
#include "keyfileutil/keyfileutil.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "common/export.h"
#include "common/log.h"

namespace {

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

/* Decoding. For text made only of the alphabet, then "=" or "%" padding,
 * the result is computed here; it is what GLib's decoder gives for the same
 * text with "=" for "%" (tested against it, and fuzzed): each complete
 * group of 4 characters, padding included, becomes 3 bytes, one fewer for
 * each "=" in it but never fewer than 1, with "=" worth 0 bits; an
 * incomplete last group gives nothing. Any other text goes to GLib's
 * decoder, which skips characters outside the alphabet and treats "=" in
 * the middle in ways of its own. */

/* The 6 bits of each character, or kNotInAlphabet. These tables are plain
 * arrays filled in simple loops: compilers cap the steps of constant
 * evaluation, and with std::array's operator[] clang's cap is reached. */
constexpr guint8 kNotInAlphabet = 0x80;
struct CharValues {
  guint8 of[256];
};
constexpr CharValues make_char_values() {
  CharValues values{};
  for (guint8 &value : values.of)
    value = kNotInAlphabet;
  for (guint8 value = 0; value < 64; value++)
    values.of[static_cast<guchar>(kAlphabet[value])] = value;
  return values;
}
constexpr CharValues kCharValues = make_char_values();

/* The 12 bits of every pair of characters, indexed by pair_index(), or
 * kPairNotInAlphabet when either is outside the alphabet: two lookups per
 * group of 4 characters, where GLib's decoder takes a character at a time
 * through a state machine. 128 KiB of read-only data, of which alphabet
 * pairs fill about 200 cache lines (12 KiB). */
constexpr guint16 kPairNotInAlphabet = 0x8000;
struct PairValues {
  guint16 of[65536];
};
constexpr PairValues make_pair_values() {
  PairValues values{};
  for (guint32 index = 0; index < 65536; index++) {
    guint8 high = kCharValues.of[index & 0xff];
    guint8 low = kCharValues.of[index >> 8];
    values.of[index] = (high | low) & kNotInAlphabet ? kPairNotInAlphabet
                                                     : static_cast<guint16>(high << 6 | low);
  }
  return values;
}
constexpr PairValues kPairValues = make_pair_values();

/* The compiler makes this one 16-bit load on little-endian machines. */
inline guint32 pair_index(const guchar *in) { return in[0] | guint32{in[1]} << 8; }

/* The 3 bytes of a group's 24 bits, and one byte of no meaning after them. */
inline void put_group(guchar *out, guint32 group) {
  guint32 bytes = GUINT32_TO_BE(group << 8);
  memcpy(out, &bytes, 4);
}

/* The 6 bytes of two groups, and two bytes of no meaning after them: one
 * store for two groups, about a tenth faster than a store per group. */
inline void put_two_groups(guchar *out, guint32 first, guint32 second) {
  guint64 bytes = GUINT64_TO_BE(guint64{first} << 40 | guint64{second} << 16);
  memcpy(out, &bytes, 8);
}

bool in_alphabet(const guchar *in, gsize length) {
  for (gsize i = 0; i < length; i++)
    if (kCharValues.of[in[i]] & kNotInAlphabet)
      return false;
  return true;
}

/* Decodes `in`, of a length that is a multiple of 4, writing 3 bytes per
 * group and two spare bytes after the last. Characters are checked a block
 * at a time, so the loop does not branch per group; the bytes of a block
 * that turns out to hold a character outside the alphabet are written but
 * not counted. Returns the number of characters decoded: all, or up to the
 * first such block. */
gsize decode_groups(const guchar *in, gsize length, guchar *out) {
  constexpr gsize kBlock = 64;
  gsize decoded = 0;
  while (decoded < length) {
    gsize block_end = MIN(decoded + kBlock, length);
    guint32 seen = 0;
    guchar *block_out = out + decoded / 4 * 3;
    gsize i = decoded;
    for (; i + 8 <= block_end; i += 8, block_out += 6) {
      guint32 a = kPairValues.of[pair_index(in + i)];
      guint32 b = kPairValues.of[pair_index(in + i + 2)];
      guint32 c = kPairValues.of[pair_index(in + i + 4)];
      guint32 d = kPairValues.of[pair_index(in + i + 6)];
      seen |= a | b | c | d;
      put_two_groups(block_out, a << 12 | b, c << 12 | d);
    }
    if (i < block_end) {
      guint32 a = kPairValues.of[pair_index(in + i)];
      guint32 b = kPairValues.of[pair_index(in + i + 2)];
      seen |= a | b;
      put_group(block_out, a << 12 | b);
    }
    if (seen & kPairNotInAlphabet)
      break;
    decoded = block_end;
  }
  return decoded;
}

/* Decodes what follows the complete groups of alphabet characters: `rest`
 * (0 to 3) more of them, then `padding` "=" or "%". Returns the number of
 * bytes written, at most 3 per 4 characters. */
gsize decode_tail(const guchar *in, gsize rest, gsize padding, guchar *out) {
  gsize written = 0;
  if (rest > 0) {
    if (padding < 4 - rest)
      return 0; /* an incomplete group */
    guint32 group = 0;
    for (gsize i = 0; i < rest; i++)
      group |= guint32{kCharValues.of[in[i]]} << (18 - 6 * i);
    out[0] = static_cast<guchar>(group >> 16);
    if (rest == 3)
      out[1] = static_cast<guchar>(group >> 8);
    written = rest == 3 ? 2 : 1; /* "A===" is cut by two bytes, as "AA==" */
    padding -= 4 - rest;
  }
  memset(out + written, 0, padding / 4); /* "====" gives one zero byte */
  return written + padding / 4;
}

/* Fed to the decoder in place of a run of trailing "%" characters. */
constexpr char kPadding[] = "================================================================";
constexpr gsize kPaddingChunk = sizeof kPadding - 1;

/* GLib's incremental decoder on `length` characters of `in` followed by
 * `padding` "=", from a clear state. Returns the number of bytes written. */
gsize decode_with_glib(const gchar *in, gsize length, gsize padding, guchar *out) {
  gint state = 0;
  guint save = 0;
  gsize written = g_base64_decode_step(in, length, out, &state, &save);
  while (padding > 0) {
    gsize chunk = MIN(padding, kPaddingChunk);
    written += g_base64_decode_step(kPadding, chunk, out + written, &state, &save);
    padding -= chunk;
  }
  return written;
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
  gsize body = length; /* without the trailing "%" */
  while (body > 0 && str[body - 1] == '%')
    body--;
  gsize letters = body; /* without the "=" before them either */
  while (letters > 0 && str[letters - 1] == '=')
    letters--;

  /* Starting from a clear state GLib's decoder writes at most 3 bytes per 4
   * input characters it takes, "=" included, and so does decode_tail(); two
   * more bytes for the NUL and the second spare byte of decode_groups(). */
  auto *out = static_cast<guchar *>(g_malloc(length / 4 * 3 + 2));
  const auto *in = reinterpret_cast<const guchar *>(str);
  gsize groups_end = letters / 4 * 4;
  gsize decoded = decode_groups(in, groups_end, out);
  gsize written = decoded / 4 * 3;
  if (decoded == groups_end && in_alphabet(in + groups_end, letters - groups_end))
    written += decode_tail(in + groups_end, letters - groups_end, length - letters, out + written);
  else /* GLib starts afresh after complete groups: carry on from there */
    written += decode_with_glib(str + decoded, body - decoded, length - body, out + written);
  out[written] = '\0';
  return reinterpret_cast<gchar *>(out);
}

}  // extern "C"
