/*
 * Tests a message catalogue whose language is process-wide state. SetUp binds the fixture locale
 * directory and resets the language to empty. Each test then switches language with
 * setCatalogueLanguage and looks texts up with getmuText. The expectations fix these rules: an
 * empty or unknown language returns the very pointer that was passed in, a language set in one
 * thread holds in every other, and switching or rebinding drops earlier answers.
 * setCatalogueLanguage reports true only when the language actually changes.
 */
#include "catalogue.h"
#include <gtest/gtest.h>
#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

class Catalogue : public ::testing::Test {
protected:
    // Runs before every test, so each one starts bound to the fixture catalogue; a failed bind
    // stops the test before any lookup.
    void SetUp() override
    {
        ASSERT_TRUE(bindCatalogue(FIXTURE_LOCALE_DIR));
        // The language outlives a test, so this resets whatever an earlier test left set.
        setCatalogueLanguage("");
    }
};

const char kTranslated[] = "Settings";
const char kUntranslated[] = "No such text in any catalogue";

}  // namespace

TEST_F(Catalogue, EmptyLanguageGivesTheIdItself)
{
    // EXPECT_EQ on two char pointers compares addresses, so this checks that the same pointer
    // comes back, not merely equal text.
    EXPECT_EQ(getmuText(kTranslated), kTranslated);
}

TEST_F(Catalogue, LanguageSetInOneThreadTranslatesInAnother)
{
    // The language is set in a thread that has ended before the lookup starts, so the setting
    // cannot be per-thread.
    std::thread web([] { EXPECT_TRUE(setCatalogueLanguage("fr_FR.UTF-8")); });
    web.join();
    std::string seen;
    std::thread mail([&] { seen = getmuText(kTranslated); });
    mail.join();
    EXPECT_EQ(seen, "Paramètres");
    // A text missing from the French catalogue falls back to its own pointer even while a language
    // is set.
    EXPECT_EQ(getmuText(kUntranslated), kUntranslated);
}

TEST_F(Catalogue, SwitchingBackForgetsTheCachedTranslation)
{
    setCatalogueLanguage("fr");
    EXPECT_STREQ(getmuText(kTranslated), "Paramètres");
    setCatalogueLanguage("");
    EXPECT_EQ(getmuText(kTranslated), kTranslated);
    setCatalogueLanguage("de_DE.UTF-8");  // no German catalogue here
    EXPECT_EQ(getmuText(kTranslated), kTranslated);
}

// Binding another catalogue takes effect for texts looked up before.
TEST_F(Catalogue, RebindingForgetsTheEarlierCatalogue)
{
    setCatalogueLanguage("fr");
    EXPECT_STREQ(getmuText(kTranslated), "Paramètres");
    // A repeated lookup of the same text, which may come from a cache, must give the same answer.
    EXPECT_STREQ(getmuText(kTranslated), "Paramètres") << "asked again";
    // The temporary directory holds no catalogues, so after this rebind the lookup must miss
    // rather than reuse the earlier French answer.
    ASSERT_TRUE(bindCatalogue((::testing::TempDir() + "no-catalogues-here").c_str()));
    setCatalogueLanguage("fr");
    EXPECT_EQ(getmuText(kTranslated), kTranslated);
    ASSERT_TRUE(bindCatalogue(FIXTURE_LOCALE_DIR));
    setCatalogueLanguage("fr");
    EXPECT_STREQ(getmuText(kTranslated), "Paramètres");
}

// A text asked for in one language is not the answer for another.
TEST_F(Catalogue, EachLanguageKeepsItsOwnAnswers)
{
    const char* const languages[] = {"fr", "", "fr_FR.UTF-8", "de_DE.UTF-8", "fr"};
    const char* const expected[] = {"Paramètres", kTranslated, "Paramètres", kTranslated, "Paramètres"};
    // Two rounds revisit every language after the others, so an answer kept from one language
    // would show up as wrong under the next.
    for (int round = 0; round < 2; ++round)
        for (size_t i = 0; i < sizeof languages / sizeof *languages; ++i) {
            setCatalogueLanguage(languages[i]);
            EXPECT_STREQ(getmuText(kTranslated), expected[i]) << languages[i] << " round " << round;
        }
}

TEST_F(Catalogue, BindingLeavesTheCMessageLocale)
{
    // Under "C" gettext ignores LANGUAGE; the test process starts in "C".
    EXPECT_STREQ(std::setlocale(LC_MESSAGES, nullptr), "C.UTF-8");
    const char* lang = std::getenv("LANGUAGE");
    ASSERT_NE(lang, nullptr);
    EXPECT_STREQ(lang, "");
}

TEST_F(Catalogue, SwitchReportsOnlyAChange)
{
    EXPECT_TRUE(setCatalogueLanguage("fr"));
    EXPECT_FALSE(setCatalogueLanguage("fr"));
    EXPECT_TRUE(setCatalogueLanguage(""));
    // Once the language is back to empty, a null language must report no change.
    EXPECT_FALSE(setCatalogueLanguage(nullptr));
}

TEST_F(Catalogue, SwitchesWhileLookingUpFromManyThreads)
{
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    // Eight writers each flip the language 300 times; (k + i) % 2 starts even-numbered threads on
    // "" and odd ones on "fr", so the switches interleave.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < 300; ++k)
                setCatalogueLanguage((k + i) % 2 ? "fr" : "");
        });
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            while (!stop) {
                const char* t = getmuText(kTranslated);
                // A reader accepts only the id pointer itself or the French text; anything else
                // counts as bad.
                if (t != kTranslated && std::strcmp(t, "Paramètres") != 0)
                    ++bad;
            }
        });
    for (int i = 0; i < 8; ++i)
        threads[i].join();
    // Readers are stopped only after every writer has joined, so lookups overlap the whole run of
    // switches.
    stop = true;
    for (size_t i = 8; i < threads.size(); ++i)
        threads[i].join();
    EXPECT_EQ(bad.load(), 0);
}
