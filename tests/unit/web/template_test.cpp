// The template language: tokens, built-in names, refresh element,
// translations, escaping and the limits of a page, against model 295's
// parameter table and the French fixture catalogue.
#include "pages_fixture.h"
#include "hostile_strings.h"
#include "encode.h"
#include "producttext.h"
#include "ptable.h"
#include "template_cache.h"
#include "template_file.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace pages;

namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// The template folder under the fixture's root, where expandFor and renderCached write their
// files.
std::string templatesDir()
{
    return rootPath("/romfs/templates");
}

// Expands text as the template "t.tpl" for req into a page buffer of
// pageSize bytes (the limit 1024 bytes before its end).
std::string expandFor(HttpRequest* req, const std::string& text, int pageSize = 65536, int mode = kNoElement)
{
    // Each call rewrites the same t.tpl, so a later text replaces the earlier one.
    const std::string file = templatesDir() + "/t.tpl";
    writeFile(file, text);
    FILE* f = std::fopen(file.c_str(), "r");
    if (!f)
        return "(no file)";
    // A heap block of exactly pageSize bytes, so nothing past the page belongs to it.
    char* page = static_cast<char*>(std::malloc(size_t(pageSize)));
    // Given no path, unlike renderCached.
    TemplateFile t(req, f);
    const int n = t.expand(page, pageSize - kTemplateReserve, mode, 0xFF);
    t.close();
    // A negative count from expand gives an empty page.
    std::string out(page, size_t(n > 0 ? n : 0));
    std::free(page);
    return out;
}

// Variables are set in the order given. This matters where a name appears twice, because the first
// value wins.
std::string render(const std::string& text, const Vars& vars = {})
{
    auto r = request("/t.html");
    for (const auto& v : vars)
        r->setVar(v.first.c_str(), v.second.c_str());
    return expandFor(r.get(), text);
}

// The text a browser shows for escaped markup (the five entities).
std::string unescape(const std::string& s)
{
    std::string out = s;
    // "&amp;" comes last, so "&amp;lt;" turns into "&lt;" and not into "<".
    const char* const pairs[][2] = {{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
    for (const auto& p : pairs) {
        // The search goes on after the inserted text, so a replacement is never scanned again.
        for (size_t at = 0; (at = out.find(p[0], at)) != std::string::npos; at += std::strlen(p[1]))
            out.replace(at, std::strlen(p[0]), p[1]);
    }
    return out;
}

class WebTemplate : public PagesTest {
protected:
    void SetUp() override
    {
        PagesTest::SetUp();
        // The whole parameter block is kept here and put back in TearDown, so no test's paramSet
        // reaches the next test.
        saved_ = product_params;
        // Each entry is split at its first '='; "sys_name=" sets an empty name.
        for (const char* kv : {"http_allowed=on", "sys_name=", "dsv_tag_2=second", "dsv_tag_3=third"}) {
            const std::string s = kv;
            const size_t eq = s.find('=');
            paramSet(s.substr(0, eq).c_str(), s.substr(eq + 1).c_str());
        }
        // dsv_hid_1 to dsv_hid_3 become on, off, on, which the YESdsv_hid_ loop case reads as
        // "101".
        for (int i = 1; i <= 3; ++i)
            EXPECT_TRUE(paramSet(("dsv_hid_" + std::to_string(i)).c_str(), i == 2 ? "off" : "on"));
    }
    void TearDown() override
    {
        product_params = saved_;
        // Drops the French language that the translation test sets.
        setThreadLanguage(nullptr);
        setCatalogueLanguage("");
    }
    ProductParams saved_{};
};

// One check: a description for the failure message, the template text, the page variables set in
// order, and the expected page.
struct Case {
    const char* what;
    const char* text;
    Vars vars;
    const char* expected;
};

TEST_F(WebTemplate, TokensExpandAsTheLanguageSays)
{
    // Worked cases: "{[2-3]{$_+5},}" runs 2 elements from -3, and adding 5 gives 2 and 3.
    // "{x&4?y|n}" with x = 3 is true because 3 and 4 share no bit, while "{x&1?y|n}" is false
    // because they share bit 0. In "huge numbers are held" the page reads "1000000" twice, so both
    // the start and the offset of 99999999999 come out at that bound.
    const Case cases[] = {
        {"zero-padded element index", "{[3+1]<{$_2}>}", {}, "<01><02><03>"},
        {"parity in a loop", "{[4]{~?odd|even},}", {}, "even,odd,even,odd,"},
        {"name not found shows itself", "a{nosuchname}b", {}, "a{nosuchname}b"},
        {"'?' hides a name not found", "a{?nosuchname}b", {}, "ab"},
        {"the first value of a name wins",
         "{ErrMsg}",
         {{"ErrMsg", "first"}, {"ErrMsg", "second"}},
         "first"},
        {"brace and newline of a style sheet", "p {\ncolor:red}\n", {}, "p {\ncolor:red}\n"},
        {"brace and blank", "a { b }", {}, "a { b }"},
        {"script without attributes expands",
         "<script>{x}</script>",
         {{"x", "1"}},
         "<script>1</script>"},
        {"script with attributes does not",
         "<script type=\"t\">{x}</script>{x}",
         {{"x", "1"}},
         "<script type=\"t\">{x}</script>1"},
        {"loop count from a variable", "{[n]{$_}}", {{"n#", "3"}}, "012"},
        {"loop with a start", "{[2+5]{$_},}", {}, "5,6,"},
        {"loop with a negative start", "{[2-3]{$_+5},}", {}, "2,3,"},
        {"loop of 0 skips its body", "a{[0]x{y?1|2}}b", {}, "ab"},
        {"loop of a missing count", "a{[nosuch]x}b", {}, "ab"},
        {"count of the element", "{[3]{#}}", {}, "123"},
        {"count of a variable", "{#n}", {{"n#", "7"}}, "7"},
        {"element plus", "{[2]{$_+2}}", {}, "23"},
        {"plain value inside a loop",
         "{[2+1]{name}/{_name},}",
         {{"name", "plain"}, {"name1", "one"}},
         "one/plain,{name}/plain,"},
        {"indexed page variable",
         "{[1+3]{UTAB_dlist_}}{UTAB_dlist_3}",
         {{"UTAB_dlist_3", "x"}},
         "xx"},
        {"families asked in a changing order in a loop",
         "{[3+1]{x_=1?{b_}|{c_}}{a_},}",
         {{"x_1", "0"},
          {"x_2", "1"},
          {"x_3", "0"},
          {"a_1", "A1"},
          {"a_2", "A2"},
          {"a_3", "A3"},
          {"b_2", "B2"},
          {"c_1", "C1"},
          {"c_3", "C3"}},
         "C1A1,B2A2,C3A3,"},
        {"switch of a family in a loop", "{[3+1]{YESdsv_hid_}}", {}, "101"},
        {"nested name", "{dsv_tag_{Slot}}", {{"Slot", "3"}}, "third"},
        {"trailing element number", "{dsv_tag_-3}", {}, "second"},
        {"= ignores case", "{x=ABC?y|n}", {{"x", "abc"}}, "y"},
        {"! differs", "{x!abc?y|n}", {{"x", "abc"}}, "n"},
        {"< decimal", "{x<10?y|n}", {{"x", "5"}}, "y"},
        {"> decimal", "{x>10?y|n}", {{"x", "5"}}, "n"},
        {"% divisible", "{x%5?y|n}", {{"x", "10"}}, "y"},
        {"% of 0", "{x%5?y|n}", {{"x", "0"}}, "n"},
        {"% by 0", "{x%0?y|n}", {{"x", "10"}}, "n"},
        {"& no common bit", "{x&4?y|n}{x&1?y|n}", {{"x", "3"}}, "yn"},
        {"nested operand", "{x={y}?y|n}", {{"x", "abc"}, {"y", "ABC"}}, "y"},
        {"count operand", "{x={#n}?y|n}", {{"x", "4"}, {"n#", "4"}}, "y"},
        {"'#' operand", "{[3]{_x=#?[{$_}]|}}", {{"x", "2"}}, "[1]"},
        {"plain variables need '_' in a loop", "{[1]{x}|{_x}}", {{"x", "2"}}, "{x}|2"},
        {"escaped operand", "{x=a\\?b?y|n}", {{"x", "a?b"}}, "y"},
        {"empty then and else", "{x?|}", {{"x", "1"}}, ""},
        {"missing '|', true", "{x?yes}after", {{"x", "1"}}, "yesafter"},
        {"missing '|', false", "{x?yes}after", {}, "after"},
        {"nested conditions", "{a?{b?ab|a}|{b?b|-}}.", {{"b", "1"}}, "b."},
        {"escaped brace", "\\{x}", {{"x", "1"}}, "{x}"},
        {"escaped brace in a skipped text", "{x?\\{|\\}}", {}, "}"},
        {"element -1 taken as none", "{x-0}", {{"x", "v"}}, "v"},
        {"parity outside a loop", "{~?odd|even}", {}, "even"},
        {"unknown switch is NO", "{NOnosuch}{YESnosuch}", {}, "10"},
        {"NO in a test", "{NOhttp_allowed?off|on}", {}, "on"},
        {"huge numbers are held",
         "{[1+99999999999]{$_}}{[99999999999]}{[1]{$_+99999999999}}",
         {},
         "10000001000000"},
        {"huge operands",
         "{x%-1?y|n}{x>99999999999999999999?y|n}",
         {{"x", "-9223372036854775808"}},
         "yn"},
    };
    // Every case runs on a fresh request and a rewritten file, and its description names it on
    // failure.
    for (const Case& c : cases)
        EXPECT_EQ(render(c.text, c.vars), c.expected) << c.what;
}

// Expands text as the cached template "c.tpl" (kept under its path
// across calls while the text stays the same).
std::string renderCached(const std::string& text, const Vars& vars)
{
    const std::string file = templatesDir() + "/c.tpl";
    writeFile(file, text);
    // The file's time is set far in the past, so the cache can keep its parsed text while the same
    // text is written again.
    const timespec old[2] = {{1000000, 0}, {1000000, 0}};
    utimensat(AT_FDCWD, file.c_str(), old, 0);
    auto r = request("/c.html");
    for (const auto& v : vars)
        r->setVar(v.first.c_str(), v.second.c_str());
    FILE* f = std::fopen(file.c_str(), "r");
    if (!f)
        return "(no file)";
    char page[8192];
    // Passing the path caches the parsed text under it, unlike expandFor.
    TemplateFile t(r.get(), f, file.c_str());
    const int n = t.expand(page, int(sizeof page) - kTemplateReserve, kNoElement, 0xFF);
    t.close();
    return std::string(page, size_t(n > 0 ? n : 0));
}

TEST_F(WebTemplate, BranchesTakenInTurnOnOneCachedTemplate)
{
    // The pages of one cached template take its branches in turn: each
    // shows what the same text shows when read afresh, whichever branch an
    // earlier page passed over.
    const struct {
        const char* what;
        const char* text;
    } cases[] = {
        {"test", "<{a?A{b}|N{b}}>"},
        {"nested tests", "{a?{b?ab|a-}|{b?-b|--}}."},
        {"comparison", "{a=1?one|{b=1?b-one|none}}"},
        {"escapes in both branches", "{a?\\{\\||\\}\\|}/{b?\\\\|x}"},
        {"'|' and braces of plain text around", "x|y {a?{b?1|2}|3} z|{b?|4}"},
        {"missing '|'", "{a?yes}after{b?y}"},
        {"loop with tests", "{[2]{a?[{$_}]|{b?<{$_}>|.}}}"},
        {"empty loop before a test", "{[n]{a?x|y}}{b?B|b}"},
        {"unbalanced", "{a?{b?1|2|3}"},
    };
    // Variable sets in an order that takes each branch after another branch was passed over, with
    // the empty set and the b-only set repeated at the end.
    const Vars turns[] = {{}, {{"a", "1"}}, {{"b", "1"}}, {{"a", "1"}, {"b", "1"}},
                          {}, {{"b", "1"}}};
    for (const auto& c : cases) {
        // Each case starts from an empty cache, so its first turn parses the text afresh.
        templateCacheClear();
        for (const Vars& v : turns) {
            const std::string fresh = render(c.text, v);
            // The uncached page is the reference for each turn.
            EXPECT_EQ(renderCached(c.text, v), fresh)
                << c.what << " a=" << (v.empty() ? "" : v[0].first);
        }
    }
}

TEST_F(WebTemplate, AnElementIsTheFirstEntryWithItsNumber)
{
    // Entries of one family in any order and spelling of the number.
    const Case cases[] = {
        {"zero-padded number, set first", "{[1+1]{row}}", {{"row01", "a"}, {"row1", "b"}}, "a"},
        {"plain number, set first", "{[1+1]{row}}", {{"row1", "b"}, {"row01", "a"}}, "b"},
        {"a letter reads as 0", "{[1]{row}}", {{"rowa", "x"}}, "x"},
        {"digits then letters", "{[2+1]{row},}", {{"row2b", "y"}, {"row1b", "x"}}, "x,y,"},
        {"a longer family name is another family", "{[1+1]{row}}{row_1}", {{"row_1", "u"}, {"row1", "v"}}, "vu"},
        {"names sorting around the family", "{[3]{r},}", {{"q0", "-"}, {"r2", "c"}, {"r0", "a"}, {"s1", "-"}, {"r1", "b"}},
         "a,b,c,"},
    };
    // The first entry set with a given number wins, and "01" and "1" count as the same number. The
    // digits after the family name give the element, so row2b is element 2, and a letter counts as
    // 0.
    for (const Case& c : cases)
        EXPECT_EQ(render(c.text, c.vars), c.expected) << c.what;
}

TEST_F(WebTemplate, LongTokenIsCut)
{
    const std::string name(300, 'a');
    // 300 'a's come back as 254 of them, still braced like a name not found.
    EXPECT_EQ(render("{" + name + "}"), "{" + std::string(254, 'a') + "}");
    // The operand too: 2047 characters at most.
    const std::string op(3000, 'b');
    // The 3000 'b's are cut to 2047, which equals the 2047-character value, so the test is true.
    EXPECT_EQ(render("{x=" + op + "?y|n}", {{"x", std::string(2047, 'b')}}), "y");
}

TEST_F(WebTemplate, SwitchesWriteTheCheckedAttributeOrOnOff)
{
    for (const char* state : {"on", "off"}) {
        ASSERT_TRUE(paramSet(pk::http_allowed, state));
        const bool on = std::strcmp(state, "on") == 0;
        // YESX writes checked="checked" for on and nothing for off, keeping the blank before it.
        EXPECT_EQ(render("<input {YESXhttp_allowed}>"), on ? "<input checked=\"checked\">" : "<input >");
        EXPECT_EQ(render("{YEShttp_allowed?on|off}"), state);
        EXPECT_EQ(render("{YEShttp_allowed}{NOhttp_allowed}"), on ? "10" : "01");
    }
}

TEST_F(WebTemplate, ListDisplayTextAndCounts)
{
    ASSERT_TRUE(paramSet(pk::language, "de"));
    EXPECT_EQ(render("{-language}"), "Deutsch");
    EXPECT_EQ(render("{language}"), "de");
    // A list's rows in a loop: keys and display texts.
    EXPECT_EQ(render("{[3]{language}={-language};}"), "en=English;de=Deutsch;fr=Français;");
    // {#language} is the list's entry count, 10, while the loop above shows its first three
    // entries.
    EXPECT_EQ(render("{#language}"), "10");
    // A family: its highest visible index (20 ports on model 295).
    EXPECT_EQ(render("{#dsv_tag_}"), std::to_string(paramTable().maxIndex(pk::dsv_tag_)));
    EXPECT_EQ(render("{#dsv_tag_}"), "20");
    // Outside a loop the element count is 0.
    EXPECT_EQ(render("{#}"), "0");
}

TEST_F(WebTemplate, BuiltInNamesFollowTheProduct)
{
    struct Product {
        uint32_t id;
        const char* name;
        const char* rtc;
        const char* color;
        const char* choPro;
        const char* chopProd;
    };
    const Product products[] = {
        {295, "USB Device Server 20", "y", "orange", "USB", "USB"},
        {294, "USB Device Server 4", "y", "orange", "USB", "USB"},
        {307, "USB Device Server 2", "y", "blue", "USB", "USB"},
        {317, "USB Server 317", "", "blue", "dsvserver", "dsvserver"},
        {287, "USB Device Server 4 relay", "", "blue", "ZEK", "ZEK server"},
        {1000, "myUTN-800", "", "blue", "UTN", "myUTN"},
        {305, "my-x", "", "blue", "my", "my"},
    };
    for (const Product& p : products) {
        // Only hw_project and product_name change between rows; the four names follow from them.
        product_params.hw_project = p.id;
        std::snprintf(product_params.product_name, sizeof product_params.product_name, "%s", p.name);
        EXPECT_EQ(render("{RTC}|{MyColor}|{ChoPro}|{ChopProd}"),
                  std::string(p.rtc) + "|" + p.color + "|" + p.choPro + "|" + p.chopProd)
            << p.id;
    }
}

TEST_F(WebTemplate, OtherBuiltInNames)
{
    auto r = request("/t.html");
    // {lang} shows the request's own language, set directly here.
    std::snprintf(r->lang, sizeof r->lang, "de");
    EXPECT_EQ(expandFor(r.get(), "{lang}"), "de");
    // An NQZ_CFG_ name shows 1 or nothing; an unknown one shows nothing rather than itself.
    EXPECT_EQ(render("[{NQZ_CFG_NTP}][{NQZ_CFG_SYSLOG}][{NQZ_CFG_NOSUCH}]"), "[1][][]");
    // Case matters: "Missing" is empty, while "missing" is a name not found and shows itself.
    EXPECT_EQ(render("[{Missing}][{missing}]"), "[][{missing}]");
    char text[256];
    prodParamText("hw_project", text, sizeof text);
    EXPECT_EQ(render("{prodpa_hw_project}"), text);
    softParamText("sys_version", text, sizeof text);
    // Software parameter texts are escaped for attributes, while the product parameter above is
    // compared unescaped.
    EXPECT_EQ(render("{softpa_sys_version}"), htmlAttrEscaped(text));
    // The certificate texts come from the store: nothing parsed, no CA.
    EXPECT_EQ(render("[{certself_cn}][{?certca_state}]"), "[][MISSING]");
}

TEST_F(WebTemplate, ParameterListWalksTheVisibleParameters)
{
    std::string expected;
    // The expected text walks the same four visible parameters as the template loop, with names as
    // they are and values escaped.
    for (int i = 0; i < 4; ++i) {
        Param* p = paramTable().nthVisible(i, 3);
        ASSERT_NE(p, nullptr);
        char value[512];
        p->toString(value, sizeof value, false);
        expected += std::string(p->name) + "=" + htmlAttrEscaped(value) + ";";
    }
    EXPECT_EQ(render("{[4]{paramsname_}={paramsvalue_};}"), expected);
    // Outside a loop there is no such parameter.
    EXPECT_EQ(render("{?paramsname_}"), "");
}

TEST_F(WebTemplate, RefreshElement)
{
    struct RefreshCase {
        const char* what;
        const char* path;
        int delay;
        const char* lang;
        const char* host;
        const char* local;
        int port;
        int bufferSize;
        const char* expected;
        int storedDelay;
    };
    // Traces: "/start.html" with language "de" becomes "/start_de.html", the suffix going before
    // the extension. A delay of -3 gives an HTTPS link with delay 3, which is also stored back.
    // Port 80 is left out of the link. Without Host the local address is used, with IPv6 in
    // brackets. A 127-byte buffer gives an empty result.
    const RefreshCase cases[] = {
        {"plain with language and port", "/start.html", 10, "de", "h", "198.18.0.2", 8080, 256,
         "<meta http-equiv=\"refresh\" content=\"10; url=http://h:8080/start_de.html\"/>\n", 10},
        {"to HTTPS", "/start.html", -3, "", "h", "198.18.0.2", 80, 256,
         "<meta http-equiv=\"refresh\" content=\"3; url=https://h/start.html\"/>\n", 3},
        {"port 80 left out", "/a/b.cgi", 2, "fr", "h", "198.18.0.2", 80, 256,
         "<meta http-equiv=\"refresh\" content=\"2; url=http://h/a/b_fr.cgi\"/>\n", 2},
        {"no Host: the local address", "/start.html", 1, "", nullptr, "198.18.0.2", 80, 256,
         "<meta http-equiv=\"refresh\" content=\"1; url=http://198.18.0.2/start.html\"/>\n", 1},
        {"no Host: IPv6 in brackets", "/start.html", 1, "", nullptr, "2001:db8::2", 8080, 256,
         "<meta http-equiv=\"refresh\" content=\"1; url=http://[2001:db8::2]:8080/start.html\"/>\n", 1},
        {"no suffix", "/info/dir", 1, "", "h", "198.18.0.2", 80, 256,
         "<meta http-equiv=\"refresh\" content=\"1; url=http://h/info/dir\"/>\n", 1},
        {"buffer under 128 bytes", "/start.html", 1, "", "h", "198.18.0.2", 80, 127, "", 1},
    };
    for (const RefreshCase& c : cases) {
        auto w = wired("/t.html");
        HttpRequest* r = w->req.get();
        r->refreshPath = c.path;
        r->refreshDelay = c.delay;
        std::snprintf(r->lang, sizeof r->lang, "%s", c.lang);
        r->host = const_cast<char*>(c.host);
        r->client->local = IpAddr(c.local);
        // The port is stored in network byte order.
        r->client->local.port = htons(uint16_t(c.port));
        std::vector<char> buf(size_t(c.bufferSize));
        // Returns the length written, which is 0 for the small buffer.
        const int n = r->metaRefresh(buf.data(), c.bufferSize);
        EXPECT_EQ(std::string(buf.data(), size_t(n)), c.expected) << c.what;
        EXPECT_EQ(r->refreshDelay, c.storedDelay) << c.what;
        // Through the template name, when the buffer is large enough.
        if (c.bufferSize > 128 && c.delay > 0) {
            EXPECT_EQ(expandFor(r, "{MetaAutoRefresh}"), c.expected) << c.what;
        }
        // The host pointed at the case's text and is cleared before the next case.
        r->host = nullptr;
    }
    auto r = request("/t.html");
    // A request with no refresh set gives nothing for the name.
    EXPECT_EQ(expandFor(r.get(), "[{MetaAutoRefresh}]"), "[]");
}

TEST_F(WebTemplate, TranslationsUseTheRequestLanguage)
{
    setThreadLanguage("fr_FR.UTF-8");
    // ML keeps the quotes around the translation and Ml drops them. Either counts only when
    // followed by "(", a text with nested parentheses is taken whole, and a text with no
    // translation comes back without quotes.
    const Case cases[] = {
        {"quoted", "var a = ML(\"Save\");", {}, "var a = \"Enregistrer\";"},
        {"unquoted", "<b>Ml(\"Save\")</b>", {}, "<b>Enregistrer</b>"},
        {"ML without '('", "HTML MLx M", {}, "HTML MLx M"},
        {"nested parentheses", "ML(\"Cancel (now)\")!", {}, "\"Annuler (maintenant)\"!"},
        {"missing translation", "Ml(\"Nothing here\")", {}, "Nothing here"},
        {"in script mode only translations", "<script type=\"x\">a=ML(\"Save\");{x}</script>", {{"x", "1"}},
         "<script type=\"x\">a=\"Enregistrer\";{x}</script>"},
        {"inside a then-text", "{x?Ml(\"Save\")|-}", {{"x", "1"}}, "Enregistrer"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(render(c.text, c.vars), c.expected) << c.what;
}

TEST_F(WebTemplate, PageStartsInScriptModeWhenAsked)
{
    auto r = request("/t.html");
    r->setVar("x", "1");
    // kScriptMode starts the page as if inside a script, so the first {x} stays and only the one
    // after </script> expands.
    EXPECT_EQ(expandFor(r.get(), "{x}</script>{x}", 65536, kNoElement | kScriptMode), "{x}</script>1");
}

TEST_F(WebTemplate, OutsideTextsAreEscapedAndPageVariablesAreNot)
{
    for (const std::string& hostile : hostileStrings()) {
        if (hostile.size() > 64)
            continue;  // sys_name takes 64 characters
        ASSERT_TRUE(paramSet(pk::sys_name, hostile.c_str())) << hostile;
        // The value appears once in an attribute and once as text, and both show the same escaped
        // form.
        const std::string page = render("<input value=\"{sys_name}\">{sys_name}");
        const std::string shown = htmlAttrEscaped(hostile);
        EXPECT_EQ(page, "<input value=\"" + shown + "\">" + shown);
        // What the browser posts back is the value itself.
        EXPECT_EQ(unescape(shown), hostile);
        // A comparison uses the value unescaped.
        EXPECT_EQ(render("{sys_name={x}?eq|ne}", {{"x", hostile}}), "eq") << hostile;
        // A name not found built from an outside value is escaped too.
        EXPECT_EQ(render("{dsv_nosuch_{x}}", {{"x", hostile}}).find('<'), std::string::npos) << hostile;
    }
    // Page variables set by code go out as they are, markup and entity included.
    EXPECT_EQ(render("{Row}", {{"Row", "<td>&radic;</td>"}}), "<td>&radic;</td>");
    char out[64];
    htmlAttrEscape("&#34; a", out, sizeof out);
    // Escaping does not spare an existing entity: its '&' becomes "&amp;".
    EXPECT_STREQ(out, "&amp;#34; a");
}

TEST_F(WebTemplate, LongLoopStopsWithOneOverrunLine)
{
    // A page buffer of 4096 bytes: 3000 elements would need 30000.
    const std::string page = [&] {
        auto r = request("/t.html");
        // 3000 elements of 10 letters each would need 30000 bytes; {?x} adds nothing.
        return expandFor(r.get(), "{[3000]abcdefghij{?x}}tail", 4096);
    }();
    EXPECT_LE(page.size(), 4096u);
    size_t lines = 0;
    // Each search starts one past the last hit, so every occurrence counts once.
    for (size_t at = 0; (at = page.find("ERROR BUFFER OVERRUN", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 1u);
    // Expansion stopped before the text after the loop.
    EXPECT_EQ(page.find("tail"), std::string::npos);
    // A value larger than the room left is cut, never written beyond.
    const std::string big(3000, 'v');
    auto r = request("/t.html");
    r->setVar("big", big.c_str());
    // Two values of 3000 bytes go into a 2048-byte page, and the first alone is larger than the
    // room.
    const std::string cut = expandFor(r.get(), "{big}{big}", 2048);
    EXPECT_LE(cut.size(), 2048u);
    EXPECT_NE(cut.find("ERROR BUFFER OVERRUN"), std::string::npos);
}

TEST_F(WebTemplate, IncludesAreBoundedAndStayUnderTheRoot)
{
    writeFile(templatesDir() + "/self.inc", "x{./self.inc}");
    // Each level adds one 'x' up to kMaxIncludeDepth levels, and the rest of the page still
    // expands.
    EXPECT_EQ(render("{./self.inc}done"), std::string(kMaxIncludeDepth, 'x') + "done");
    writeFile(templatesDir() + "/part.inc", "[{x}]");
    // The include runs once before the loop and once per element, each time seeing the variable,
    // which gives three copies.
    EXPECT_EQ(render("{./part.inc}{[2]{./part.inc}}", {{"x", "1"}}), "[1][1][1]");
    writeFile(rootPath("/outside.inc"), "SECRET");
    ::unlink((templatesDir() + "/link.inc").c_str());
    // link.inc points at a file outside the templates folder.
    ASSERT_EQ(::symlink(rootPath("/outside.inc").c_str(), (templatesDir() + "/link.inc").c_str()), 0);
    // Every rejected include expands to nothing, and the text around it stays.
    const Case cases[] = {
        {"parent segments", "a{./../../etc/params.dat}{./../outside.inc}b", {}, "ab"},
        {"a link out of the root", "a{./link.inc}b", {}, "ab"},
        {"missing file", "a{./nosuch.inc}b", {}, "ab"},
        {"no slash", "a{.part.inc}b", {}, "ab"},
        {"a directory", "a{./network}b", {}, "ab"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(render(c.text, c.vars), c.expected) << c.what;
}

// What loops and includes multiply is bounded per page: the page ends
// where its work ran out, however its text multiplies it.
TEST_F(WebTemplate, PageWorkIsBounded)
{
    // Each level includes the next twice: 2^8 expansions per include.
    writeFile(templatesDir() + "/fan.inc", "{./fan.inc}{./fan.inc}");
    // 1000 × 2^8 includes, 939 × 939 × 3 missing includes, or 99999 × 99999 × 10 tokens: each goes
    // far past the per-page bound, so "done" never comes.
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"includes that include themselves, in a loop", "{[1000]{./fan.inc}}done"},
        {"missing includes in nested loops", "{[939]{[939]{.//nc}{./}{./nosuch.inc}}}done"},
        {"many tokens in nested loops", "{[99999]{[99999]{?a}{?a}{?a}{?a}{?a}{?a}{?a}{?a}{?a}{?a}}}done"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(render(c.text).find("done"), std::string::npos) << c.what;
    // A product page's worth of both is expanded whole.
    writeFile(templatesDir() + "/row.inc", "<tr>{?a}{?b}</tr>");
    // 64 rows, each one include with two tokens, fit within the bound.
    const std::string rows = render("{[64]{./row.inc}}done");
    EXPECT_NE(rows.find("done"), std::string::npos);
}

TEST_F(WebTemplate, DeepNestingDoesNotExhaustTheStack)
{
    std::string deep;
    for (int i = 0; i < 5000; ++i)
        deep += "{x?";
    deep += "in";
    for (int i = 0; i < 5000; ++i)
        deep += "|}";
    // 5000 conditions nested in their then-texts are all taken with x set, and the page still
    // reaches "end".
    const std::string page = render(deep + "end", {{"x", "1"}});
    EXPECT_NE(page.find("end"), std::string::npos);
    // Loops inside loops: the page's elements are bounded.
    EXPECT_EQ(render("{[99999]{[99999]}}done"), "done");
    // Braces inside a name, thousands deep, end as text.
    EXPECT_EQ(render(std::string(5000, '{') + "x}"), "");
}

// ---- page variables ----

class WebPageVars : public PagesTest {};

TEST_F(WebPageVars, FormsAndCounts)
{
    auto r = request("/t.html");
    // The name joins family and number: "dlist_" and 3 give "dlist_3".
    r->setVarN("dlist_", 3, "three");
    // The value is formatted printf-style, and the name is made from family and number.
    r->setVarNf("n_", 12, "%d-%s", 5, "x");
    r->setVarf("f", "%05.1f", 2.5);
    // A name ending in '#' holds a count. varCount gives 0 for a count that is not a number and -1
    // for a name never set.
    r->setVar("rows#", "4");
    r->setVar("bad#", "x");
    EXPECT_EQ(var(*r, "dlist_3"), "three");
    EXPECT_EQ(var(*r, "n_12"), "5-x");
    EXPECT_EQ(var(*r, "f"), "002.5");
    EXPECT_EQ(r->varCount("rows"), 4);
    EXPECT_EQ(r->varCount("bad"), 0);
    EXPECT_EQ(r->varCount("none"), -1);
    // Long values are cut at 255 characters, long names at 63.
    r->setVarf("long", "%s", std::string(400, 'l').c_str());
    EXPECT_EQ(var(*r, "long").size(), 255u);
    // A name of 100 'k's plus 7 is cut to 63 characters, so the number is lost and 63 'k's find
    // the value.
    r->setVarN(std::string(100, 'k').c_str(), 7, "v");
    EXPECT_EQ(var(*r, std::string(63, 'k').c_str()), "v");
    r->setNowVar();
    const std::string now = var(*r, "Now");
    // 19 characters, with '-' at offset 4 and ':' at offset 13.
    EXPECT_EQ(now.size(), 19u) << now;
    EXPECT_EQ(now[4], '-');
    EXPECT_EQ(now[13], ':');
}

TEST_F(WebPageVars, NewlinesAndGrowth)
{
    auto r = request("/t.html");
    r->setVar("two", "a\nb\n");
    // Each newline is stored as "<br>" followed by the newline.
    EXPECT_EQ(var(*r, "two"), "a<br>\nb<br>\n");
    const int before = r->variablesSize;
    const std::string big(5000, 'z');
    r->setVar("big", big.c_str());
    // The buffer grows in whole 1024-byte steps, and the class-wide maxima follow the largest size
    // and use.
    EXPECT_EQ(r->variablesSize % 1024, 0);
    EXPECT_GT(r->variablesSize, before);
    EXPECT_GE(r->variablesSize, int(r->variablesEnd - r->variables));
    EXPECT_GE(HttpRequest::MAX_VBUFFER_SIZE.load(), r->variablesSize);
    EXPECT_GE(HttpRequest::MAX_VBUFFER_USED.load(), int(r->variablesEnd - r->variables));
    // Growing keeps the earlier variables.
    EXPECT_EQ(var(*r, "two"), "a<br>\nb<br>\n");
    r->clearVars();
    EXPECT_EQ(var(*r, "two"), "(unset)");
    // A length of -1 stores nothing and returns 0.
    EXPECT_EQ(r->setVar("x", "v", -1), 0);
    EXPECT_EQ(var(*r, "x"), "(unset)");
}

TEST_F(WebPageVars, ParameterCountAndText)
{
    char buf[64] = "untouched";
    // A null or empty name counts 1, a family its highest index, a list its entries and an unknown
    // name 0.
    EXPECT_EQ(Custom::paramCount(nullptr), 1);
    EXPECT_EQ(Custom::paramCount(""), 1);
    EXPECT_EQ(Custom::paramCount("dsv_tag_"), 20);
    EXPECT_EQ(Custom::paramCount("language"), 10);
    EXPECT_EQ(Custom::paramCount("nosuch"), 0);
    // An unknown name returns 0 and leaves the buffer as it was.
    EXPECT_EQ(Custom::paramText("nosuch", -1, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "untouched");
    ASSERT_TRUE(paramSet(pk::dsv_tag_, 4, "four"));
    const int n = Custom::paramText("dsv_tag_", 4, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, size_t(n)), "four");
    ASSERT_TRUE(paramSet(pk::language, "fr"));
    // Index 1 gives the list key "de" even though the parameter is now "fr"; 0x10001 gives entry
    // 1's display text.
    EXPECT_EQ(std::string(buf, size_t(Custom::paramText("language", 1, buf, sizeof buf))), "de");
    EXPECT_EQ(std::string(buf, size_t(Custom::paramText("language", 0x10001, buf, sizeof buf))), "Deutsch");
    EXPECT_EQ(std::string(buf, size_t(Custom::paramText("language", int(0x80010000u), buf, sizeof buf))),
              "Français");
}

}  // namespace
