/* Key-file values: keyfile_encode and keyfile_decode against bare
 * g_base64_encode and g_base64_decode, on a short text and on 1 MiB. */
#include <benchmark/benchmark.h>
#include <larkspin/keyfileutil.h>

#include <string>

namespace {

/* Printable, NUL-free, and of a length that needs padding (32 and 2^20
 * are not multiples of 3), so the padding paths are timed too. */
std::string sample_text(int64_t length) {
  std::string text(static_cast<size_t>(length), 'x');
  // The fixed seed gives every benchmark the same text for a given length, so the library and GLib
  // rows work on equal input.
  guint32 seed = 12345;
  for (char &c : text) {
    seed = seed * 1103515245 + 12345;
    // The remainder is 0 to 94, so characters run from 32 to 126. The first step makes seed
    // 3554416254; shifted that is 54236, remainder 86, giving 'v'.
    c = static_cast<char>(' ' + (seed >> 16) % 95);
  }
  return text;
}

std::string standard_base64(const std::string &text) {
  gchar *encoded = g_base64_encode(reinterpret_cast<const guchar *>(text.data()), text.size());
  std::string result(encoded);
  g_free(encoded);
  return result;
}

std::string keyfile_form(const std::string &text) {
  // No length is passed, so the text must hold no NUL, or less than the whole of it would be
  // encoded.
  gchar *encoded = keyfile_encode(text.c_str());
  std::string result(encoded);
  g_free(encoded);
  return result;
}

void BM_KeyfileEncode_Library(benchmark::State &state) {
  std::string text = sample_text(state.range(0));
  for (auto _ : state) {
    // Allocation and release stay inside the timed loop, here as in the GLib counterpart, so both
    // rows carry that cost.
    gchar *encoded = keyfile_encode(text.c_str());
    benchmark::DoNotOptimize(encoded);
    g_free(encoded);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_KeyfileEncode_GBase64(benchmark::State &state) {
  std::string text = sample_text(state.range(0));
  for (auto _ : state) {
    gchar *encoded = g_base64_encode(reinterpret_cast<const guchar *>(text.data()), text.size());
    benchmark::DoNotOptimize(encoded);
    g_free(encoded);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_KeyfileDecode_Library(benchmark::State &state) {
  std::string encoded = keyfile_form(sample_text(state.range(0)));
  for (auto _ : state) {
    gchar *decoded = keyfile_decode(encoded.c_str());
    benchmark::DoNotOptimize(decoded);
    g_free(decoded);
  }
  // Counts decoded bytes, not the longer base64 input, which keeps decode rates comparable with
  // encode rates.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_KeyfileDecode_GBase64(benchmark::State &state) {
  // Encoded once before the loop, so only decoding is timed.
  std::string encoded = standard_base64(sample_text(state.range(0)));
  for (auto _ : state) {
    gsize length;
    guchar *decoded = g_base64_decode(encoded.c_str(), &length);
    benchmark::DoNotOptimize(decoded);
    g_free(decoded);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// In standard base64, 32 bytes leave 2 over and end in one '='; 1048576 leave 1 and end in two.
BENCHMARK(BM_KeyfileEncode_Library)->Arg(32)->Arg(1 << 20);
BENCHMARK(BM_KeyfileEncode_GBase64)->Arg(32)->Arg(1 << 20);
BENCHMARK(BM_KeyfileDecode_Library)->Arg(32)->Arg(1 << 20);
BENCHMARK(BM_KeyfileDecode_GBase64)->Arg(32)->Arg(1 << 20);

}  // namespace
