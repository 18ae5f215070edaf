// The product's page table and the lookup of request paths.
#include "answer.h"
#include "pages_fixture.h"

namespace {

using pages::PagesTest;

// PagesTest::SetUp runs resetState, which sets Custom::npages back to kMyPagesCount before each
// test. Tests that change it therefore start from the full table.
class WebPageTable : public PagesTest {};

TEST_F(WebPageTable, HasTheProductsRows)
{
    // The table length and the count the logic serves must agree on 98. The test also pins the
    // raw-file row soSimple at index 0 and the last row at index 97.
    EXPECT_EQ(kMyPagesCount, 98);
    EXPECT_EQ(Custom::npages.load(), 98);
    EXPECT_STREQ(my_pages[0].path, "soSimple");
    EXPECT_STREQ(my_pages[97].path, "/info/wloadstate.html");
}

struct RowCase {
    const char* path;
    int level;
    // Flag bits exactly as stored in the row. The table comment above gives the common value 0x2.
    int flags;
    const char* fileName;
};

// The rows whose level and flags differ from the common 4 / 0x2, and a few
// of the common ones.
const RowCase kRows[] = {
    {"soSimple", 0, 0x1, "soSimple"},
    {"/index.html", 0, 0x0, "index.html"},
    {"/help/helpde.html", 0, 0x0, "helpde.html"},
    {"/bin/workload.bmp", 0, 0x1, "workload.bmp"},
    {"/contact.html", 1, 0x2, "contact.html"},
    {"/licences/GPLv2.txt", 1, 0x3, "GPLv2.txt"},
    {"/start.html", 2, 0x2, "start.html"},
    {"/exit.html", 2, 0x2, "exit.html"},
    {"/security/usb.html", 3, 0x2, "usb.html"},
    {"/security/usbportN.html", 3, 0x12, "usbportN.html"},
    {"/security/usbpsecN.html", 3, 0x12, "usbpsecN.html"},
    {"/network/wifis.html", 4, 0x1, "wifis.html"},
    {"/security/showforgN.html", 4, 0x12, "showforgN.html"},
    {"/maintenance/updatestate.html", 4, 0x1, "updatestate.html"},
    {"/maintenance/updatecheck.html", 4, 0x0, "updatecheck.html"},
    {"/info/wloadstate.html", 4, 0x1, "wloadstate.html"},
    {"/txt/parameters.txt", 4, 0x3, "parameters.txt"},
    {"/bin/monilog", 4, 0x3, "monilog"},
    {"/info/threads", 4, 0x3, "threads"},
    {"/info/index.html", 4, 0x2, "index.html"},
    {"/info/wload", 4, 0x2, "wload"},
    {"/network/dns.html", 4, 0x2, "dns.html"},
    {"/maintenance/restart.cgi", 4, 0x2, "restart.cgi"},
};

TEST_F(WebPageTable, LevelsFlagsAndFileNames)
{
    // Rows are found by a linear search over my_pages, not by findPage, so this check does not
    // depend on the lookup tested further down.
    for (const RowCase& c : kRows) {
        const PageEntry* row = nullptr;
        for (int i = 0; i < kMyPagesCount; ++i)
            if (std::strcmp(my_pages[i].path, c.path) == 0)
                row = &my_pages[i];
        ASSERT_NE(row, nullptr) << c.path;
        EXPECT_EQ(row->level, c.level) << c.path;
        EXPECT_EQ(row->flags, c.flags) << c.path;
        EXPECT_STREQ(row->fileName, c.fileName) << c.path;
    }
}

TEST_F(WebPageTable, OneLoginHandlerAndTheFilesServedAsTheyAre)
{
    int login = 0, files = 0;
    for (int i = 0; i < kMyPagesCount; ++i) {
        // Handlers are compared as function pointers. A row with a null handler is a file served
        // as it is.
        if (my_pages[i].handler == login_page)
            ++login;
        else if (!my_pages[i].handler)
            ++files;
    }
    EXPECT_EQ(login, 1);
    EXPECT_EQ(files, 26);  // soSimple, 10 plain pages, 10 help, 5 licences
    // Pages built since: the exit page.
    int number = 0;
    // Looks up the exit page through findPage and checks that its row carries exit_page.
    EXPECT_EQ(my_pages[custom->findPage("/exit.html", &number)].handler, exit_page);
}

struct FindCase {
    const char* path;
    const char* row;  // table path; "" row 0; null: -1
    // The number findPage must write through its out parameter. It is -1 for rows without a
    // number.
    int number;
};

// What the rows require. An N row matches digits in place of the N and reports them. The literal N
// path reports 0, and no digits at all matches nothing. An unknown .txt path falls back to row 0,
// while an unknown .html path gets -1. A path of five characters or fewer goes to row 0. The
// wpasupplicant path matches only with its trailing '*'.
const FindCase kFind[] = {
    {"/security/usbport12.html", "/security/usbportN.html", 12},
    {"/security/usbportN.html", "/security/usbportN.html", 0},  // no digits: 0
    {"/security/usbport.html", nullptr, -1},
    {"/security/usbpsec3.html", "/security/usbpsecN.html", 3},
    {"/security/showforg7.html", "/security/showforgN.html", 7},
    {"/start.html", "/start.html", -1},
    {"/foo.txt", "", -1},
    {"/foo.html", nullptr, -1},
    {"/x.html", nullptr, -1},
    {".html", "", -1},  // not longer than 5 characters
    {"/licences/wpasupplicant.txt", "", -1},
    {"/licences/wpasupplicant.txt*", "/licences/wpasupplicant.txt*", -1},
    {"soSimple", "soSimple", -1},
};

TEST_F(WebPageTable, FindsRowsAndNumbers)
{
    for (const FindCase& c : kFind) {
        // -5 is a value no row expects, so a reported -1 or number proves findPage wrote it.
        int number = -5;
        const int page = custom->findPage(c.path, &number);
        if (!c.row) {
            EXPECT_EQ(page, -1) << c.path;
            continue;
        }
        // An empty row text means row 0 is expected. The number is not checked then.
        if (!*c.row) {
            EXPECT_EQ(page, 0) << c.path;
            continue;
        }
        ASSERT_GT(page, -1) << c.path;
        EXPECT_STREQ(my_pages[page].path, c.row) << c.path;
        EXPECT_EQ(number, c.number) << c.path;
    }
}

TEST_F(WebPageTable, CurrentPathAndFlagsByRow)
{
    int page = custom->findPage("/network/dns.html", nullptr);
    int dir = -1;
    EXPECT_STREQ(custom->currentPath(page, &dir), "/network/dns.html");
    // For this row currentPath returns the table path and writes 9 through dir. For row -1 it
    // returns an empty text and writes 0.
    EXPECT_EQ(dir, 9);
    EXPECT_STREQ(custom->currentPath(-1, &dir), "");
    EXPECT_EQ(dir, 0);
    EXPECT_TRUE(custom->isRawFile(0));
    EXPECT_FALSE(custom->isRawFile(page));
    // 98 is one past the last row. isRawFile answers false for it and callHandler returns 0, while
    // the sitemap row's handler returns 1.
    EXPECT_FALSE(custom->isRawFile(98));
    EXPECT_FALSE(custom->hasFlag8(page));
    EXPECT_EQ(custom->callHandler(98, nullptr), 0);
    EXPECT_EQ(custom->callHandler(custom->findPage("/sitemap.html", nullptr), nullptr), 1);
}

TEST_F(WebPageTable, AnEndedLogicFindsNothing)
{
    // npages at -1 marks the logic as ended. findPage then returns -1 even for a .txt path that
    // would otherwise fall back to row 0, and row() returns null. The count is restored at the end
    // for the tests that follow.
    Custom::npages = -1;
    EXPECT_EQ(custom->findPage("/start.html", nullptr), -1);
    EXPECT_EQ(custom->findPage("/foo.txt", nullptr), -1);
    EXPECT_EQ(custom->row(1), nullptr);
    Custom::npages = kMyPagesCount;
}

}  // namespace

namespace {

// A number beyond int names no numbered page: it must not wrap round onto a
// small one (4294967297 is 1 modulo 2^32).
class AbsentPageNotFound : public PagesTest {};

TEST_F(AbsentPageNotFound, NumbersBeyondIntMatchNoRow)
{
    // 2147483648 is one past the largest int, and the 20-digit number exceeds even 64 bits. None
    // of them may match. 2147483647, the largest int itself, still matches and is reported whole.
    const FindCase cases[] = {
        {"/security/showforg4294967297.html", nullptr, -1},
        {"/security/usbport2147483648.html", nullptr, -1},
        {"/security/usbport99999999999999999999.html", nullptr, -1},
        {"/security/usbport2147483647.html", "/security/usbportN.html", 2147483647},
    };
    for (const FindCase& c : cases) {
        int number = -5;
        const int page = custom->findPage(c.path, &number);
        if (!c.row) {
            EXPECT_EQ(page, -1) << c.path;
            continue;
        }
        // A numbered row is never row 0, hence the check for a row above 0.
        ASSERT_GT(page, 0) << c.path;
        EXPECT_STREQ(my_pages[page].path, c.row) << c.path;
        EXPECT_EQ(number, c.number) << c.path;
    }
}

}  // namespace
