/* Tests of the key-file value encoding: the documented examples, a random
 * round trip, and decoding of odd or huge inputs checked against GLib. */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "keyfileutil/keyfileutil.h"
#include "test_support.h"

using larkspin_test::LogCapture;

namespace {

// Lets a unique_ptr hand strings back to g_free(), so that an ASSERT_ that leaves a test early
// does not leak them.
struct GFreeDeleter {
  void operator()(gchar *text) const { g_free(text); }
};
using Text = std::unique_ptr<gchar, GFreeDeleter>;

/* What decoding must give: trailing "%" turned into "=" on a copy, then
 * GLib's one-shot decoder; returns the decoded bytes. */
std::string reference_decode(const std::string &encoded) {
  std::string copy = encoded;
  // Walks back from the end and stops at the first character that is not "%". "YQ=%" becomes
  // "YQ==", while "%YWI" stays as it is because its "%" is not trailing.
  for (auto it = copy.rbegin(); it != copy.rend() && *it == '%'; ++it)
    *it = '=';
  gsize length = 0;
  guchar *bytes = g_base64_decode(copy.c_str(), &length);
  // The length is passed because decoded bytes may hold NULs: "AAAA" gives three zero bytes, which
  // a plain C string copy would lose.
  std::string decoded(reinterpret_cast<const char *>(bytes), length);
  g_free(bytes);
  return decoded;
}

/* What encoding must give: GLib's encoding with its trailing "=" as "%". */
std::string reference_encode(const std::string &text) {
  gchar *bytes = g_base64_encode(reinterpret_cast<const guchar *>(text.data()), text.size());
  std::string encoded = bytes;
  g_free(bytes);
  for (auto it = encoded.rbegin(); it != encoded.rend() && *it == '='; ++it)
    *it = '%';
  return encoded;
}

/* Checks keyfile_decode(input) against the reference, NUL included. */
void expect_decodes_like_glib(const std::string &input) {
  std::string expected = reference_decode(input);
  Text decoded(keyfile_decode(input.c_str()));
  // A null result ends only this helper, so a caller's loop goes on with its next input.
  ASSERT_NE(decoded, nullptr);
  // Compares as many bytes as the reference gave, not up to the first NUL. The check after it then
  // wants the terminator directly behind those bytes.
  EXPECT_EQ(std::string(decoded.get(), expected.size()), expected);
  EXPECT_EQ(decoded.get()[expected.size()], '\0');
}

std::string random_text(std::mt19937 &random, size_t length) {
  // keyfile_encode() gets no length, so a NUL would cut the text short and break the round trip.
  // The distribution is over int because the standard does not allow character types there.
  std::uniform_int_distribution<int> byte(1, 255); /* texts hold no NUL */
  std::string text(length, ' ');
  for (char &c : text)
    c = static_cast<char>(byte(random));
  return text;
}

// g_ascii_isalnum() ignores the locale, so no byte above 0x7f passes as a letter.
bool is_base64_alphabet(char c) {
  return g_ascii_isalnum(c) || c == '+' || c == '/';
}

TEST(KeyfileEncode, EncodesWithPercentPadding) {
  struct Case {
    const char *text;
    const char *encoded;
  };
  // Three bytes fill a group, two leave one "%", one leaves two. The last row has bytes above
  // 0x7f, which must be taken as unsigned: ff fe fd gives "//79" and the lone fc gives "/A%%".
  const Case cases[] = {
      {"abc", "YWJj"},
      {"ab", "YWI%"},
      {"a", "YQ%%"},
      {"Hello, world!", "SGVsbG8sIHdvcmxkIQ%%"},
      {"\xff\xfe\xfd\xfc", "//79/A%%"},
  };
  LogCapture log;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.encoded);
    Text encoded(keyfile_encode(c.text));
    ASSERT_NE(encoded, nullptr);
    EXPECT_STREQ(encoded.get(), c.encoded);
  }
  EXPECT_TRUE(log.messages().empty());
}

// The empty text is the one that does not round trip: encoding gives null here, while decoding ""
// gives "" in the table below. The random round trip therefore starts at length 1.
TEST(KeyfileEncode, EmptyTextGivesNullWithoutMessage) {
  LogCapture log;
  EXPECT_EQ(keyfile_encode(""), nullptr);
  EXPECT_TRUE(log.messages().empty());
}

TEST(KeyfileDecode, DecodesPercentAndEqualsPadding) {
  struct Case {
    const char *encoded;
    const char *text;
  };
  const Case cases[] = {
      {"YWJj", "abc"}, {"YWI%", "ab"}, {"YQ%%", "a"}, {"YWI=", "ab"},
      {"YQ==", "a"},   {"", ""},       {"SGVsbG8sIHdvcmxkIQ%%", "Hello, world!"},
  };
  LogCapture log;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.encoded);
    Text decoded(keyfile_decode(c.encoded));
    ASSERT_NE(decoded, nullptr);
    EXPECT_STREQ(decoded.get(), c.text);
  }
  EXPECT_TRUE(log.messages().empty());
}

TEST(KeyfileUtil, NullArgumentFailsPrecondition) {
  struct Case {
    const char *function;
    gchar *(*call)(const gchar *);
  };
  const Case cases[] = {{"keyfile_encode", keyfile_encode}, {"keyfile_decode", keyfile_decode}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.function);
    // A capture for each case keeps the first function's critical out of the second one's
    // comparison.
    LogCapture log;
    EXPECT_EQ(c.call(nullptr), nullptr);
    // The text holds the checked expression itself, so renaming the parameter `str` in either
    // function fails this test.
    std::vector<larkspin_test::LogMessage> expected = {
        LogCapture::critical(std::string(c.function) + ": assertion 'str != NULL' failed")};
    EXPECT_EQ(log.messages(), expected);
  }
}

/* Every non-empty text comes back; the encoding has the documented form
 * and is GLib's, padding aside. */
TEST(KeyfileUtil, RoundTripsRandomTexts) {
  // The fixed seed makes a failure come back on the next run.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<size_t> length_of(1, 300);
  for (int i = 0; i < 3000; i++) {
    std::string text = random_text(random, length_of(random));
    Text encoded(keyfile_encode(text.c_str()));
    ASSERT_NE(encoded, nullptr);
    std::string value = encoded.get();

    // The outer "% 3" turns 3 into 0 for whole groups. A text of 4 bytes has padding (3 - 1) % 3 =
    // 2 and length (4 + 2) / 3 * 4 = 8; one of 3 bytes has padding 0 and length 4.
    size_t padding = (3 - text.size() % 3) % 3;
    ASSERT_EQ(value.size(), (text.size() + 2) / 3 * 4);
    // npos means that nothing but "%" follows the letters. Without padding the search starts at
    // the end and gives npos too.
    ASSERT_EQ(value.find_first_not_of('%', value.size() - padding), std::string::npos);
    for (size_t k = 0; k < value.size() - padding; k++)
      ASSERT_TRUE(is_base64_alphabet(value[k])) << "at " << k << " of " << value;
    ASSERT_EQ(value, reference_encode(text));

    Text decoded(keyfile_decode(encoded.get()));
    ASSERT_NE(decoded, nullptr);
    ASSERT_EQ(std::string(decoded.get()), text);
  }
}

TEST(KeyfileDecode, OddInputsDecodeLikeGlib) {
  const char *inputs[] = {
      "%",       "%%",       "%%%",      "%%%%",       "%%%%%%%%%", "=",    "====",
      "Y",       "YW",       "YWI",      "YWJjZ",      "%YWI",      "YW%I", "Y W\nI%",
      "!!!!",    "\xff\xfe\x80\x01", "YWJj%%%%%%", "YWJj====", "YQ=%", "YQ%=", "YQ%%YQ%%",
      "A%%%A%%", "AAAA%",    "AAAAA%%%",
  };
  // Only the last run of "%" counts as padding: "A%%%A%%" reaches the reference decoder as
  // "A%%%A==", with the inner "%" left in.
  for (const char *input : inputs) {
    SCOPED_TRACE(input);
    expect_decodes_like_glib(input);
  }

  /* Random texts over the alphabet and its neighbours, padding included. */
  const std::string symbols =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=%% \n\t!-_";
  std::mt19937 random(7);
  std::uniform_int_distribution<size_t> length_of(0, 40);
  // Both bounds are inclusive, hence the "- 1". "%" stands twice in the symbols and so is drawn
  // twice as often as the others.
  std::uniform_int_distribution<size_t> symbol(0, symbols.size() - 1);
  for (int i = 0; i < 3000; i++) {
    std::string input(length_of(random), ' ');
    for (char &c : input)
      c = symbols[symbol(random)];
    SCOPED_TRACE(input);
    expect_decodes_like_glib(input);
  }
}

std::string random_letters(std::mt19937 &random, size_t length) {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The array holds 64 letters and a NUL, so 63 is the last index that may be drawn.
  std::uniform_int_distribution<int> letter(0, 63);
  std::string letters(length, ' ');
  for (char &c : letters)
    c = alphabet[letter(random)];
  return letters;
}

/* Alphabet characters then padding, in every length and amount of padding
 * around the group and block sizes: well-formed or not, GLib's result. */
TEST(KeyfileDecode, LettersThenPaddingDecodeLikeGlib) {
  std::mt19937 random(3);
  for (size_t letters = 0; letters <= 140; letters++) {
    for (size_t equals = 0; equals <= 9; equals++) {
      // The last amount brings the padding to nine characters in total. Where it repeats an
      // earlier one, as 5 does for four "=", the letters are still drawn anew.
      for (size_t percents : {size_t{0}, size_t{1}, size_t{2}, size_t{5}, 9 - equals}) {
        std::string input = random_letters(random, letters) + std::string(equals, '=') +
                            std::string(percents, '%');
        SCOPED_TRACE(input);
        expect_decodes_like_glib(input);
      }
    }
  }
}

/* One odd character at any place of a long well-formed text: whatever
 * was decoded before it, the rest decodes as GLib decodes it. */
TEST(KeyfileDecode, OddCharacterAnywhereDecodesLikeGlib) {
  std::mt19937 random(5);
  const std::string encoded = random_letters(random, 201) + "=%%";
  for (char odd : {'!', '=', '%', ' ', '\n', '\x80', '\xff'}) {
    // The padding is replaced as well: "%" at index 201 turns the final "=%%" into "%%%".
    for (size_t at = 0; at < encoded.size(); at++) {
      std::string input = encoded;
      input[at] = odd;
      SCOPED_TRACE(testing::Message() << "'" << odd << "' at " << at);
      expect_decodes_like_glib(input);
    }
  }
}

TEST(KeyfileUtil, HandlesMegabytes) {
  std::mt19937 random(99);
  // 3145729 bytes are one more than a multiple of three, so the encoding has 4194308 characters
  // and ends in "%%".
  std::string text = random_text(random, (3 << 20) + 1);
  Text encoded(keyfile_encode(text.c_str()));
  ASSERT_NE(encoded, nullptr);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes on a mismatch.
  EXPECT_TRUE(std::string(encoded.get()) == reference_encode(text));
  Text decoded(keyfile_decode(encoded.get()));
  ASSERT_NE(decoded, nullptr);
  EXPECT_TRUE(std::string(decoded.get()) == text);

  // Runs of padding alone, then a run of 1048579 after one whole group, which is no multiple of
  // four, then bytes that mostly lie outside the alphabet.
  expect_decodes_like_glib(std::string(1 << 20, '%'));
  expect_decodes_like_glib("YWJj" + std::string((1 << 20) + 3, '%'));
  expect_decodes_like_glib(random_text(random, 1 << 20));
}

}  // namespace
