/*
 * Checks the crypt-style password encoding in encode.h against the system libcrypt. A password is
 * cut into 8-character chunks, each chunk is hashed with the salt "xw", and the form is the salt
 * followed by 11 characters per chunk. Parameterised cases cover lengths around chunk boundaries
 * up to the 32-character limit. Further cases cover fixed known forms, how cryptCheck treats
 * prefixes and explicit lengths, empty and null inputs, and cryptNew refusing non-positive
 * lengths.
 */
#include "encode.h"
#include <crypt.h>
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The expected form from libcrypt: the salt, then the 11 characters after
// the salt of crypt(chunk, "xw") for every 8-character chunk.
std::string oracle(const std::string& pw)
{
    std::string form = "xw";
    for (size_t i = 0; i < pw.size(); i += 8) {
        // crypt_r keeps its state in cd, so each chunk gets a freshly zeroed block and the oracle
        // shares no static buffer.
        struct crypt_data cd;
        std::memset(&cd, 0, sizeof cd);
        const char* r = crypt_r(pw.substr(i, 8).c_str(), "xw", &cd);
        EXPECT_NE(r, nullptr);
        // crypt output begins with the two salt characters, and the 11 after them belong to this
        // chunk; a null result adds nothing, and the EXPECT above reports it.
        form += std::string(r ? r : "").substr(2, 11);
    }
    return form;
}

std::string password(size_t n)
{
    std::string s;
    // A deterministic lowercase password that steps five letters per character; for example, n = 3
    // gives "afk".
    for (size_t i = 0; i < n; ++i)
        s += (char)('a' + (i * 5) % 26);
    return s;
}

// One row holds a password length and the form length expected for it.
struct LengthCase {
    size_t length;
    int formLength;  // -1: no form
};

void PrintTo(const LengthCase& c, std::ostream* os)
{
    *os << c.length << " characters";
}

class EncodeCryptLength : public ::testing::TestWithParam<LengthCase> {};

}  // namespace

TEST_P(EncodeCryptLength, FormMatchesLibcrypt)
{
    const LengthCase& c = GetParam();
    std::string pw = password(c.length);
    char out[kCryptFormSize];
    // For cryptHash a length of 0 means the whole string, while cryptNew gets the exact length;
    // both must produce the same form.
    bool ok = cryptHash(pw.c_str(), 0, out);
    char* heap = cryptNew(pw.c_str(), (int)pw.size());
    if (c.formLength < 0) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(heap, nullptr);
        return;
    }
    ASSERT_TRUE(ok);
    // The form length is 2 + 11 per chunk: 9 characters make two chunks, so 2 + 22 = 24, and 33
    // characters would need a fifth chunk and are refused.
    EXPECT_EQ((int)std::strlen(out), c.formLength);
    EXPECT_EQ(out, oracle(pw));
    ASSERT_NE(heap, nullptr);
    EXPECT_STREQ(heap, out);
    // A length of -1 makes cryptCheck use the whole string.
    EXPECT_TRUE(cryptCheck(pw.c_str(), -1, heap));
    std::free(heap);
}

INSTANTIATE_TEST_SUITE_P(, EncodeCryptLength,
                         ::testing::Values(LengthCase{1, 13}, LengthCase{8, 13}, LengthCase{9, 24},
                                           LengthCase{16, 24}, LengthCase{17, 35},
                                           LengthCase{32, 46}, LengthCase{33, -1}));

TEST(EncodeCrypt, KnownForms)
{
    char out[kCryptFormSize];
    ASSERT_TRUE(cryptHash("password", 0, out));
    EXPECT_STREQ(out, "xwq1Wsea..vY2");
    ASSERT_TRUE(cryptHash("password1", 0, out));
    EXPECT_STREQ(out, "xwq1Wsea..vY28u2xwG.gpmg");
    // An explicit length takes that many characters.
    ASSERT_TRUE(cryptHash("password1", 8, out));
    // The first 8 characters of "password1" are "password", so the form equals the one checked
    // above.
    EXPECT_STREQ(out, "xwq1Wsea..vY2");
}

TEST(EncodeCrypt, CheckRefusesAPrefixAndAnExtension)
{
    std::string pw16 = password(16);
    char first8[kCryptFormSize];
    ASSERT_TRUE(cryptHash(pw16.c_str(), 8, first8));
    // The stored form covers only 8 characters, so the full 16-character password must not match
    // it, while a length of 8 does.
    EXPECT_FALSE(cryptCheck(pw16.c_str(), -1, first8));
    EXPECT_TRUE(cryptCheck(pw16.c_str(), 8, first8));
    char full[kCryptFormSize];
    ASSERT_TRUE(cryptHash(pw16.c_str(), 0, full));
    // In the other direction, a form built from all 16 characters is refused when only the first 8
    // are checked.
    EXPECT_FALSE(cryptCheck(pw16.c_str(), 8, full));
    // A difference in the last of 8 characters must still change the form.
    EXPECT_FALSE(cryptCheck("passwore", -1, "xwq1Wsea..vY2"));
}

struct EmptyCase {
    const char* password;
    int length;
    const char* stored;
    bool match;
};

void PrintTo(const EmptyCase& c, std::ostream* os)
{
    *os << (c.password ? c.password : "null") << "/" << c.length << "/"
        << (c.stored ? c.stored : "null");
}

class EncodeCryptEmpty : public ::testing::TestWithParam<EmptyCase> {};

TEST_P(EncodeCryptEmpty, Match)
{
    const EmptyCase& c = GetParam();
    EXPECT_EQ(cryptCheck(c.password, c.length, c.stored), c.match);
}

// An empty password matches an empty stored form, and null matches null. For cryptCheck a zero
// length counts as empty whatever the text is. A real password never matches an empty, null or
// truncated form, and an empty password never matches a real form.
INSTANTIATE_TEST_SUITE_P(, EncodeCryptEmpty,
                         ::testing::Values(EmptyCase{"", -1, "", true},
                                           EmptyCase{nullptr, -1, nullptr, true},
                                           EmptyCase{"password", 0, "", true},
                                           EmptyCase{"password", -1, "", false},
                                           EmptyCase{"password", -1, nullptr, false},
                                           EmptyCase{"", -1, "xwq1Wsea..vY2", false},
                                           EmptyCase{"password", -1, "x", false},
                                           EmptyCase{"password", -1, "xwq1Wsea", false}));

TEST(EncodeCrypt, NewRefusesEmpty)
{
    // Neither a zero nor a negative length yields a heap form, whereas 0 means the whole string
    // for cryptHash.
    EXPECT_EQ(cryptNew("abc", 0), nullptr);
    EXPECT_EQ(cryptNew("abc", -1), nullptr);
}
