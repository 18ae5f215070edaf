// The information pages, the log views and the downloads, through the
// product's page logic on socket-pair connections.
#include "info_pages.h"
#include "pages_fixture.h"
#include "ptable.h"
#include "product_features.h"
#include "hostile_strings.h"
#include "sim_supplicant.h"
#include "wifi_status.h"

#include <dirent.h>


#include <sys/stat.h>
#include <sys/time.h>

namespace {

using pages::body;
using pages::header;
using pages::PagesTest;
using pages::rootPath;
using pages::writeFile;

class WebInfo : public PagesTest {
protected:
    void SetUp() override
    {
        PagesTest::SetUp();
        // Host-side path of /var/tree under the test root. Removing it first gives each test the
        // same fresh tree, whatever an earlier test added to it.
        const std::string t = rootPath("/var/tree");
        (void)!std::system(("rm -rf " + t + " && mkdir -p " + t + "/sticky").c_str());
        // mkdir -p cannot set the sticky bit. The chmod to 01777 makes the listing show the
        // "drwxrwxrwt" that DirectoryListingShowsModesAndParent expects.
        chmod((t + "/sticky").c_str(), 01777);
        // Each entry is a name, an exact mode and the content. The last name holds a quote, an
        // apostrophe, angle brackets and a space, to exercise both HTML escaping and
        // percent-encoding.
        const struct {
            const char* name;
            unsigned mode;
            const char* text;
        } files[] = {
            {"suid", 04755, "s"}, {"sgid", 02755, "g"}, {"open.txt", 0644, "open text\n"},
            {"closed.txt", 0640, "closed text\n"}, {"a\"b'<c> d", 0644, "odd name\n"},
        };
        for (const auto& f : files) {
            writeFile(t + "/" + f.name, f.text);
            // The chmod runs after the write so the setuid and setgid bits and the 0640 mode come
            // out exactly as listed; file creation under the umask does not give them.
            chmod((t + "/" + f.name).c_str(), f.mode);
        }
        // Adds a fifo plus two links: "zero" points out of the tree at a device, and "link" is
        // relative, resolving to open.txt in the same directory.
        mkfifo((t + "/fifo").c_str(), 0644);
        (void)!symlink("/dev/zero", (t + "/zero").c_str());
        (void)!symlink("open.txt", (t + "/link").c_str());
    }
    // Returns the whole reply, status line and headers included. body() and header() split it, and
    // some tests search the raw text, e.g. for "200 OK".
    std::string get(const std::string& uri) { return pages::Conns().get(uri); }
};

TEST_F(WebInfo, DirectoryListingShowsModesAndParent)
{
    const std::string root = body(get("/info/dir"));
    EXPECT_NE(root.find("<h3 class=\"info\">/</h3>"), std::string::npos) << root;
    // At "/" there is nothing above, so no parent link is rendered.
    EXPECT_EQ(root.find("parent directory"), std::string::npos) << root;

    const std::string var = body(get("/info/dir?/var"));
    // The parent link of /var leads to "/", in the form the page's filler() call takes.
    EXPECT_NE(var.find("onclick='filler(\"/info/dir?/\",\"en\")'"), std::string::npos) << var;

    const std::string tree = body(get("/info/dir?/var/tree"));
    const struct {
        const char* name;
        const char* mode;
    } modes[] = {{"suid", "-rwsr-xr-x"}, {"sgid", "-rwxr-sr-x"}, {"sticky", "drwxrwxrwt"},
                 {"fifo", "prw-r--r--"}, {"zero", "lrwxrwxrwx"}};
    for (const auto& m : modes) {
        // Names appear either as a plain cell ">name<" or as link text padded with spaces, "> name
        // <", so both spellings are tried.
        size_t row = tree.find(std::string(">") + m.name + "<");
        if (row == std::string::npos)
            row = tree.find(std::string("> ") + m.name + " <");
        ASSERT_NE(row, std::string::npos) << m.name << tree;
        // The mode is the first cell of the row. It begins 8 characters after "<tr><td>" and is 10
        // characters long, e.g. "<tr><td>-rwsr-xr-x".
        const size_t start = tree.rfind("<tr><td>", row);
        EXPECT_EQ(tree.compare(start + 8, 10, m.mode), 0) << m.name << ": " << tree.substr(start, 40);
    }
    // closed.txt (0640) and the fifo are shown as plain brown cells, not as links.
    EXPECT_NE(tree.find("<td style=\"color:brown;\">closed.txt</td>"), std::string::npos);
    EXPECT_NE(tree.find("<td style=\"color:brown;\">fifo</td>"), std::string::npos);
    // The relative link is shown with its target as a full path inside the root,
    // "/var/tree/open.txt", not as the stored "open.txt".
    EXPECT_NE(tree.find("> link </a> -> /var/tree/open.txt</td>"), std::string::npos) << tree;
    // The odd name: escaped where shown, percent-encoded in the link.
    EXPECT_NE(tree.find("filler('/info/file?/var/tree/a%22b%27%3Cc%3E%20d','en')\" style=\"color:darkgreen;\">"
                        "a&quot;b&#39;&lt;c&gt; d</a>"),
              std::string::npos)
        << tree;
    // No raw "<c>" may survive anywhere on the page, whether in the text or in an attribute.
    EXPECT_EQ(tree.find("<c>"), std::string::npos);
    // The percent-encoded query decodes back to the odd name and serves that file's content.
    EXPECT_EQ(body(get("/info/file?/var/tree/a%22b%27%3Cc%3E%20d")), "odd name\n");
}

TEST_F(WebInfo, FileContentsOnlyOfReadableRegularFiles)
{
    const struct {
        const char* query;
        const char* body;  // null: anything but "Access denied"
    } cases[] = {
        {"/var/tree/open.txt", "open text\n"}, {"/var/tree/closed.txt", "Access denied"},
        {"/var/tree/fifo", "Access denied"},    {"/var/tree/zero", "Access denied"},
        {"/var/tree/missing", "Access denied"}, {"/var/tree", "Access denied"},
        {"/var/tree/link", "open text\n"},      {"/proc/net/dev", nullptr},
    };
    // The content type is the same text/plain for served files and for denials alike.
    for (const auto& c : cases) {
        const std::string reply = get(std::string("/info/file?") + c.query);
        EXPECT_EQ(header(reply, "Content-Type"), "text/plain; charset=UTF-8") << c.query;
        // Denial covers closed.txt (0640), the fifo, the link to /dev/zero, a missing name and a
        // directory. The relative link to open.txt is followed and served.
        if (c.body)
            EXPECT_EQ(body(reply), c.body) << c.query;
        else
            EXPECT_NE(body(reply).find("Receive"), std::string::npos) << c.query << body(reply);
    }
}

// In simulated mode the file view reads the board's files from the root and
// the running kernel's files that the root does not hold from the kernel.
TEST_F(WebInfo, FileViewReadsTheRootsBoardFilesAndTheKernelsOwn)
{
    // The board's parameter file lives under the test root. The 0644 chmod lets it pass the same
    // readability check as open.txt.
    const std::string params = pages::readFile(rootPath("/proc/product_params"));
    ASSERT_FALSE(params.empty());
    chmod(rootPath("/proc/product_params").c_str(), 0644);
    EXPECT_EQ(body(get("/info/file?/proc/product_params")), params);
    EXPECT_NE(body(get("/info/file?/proc/meminfo")).find("MemTotal:"), std::string::npos);
}

TEST_F(WebInfo, ModeTextMarksSpecialBits)
{
    const struct {
        unsigned mode;
        const char* text;
    } cases[] = {
        {S_IFREG | 04755, "-rwsr-xr-x"}, {S_IFREG | 04644, "-rwSr--r--"}, {S_IFDIR | 01777, "drwxrwxrwt"},
        {S_IFDIR | 01776, "drwxrwxrwT"}, {S_IFREG | 02755, "-rwxr-sr-x"}, {S_IFREG | 02745, "-rwxr-Sr-x"},
        {S_IFCHR | 0666, "crw-rw-rw-"},  {S_IFBLK | 0600, "brw-------"},  {S_IFSOCK | 0777, "srwxrwxrwx"},
    };
    for (const auto& c : cases) {
        // Ten mode characters plus the terminating NUL.
        char out[11];
        modeText(c.mode, out);
        EXPECT_STREQ(out, c.text) << std::oct << c.mode;
    }
}

TEST_F(WebInfo, PathCodingRoundTrips)
{
    const char* const paths[] = {"/var/tree", "/a\"b'<c> d", "/x%y+z", "/ü/\t"};
    for (const char* p : paths) {
        const std::string enc = pathPercentEncode(p);
        // The encoded form must contain none of the quote, apostrophe, angle bracket, space, plus
        // or tab characters. It is then decoded back to the exact original.
        EXPECT_EQ(enc.find_first_of("\"'<> +\t"), std::string::npos) << enc;
        EXPECT_EQ(pathPercentDecode(enc.c_str()), p);
    }
    EXPECT_EQ(pathPercentDecode("/var/log"), "/var/log");
    // Malformed escapes are kept as written: "%zz", the cut-off "%4", and also "%00", so decoding
    // never yields a NUL.
    EXPECT_EQ(pathPercentDecode("/a%00b%zz%4"), "/a%00b%zz%4");
}

// The task's row: its name, then a stack size above 0 in KB.
bool stackShown(const std::string& page, const std::string& task)
{
    // Matches the task's name cell directly followed by the next cell. That cell must start with 1
    // to 9, so a size of 0 or an empty cell fails. At the very end of the page, page[n] is the
    // terminating NUL and the check fails.
    const std::string cell = "<td>" + task + "</td><td>";
    const size_t at = page.find(cell);
    if (at == std::string::npos)
        return false;
    const size_t n = at + cell.size();
    // Besides the stack digit, the page must also carry a link whose text ends in ":task ".
    return page[n] >= '1' && page[n] <= '9' && page.find(":" + task + " </a>") != std::string::npos;
}

TEST_F(WebInfo, ThreadsListTheTasks)
{
    const std::string page = body(get("/info/threads"));
    EXPECT_NE(page.find("<H2> Thread Information Table </H2>"), std::string::npos);
    // The streamer itself is a task; the connection too.
    EXPECT_TRUE(stackShown(page, "ThreadsInfo"))
        << page;
    EXPECT_TRUE(stackShown(page, "HTTP_1"))
        << page;
    EXPECT_NE(page.find("</tbody></table>\n"), std::string::npos);
}

TEST_F(WebInfo, ParameterCountForTheListing)
{
    // Calls the page handler directly on a built request, with no connection. It returns 1 and
    // fills "params#".
    std::unique_ptr<HttpRequest> r = pages::request("/maintenance/showparams.html");
    EXPECT_EQ(showparams_page(r.get(), nullptr), 1);
    // The displayed count must equal paramTable's count for the PF_RDONLY | PF_NOSNMP flags. The
    // check that follows adds a floor of 50, so an empty table cannot pass.
    EXPECT_EQ(pages::var(*r, "params#"), std::to_string(paramTable().countVisible(PF_RDONLY | PF_NOSNMP)));
    EXPECT_GT(std::atoi(r->varText("params#")), 50);
}

// The text between the first `from` after `at` and the next `to`.
std::string between(const std::string& page, const std::string& from, const std::string& to, size_t at = 0)
{
    // Returns "" when either marker is missing, so callers' later checks fail instead of throwing.
    // For example, between("a[x]b", "[", "]") gives "x".
    const size_t a = page.find(from, at);
    if (a == std::string::npos)
        return "";
    const size_t b = page.find(to, a + from.size());
    return b == std::string::npos ? "" : page.substr(a + from.size(), b - a - from.size());
}

TEST_F(WebInfo, DeviceVersionsTasksStatisticsAndPartitions)
{
    // A template page first: the page statistics name it. No buffer has
    // grown beyond its starting size yet.
    HttpRequest::MAX_VBUFFER_SIZE = 0;
    // With the usage maximum zeroed, the first page fetched afterwards, /contact.html, sets the
    // Max PageSize row checked below.
    HttpRequest::MAX_VBUFFER_USED = 0;
    ASSERT_NE(get("/contact.html").find("200 OK"), std::string::npos);
    // -1 is no page index, so the Min PageLeft row must report " illegal index?! ".
    HttpRequest::MINFREE_PAGE_PAGE = -1;
    (void)!std::system(("mkdir -p " + rootPath("/flash") + " && rm -rf " + rootPath("/var/moni")).c_str());
    const std::string reply = get("/info/dev");
    EXPECT_EQ(pages::header(reply, "Content-Type"), "text/html; charset=UTF-8");
    const std::string page = body(reply);

    // Every version row in order, a text and an eight-digit number each.
    size_t at = page.find("<H3> General version information </H3>");
    ASSERT_NE(at, std::string::npos) << page;
    // The loop continues from the previous match, so the rows must appear in exactly this order.
    for (const char* name : {"Sys", "Nqz Init", "Nqz Threads", "Linux", "Libnqz", "OpenSSL", "SNMP", "Wpa Supplicant"}) {
        const std::string head = std::string("<tr><th> ") + name + " <td> ";
        const size_t row = page.find(head, at);
        ASSERT_NE(row, std::string::npos) << name << "\n" << page;
        const std::string rest = between(page, head, " </tr>\n", at);
        // Each row ends in " <td> 0x" plus eight hex digits: 8 + 8 = 16 characters from the match
        // to the end. number > 0 means some version text precedes it.
        const size_t number = rest.rfind(" <td> 0x");
        ASSERT_NE(number, std::string::npos) << rest;
        EXPECT_GT(number, 0u) << name << ": no version text";
        EXPECT_EQ(rest.size() - number, 16u) << rest;
        at = row + head.size();
    }
    EXPECT_NE(page.find("<tr><th> OpenSSL <td> OpenSSL 3."), std::string::npos) << page;
    // Version 2.10 packs as 0x02, 0x0a, then two zero bytes, giving 0x020a0000.
    EXPECT_NE(page.find("<td> wpa_supplicant v2.10 <td> 0x020a0000 </tr>"), std::string::npos) << page;
    const std::string created = between(page, "<tr><th> Creation <td> ", " <td> </tr>");
    EXPECT_EQ(created.size(), 24u) << created;  // 2026-12-15 02:39:00+0000

    // The streamer and the connection are alive at least.
    const std::string tasks = between(page, "<H5> Tasks: alive:", "</H5>");
    // atoi reads the alive count at the front of the text; the streamer and this connection make
    // at least 2.
    EXPECT_GE(std::atoi(tasks.c_str()), 2) << tasks;
    EXPECT_NE(tasks.find(" overRun:"), std::string::npos) << tasks;

    EXPECT_NE(page.find("<tr><th> Web pages <th> Size <th> Limit <th> Left <th> URL </tr>"), std::string::npos);
    // The search starts at the Max PageSize row, so "/contact.html" must come after it.
    EXPECT_NE(page.find("/contact.html </tr>", page.find("<tr><th> Max PageSize <td> ")), std::string::npos) << page;
    EXPECT_NE(page.find("<tr><th> Min PageLeft <td> "), std::string::npos);
    EXPECT_NE(between(page, "<tr><th> Min PageLeft <td> ", "</tr>").find(" illegal index?! "), std::string::npos)
        << page;
    // The variable buffer's left space is its size less its use.
    int used = -1, size = -1, left = -1;
    // The Max VBuffer row holds used, size and left. All three must parse, or the ASSERT stops the
    // test.
    ASSERT_EQ(std::sscanf(between(page, "<tr><th> Max VBuffer <td> ", "</tr>").c_str(), "%d <td> %d <td> %d", &used,
                          &size, &left),
              3)
        << page;
    EXPECT_GT(used, 0);
    EXPECT_GE(size, 4080);
    // For example, a size of 4080 with 1000 used must show 3080 left.
    EXPECT_EQ(left, size - used);

    // Partitions from the identity file; the file systems under the root.
    EXPECT_NE(page.find("<tr><th> Name <th> Size Kb <th> Mount point <th> Total Kb <th> Used Kb <th> Free Kb </tr>"),
              std::string::npos);
    unsigned long long total = 0, usedKb = 0, freeKb = 0;
    // The u-boot row (2048 KB, mounted on /flash) is followed by the total, used and free KB of
    // the file system there. Free can never exceed the total.
    EXPECT_EQ(std::sscanf(between(page, "<tr><td> u-boot <td> 2048 <td> /flash <td> ", "</tr>").c_str(),
                          "%llu <td> %llu <td> %llu", &total, &usedKb, &freeKb),
              3)
        << page;
    EXPECT_GT(total, 0u);
    EXPECT_LE(freeKb, total);
    EXPECT_NE(page.find("<tr><td> bootstat <td> 64 <td> /etc <td> "), std::string::npos) << page;
    // A partition with no mount point shows an empty mount cell and zeros. A nameless entry shows
    // empty name and mount cells.
    EXPECT_NE(page.find("<tr><td> firmware <td> 30720 <td>  <td> 0 <td> 0 <td> 0 </tr>"), std::string::npos) << page;
    EXPECT_NE(page.find("<tr><td>  <td> 0 <td>  <td> 0 <td> 0 <td> 0 </tr>"), std::string::npos) << page;
    EXPECT_NE(page.find("<tr><td> RomFS <td> 0 <td> /romfs <td> "), std::string::npos) << page;
    // /var/moni was removed above, so the Monitor row shows the error text in one cell spanning
    // three columns.
    EXPECT_NE(page.find("<tr><td> Monitor <td> 0 <td> /var/moni <td colspan=\"3\"> /var/moni: No such file or "
                        "directory </tr>"),
              std::string::npos)
        << page;
}

// The Wi-Fi information page through its row: the stations the WiFi task
// has seen, their texts escaped.
TEST_F(WebInfo, WifiInformationPage)
{
    // The page is only on models with Wi-Fi.
    const std::string features = paramText(pk::sw_features);
    // Passes if the set succeeds or the Wi-Fi bit is already present.
    ASSERT_TRUE(paramSet(pk::sw_features, std::to_string(paramInt(pk::sw_features) | FEAT_WLAN).c_str()) ||
                (paramInt(pk::sw_features) & FEAT_WLAN));
    // The destructor restores the saved feature text even when an ASSERT ends the test early.
    struct Restore {
        std::string text;
        ~Restore() { paramSet(pk::sw_features, text.c_str()); }
    } restore{features};
    // The simulated supplicant answers the status query.
    (void)!std::system(("mkdir -p " + rootPath("/sim/wifi")).c_str());
    // The site file's lines carry a STATUS-VERBOSE prefix. The page shows them without it and
    // escaped, as checked below.
    writeFile(rootPath("/sim/wifi/site"), "STATUS-VERBOSE ssid=<i>office</i>\nSTATUS-VERBOSE wpa_state=COMPLETED\n");
    SimSupplicant supplicant("wlan0");
    ASSERT_TRUE(supplicant.start());
    // The station is pushed onto the head of the shared list under the list lock. The count is
    // bumped so the page reports cnt:1.
    WifiStat* station = new WifiStat;
    const std::string reply = "id=7\nbssid=02:00:00:00:00:07\nfreq=2412\nlevel=-50\nnoise=-90\nflags=[ESS]\n"
                              "ssid=<b>lab\"net</b>";
    station->parseReply(reply.data(), reply.size());
    stationListLock("test");
    station->next = stationList;
    stationList = station;
    ++WifiStat::cnt;
    stationListUnlock("test");
    // Marks the scan as happening now, which the page shows as "before 0s".
    WifiStat::lastScan.store(getTicks());

    const std::string answer = get("/info/wlan");
    EXPECT_EQ(pages::header(answer, "Content-Type"), "text/html; charset=UTF-8");
    const std::string page = body(answer);
    // rfind at position 0 checks that the page starts with the table tag.
    EXPECT_EQ(page.rfind("<TABLE BORDER=\"0\" WIDTH=\"100%\" CELLPADDING=\"2\">\n", 0), 0u) << answer;
    EXPECT_NE(page.find("----- Site Survey scan done before 0s, cnt:1 -----"), std::string::npos) << page;
    EXPECT_NE(page.find("BSSID/SSID:  02:00:00:00:00:07/&lt;b&gt;lab&quot;net&lt;/b&gt;\n"), std::string::npos)
        << page;
    EXPECT_NE(page.find("<pre>ssid=&lt;i&gt;office&lt;/i&gt;\nwpa_state=COMPLETED\n</pre>"), std::string::npos) << page;
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_EQ(page.find("<i>"), std::string::npos);
    EXPECT_NE(page.find("</tbody></TABLE>\n"), std::string::npos);

    // Unlinking assumes the station is still the list head, i.e. nothing else was pushed while the
    // page ran.
    stationListLock("test");
    stationList = station->next;
    --WifiStat::cnt;
    stationListUnlock("test");
    delete station;
    supplicant.stop();
}

// The query path stays under the appliance's root (here a temporary
// directory, as on the simulated board): ".." in any spelling, a link
// leading out, or a kernel file that is the host's root.
class WebInfoPathUnderRoot : public WebInfo {};

TEST_F(WebInfoPathUnderRoot, QueryPathResolvedLikeAUrlPath)
{
    // An empty query gives "/". A ".." above the root stops at "/". A relative path counts from
    // the root. Doubled slashes and "." segments drop out. "..foo" and "..." are ordinary names.
    const struct {
        const char* asked;
        const char* path;
    } cases[] = {
        {"", "/"},
        {"/", "/"},
        {"/../../..", "/"},
        {"../../etc/passwd", "/etc/passwd"},
        {"/var/../../../etc", "/etc"},
        {"//var/./tree//open.txt", "/var/tree/open.txt"},
        {"/var/tree/../tree/..", "/var"},
        {"/var/..foo/...", "/var/..foo/..."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(infoQueryPath(c.asked), c.path) << c.asked;
}

TEST_F(WebInfoPathUnderRoot, DirectoryAndFileViewsNeverLeaveTheRoot)
{
    (void)!symlink("/etc", rootPath("/var/tree/out").c_str());
    (void)!symlink("../../..", rootPath("/var/tree/up").c_str());
    const std::string rootListing = body(get("/info/dir?/"));
    ASSERT_NE(rootListing.find("<h3 class=\"info\">/</h3>"), std::string::npos) << rootListing;
    // Every spelling of climbing above the root, including %2f and %2e escapes, must give a
    // listing identical to the root's own.
    for (const char* q :
         {"/../../..", "..%2f..%2f..", "/var/../../..", "%2e%2e/%2e%2e", "/var/tree/up/../../.."}) {
        const std::string page = body(get(std::string("/info/dir?") + q));
        EXPECT_EQ(page, rootListing) << q;
    }
    // Links and kernel root entries that lead out of the root give "Permission denied" and never
    // show host contents.
    for (const char* q : {"/var/tree/out", "/var/tree/up", "/proc/self/root", "/proc/self/root/etc",
                          "/proc/1/root"}) {
        const std::string page = body(get(std::string("/info/dir?") + q));
        EXPECT_NE(page.find("Permission denied"), std::string::npos) << q << page;
        EXPECT_EQ(page.find("passwd"), std::string::npos) << q;
    }
    const std::string passwd = pages::readFile("/etc/passwd");
    ASSERT_FALSE(passwd.empty());
    // The same escapes applied to the host's passwd file give exactly "Access denied" in the file
    // view.
    for (const char* q : {"/../../../etc/passwd", "..%2f..%2f..%2fetc%2fpasswd",
                          "/var/..%2f..%2f..%2fetc/passwd", "/var/tree/out/passwd",
                          "/proc/self/root/etc/passwd", "/proc/self/cwd/../../etc/passwd"}) {
        const std::string text = body(get(std::string("/info/file?") + q));
        EXPECT_EQ(text, "Access denied") << q;
    }
    // Inside the root, links and ".." still lead where they point; the
    // kernel's own files stay readable.
    EXPECT_EQ(body(get("/info/file?/var/tree/../tree/link")), "open text\n");
    EXPECT_NE(body(get("/info/file?/proc/self/status")).find("Name:"), std::string::npos);
}

class WebLogs : public WebInfo {
protected:
    void SetUp() override
    {
        // Each test starts with an empty /var/moni holding only the monitor and sys directories.
        WebInfo::SetUp();
        (void)!std::system(("rm -rf " + rootPath("/var/moni") + " && mkdir -p " + rootPath("/var/moni/monitor") +
                            " " + rootPath("/var/moni/sys"))
                               .c_str());
    }
    void file(const std::string& path, const std::string& text, time_t mtime)
    {
        writeFile(rootPath(path), text);
        // tv[0] is the access time and tv[1] the modification time. Both are set to mtime, so
        // newest-first order follows these stamps rather than write order.
        struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
        utimes(rootPath(path).c_str(), tv);
    }
};

TEST_F(WebLogs, HtmlViewEscapesMarkup)
{
    // A log line containing markup, viewed through the HTML page.
    file("/var/moni/monitor/DS20_00.log", "line <b>bold</b>\n", 1700000000);
    const std::string reply = get("/txt/monilog");
    EXPECT_EQ(header(reply, "Content-Type"), "text/html; charset=UTF-8");
    const std::string page = body(reply);
    EXPECT_NE(page.find("line &lt;b&gt;bold&lt;/b&gt;"), std::string::npos) << page;
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_NE(page.find("<h4>  Monitoring DS20 "), std::string::npos) << page;
}

TEST_F(WebLogs, SystemRecordsOnlyCsvNewestFirst)
{
    // _1 is newer than _0, so it must be listed first. _2 is newest but empty, and notes.txt is
    // not a .csv; neither appears.
    file("/var/moni/sys/SysDS20_0.csv", "older\n", 1700000000);
    file("/var/moni/sys/SysDS20_1.csv", "newer\n", 1700000500);
    file("/var/moni/sys/SysDS20_2.csv", "", 1700000900);
    file("/var/moni/sys/notes.txt", "not a record\n", 1700000900);
    const std::string reply = get("/txt/sysmon.txt");
    EXPECT_EQ(header(reply, "Content-Type"), "text/plain; charset=UTF-8");
    const std::string text = body(reply);
    const size_t newer = text.find("=== <SysDS20_1.csv>"), older = text.find("=== <SysDS20_0.csv>");
    ASSERT_NE(newer, std::string::npos) << text;
    ASSERT_NE(older, std::string::npos) << text;
    EXPECT_LT(newer, older);
    EXPECT_EQ(text.find("SysDS20_2"), std::string::npos);
    EXPECT_EQ(text.find("not a record"), std::string::npos);
}

TEST_F(WebLogs, CleanupLeavesOneNewEmptyFile)
{
    // The monitoring log must initialize before cleanup is posted.
    ASSERT_TRUE(monilog.init());
    // Cleanup runs once with monitoring on and once with it off. The two states give different
    // messages.
    for (const char* on : {"on", "off"}) {
        ASSERT_TRUE(paramSet(pk::monitoring, on) || paramText(pk::monitoring) == on);
        file("/var/moni/monitor/DS20_03.log", "old\n", 1700000000);
        file("/var/moni/monitor/DS20_04.log", "old\n", 1700000000);
        const std::string reply = pages::Conns().post("/txt/monilog", "action=cleanup");
        EXPECT_NE(body(reply).find(std::string(on) == "on" ? "All logs are deleted, monitoring is still active."
                                                           : "wait 4: All logs are deleted.<"),
                  std::string::npos)
            << body(reply);
        // Gathers every entry except those starting with '.'. After cleanup exactly one file must
        // remain, and it must be empty.
        std::vector<std::string> left;
        if (DIR* d = opendir(rootPath("/var/moni/monitor").c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    left.push_back(e->d_name);
            closedir(d);
        }
        ASSERT_EQ(left.size(), 1u) << on;
        EXPECT_EQ(pages::readFile(rootPath("/var/moni/monitor/" + left[0])), "") << on;
    }
    // Leaves monitoring off for the tests that follow.
    ASSERT_TRUE(paramSet(pk::monitoring, "off") || paramText(pk::monitoring) == "off");
}

class WebDownload : public WebInfo {};

TEST_F(WebDownload, ParameterListings)
{
    // save() must report 0 before the listings are fetched.
    ASSERT_EQ(paramTable().save(), 0);
    const std::string txt = get("/txt/parameters.txt");
    EXPECT_EQ(header(txt, "Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(header(txt, "Content-disposition"), "");
    const std::string list = body(txt);
    // Aligned to the longest key; read-only status and secrets' values not shown.
    const size_t at = list.find(" dns_primary ");
    ASSERT_NE(at, std::string::npos) << list;
    // The column of " = " in dns_primary's line, measured from the start of that line (the start
    // of the text if it is the first line).
    const size_t eq = list.find(" = ", at);
    const size_t lineStart = list.rfind("\r\n", at);
    EXPECT_EQ(list.find(" crashes "), std::string::npos);
    EXPECT_EQ(list.find("adminpass1"), std::string::npos);
    // Each CRLF-terminated line must put " = " at that same column. For example, if the line
    // starts at 100 and " = " is at 130, every line needs it 30 past its start. A last line
    // without CRLF fails the ASSERT.
    for (size_t p = 0; p < list.size();) {
        const size_t e = list.find("\r\n", p);
        ASSERT_NE(e, std::string::npos);
        EXPECT_EQ(list.find(" = ", p), p + (eq - (lineStart == std::string::npos ? 0 : lineStart + 2)))
            << list.substr(p, e - p);
        p = e + 2;
    }

    const std::string bin = get("/bin/parameters");
    EXPECT_EQ(header(bin, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(header(bin, "Content-disposition"), "attachment; filename=DS20_parameters.txt; charset=UTF-8");
    // The download carries exactly the text listing, only with attachment headers.
    EXPECT_EQ(body(bin), list);

    const std::string hidden = body(get("/txt/hidden.txt"));
    // The hidden listing marks entries " (temporarily)" and leaves out ordinary keys such as
    // dns_primary.
    EXPECT_NE(hidden.find(" (temporarily)\r\n"), std::string::npos) << hidden;
    EXPECT_EQ(hidden.find(" dns_primary "), std::string::npos);
}

TEST_F(WebDownload, FilesAndTheUnknownName)
{
    // The stored certificate request is served as an attachment renamed DS20_certreq.csr.
    mkdir(rootPath("/etc/certs").c_str(), 0755);
    writeFile(rootPath("/etc/certs/cert_req.pem"), "-----BEGIN CERTIFICATE REQUEST-----\nabc\n");
    chmod(rootPath("/etc/certs/cert_req.pem").c_str(), 0644);
    const std::string req = get("/bin/cert_req.pem");
    EXPECT_EQ(header(req, "Content-disposition"), "attachment; filename=DS20_certreq.csr; charset=UTF-8");
    EXPECT_EQ(body(req), "-----BEGIN CERTIFICATE REQUEST-----\nabc\n");

    // A row of another page has no download.
    auto w = pages::wired("/info/dir");
    // The request is pointed at the /info/dir page, which has no download, so the handler returns
    // a value above 255 and sets "Invalid request.".
    w->req->pageIndex = custom->findPage("/info/dir", &w->req->pageNumber);
    EXPECT_GT(download_page(w->req.get(), nullptr), 255);
    EXPECT_EQ(pages::var(*w->req, "DisplayMsg"), "Invalid request.");
}

TEST_F(WebDownload, WorkloadPictureRedrawnAtMostEveryHundredTicks)
{
    const std::string pic = rootPath("/tmp/workload.bmp");
    unlink(pic.c_str());
    // The first fetch draws the picture file and returns a bitmap starting with "BM".
    const std::string first = get("/bin/workload.bmp");
    EXPECT_EQ(body(first).compare(0, 2, "BM"), 0);
    struct stat a;
    ASSERT_EQ(stat(pic.c_str(), &a), 0);
    // With the file deleted, a second fetch within 100 ticks must not draw it again. After 101
    // simulated ticks, the next fetch must.
    unlink(pic.c_str());
    get("/bin/workload.bmp");
    EXPECT_NE(access(pic.c_str(), F_OK), 0) << "drawn again within 100 ticks";
    SimGpioBoard::get().advanceTicks(101);
    get("/bin/workload.bmp");
    EXPECT_EQ(access(pic.c_str(), F_OK), 0);
}

TEST_F(WebDownload, AttachmentNamesStayOneHeaderValue)
{
    const struct {
        const char* name;
        const char* value;
    } cases[] = {
        {"DS20_parameters.txt", "DS20_parameters.txt"},
        {"My Box_parameters.txt", "\"My Box_parameters.txt\""},
        {"a;b\"c\r\nX: y", "\"a;b_c__X: y\""},
        {"", "\"\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(attachmentValue(c.name), c.value) << c.name;
}

}  // namespace

namespace {

class WebInfoWorkload : public WebInfo {
protected:
    void TearDown() override { product_params.hw_project = saved_; }
    // The member initializer runs at construction, before any test changes hw_project. TearDown
    // then puts the saved value back.
    uint32_t saved_ = product_params.hw_project;
};

TEST_F(WebInfoWorkload, VariablesByProduct)
{
    // For each product: the variables that must be set, the ones that must stay unset, and the
    // temperature scale limits.
    const struct {
        uint32_t product;
        std::vector<const char*> present;
        std::vector<const char*> absent;
        const char* tmpMax;
        const char* tmpMin;
    } cases[] = {
        {294, {"Tcpu", "Tbox", "NoMax", "Pg1", "Pg2"}, {"Tbx2", "Pg3", "Fan", "Tphy"}, "150", "22"},
        {295, {"Tcpu", "Tbox", "Tbx2", "Tbx3", "Pg3", "Pg4", "Fan", "FOn"}, {"NoMax", "Tphy", "FOnLH"}, "150", "22"},
        {307, {"Tcpu", "Tphy", "FOnLH"}, {"Tbox", "Fan", "Pg3"}, "150", "22"},
        {317, {"Tbox", "Tbx2"}, {"Tcpu", "Tbx3", "Fan", "Tphy"}, "96", "-32"},
    };
    for (const auto& c : cases) {
        product_params.hw_project = c.product;
        std::unique_ptr<HttpRequest> r = pages::request("/info/workload.html");
        EXPECT_EQ(workload_page(r.get(), nullptr), 1);
        // These variables are set for every product.
        for (const char* name : {"IWidth", "IHeight", "Idle0", "Mavail", "Mfree", "UsbInMax", "UsbOutMax", "CPUFRQ"})
            EXPECT_NE(pages::var(*r, name), "(unset)") << c.product << " " << name;
        for (const char* name : c.present)
            EXPECT_NE(pages::var(*r, name), "(unset)") << c.product << " " << name;
        for (const char* name : c.absent)
            EXPECT_EQ(pages::var(*r, name), "(unset)") << c.product << " " << name;
        EXPECT_EQ(pages::var(*r, "IWidth"), "768");
        EXPECT_EQ(pages::var(*r, "TmpMAX"), c.tmpMax) << c.product;
        EXPECT_EQ(pages::var(*r, "TmpMIN"), c.tmpMin) << c.product;
    }
}

TEST_F(WebInfoWorkload, StateLineHasSixteenFields)
{
    const std::string reply = get("/info/wloadstate.html");
    EXPECT_EQ(pages::statusLine(reply), "HTTP/1.1 200 OK");
    std::string text = body(reply);
    // Trailing CR and LF are dropped so the text after the last '|' can be compared exactly.
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    int fields = 0;
    size_t at = 0;
    // Each field before a '|' must be non-empty and contain only digits or '-'. Fifteen such
    // fields plus the trailing fan text make sixteen.
    for (size_t bar; (bar = text.find('|', at)) != std::string::npos; at = bar + 1) {
        const std::string f = text.substr(at, bar - at);
        EXPECT_EQ(f.find_first_not_of("-0123456789"), std::string::npos) << f;
        EXPECT_FALSE(f.empty());
        ++fields;
    }
    EXPECT_EQ(fields, 15) << text;
    EXPECT_TRUE(text.substr(at) == "fan is running" || text.substr(at) == "fan is stopped") << text;
}

}  // namespace

namespace {

// Reuses the log fixture so the monitor directory exists for the log half of the test.
class WebInfoHostile : public WebLogs {};

TEST_F(WebInfoHostile, NamesAndLogTextsShowEscaped)
{
    const std::string dir = rootPath("/var/hostile");
    (void)!std::system(("rm -rf " + dir + " && mkdir -p " + dir).c_str());
    std::vector<std::string> names;
    std::string log;
    for (const std::string& s : hostileStrings()) {
        log += s + "\n";
        // Strings with '/' or over 200 characters cannot be file names here. They still go into
        // the log text.
        if (s.find('/') != std::string::npos || s.size() > 200)
            continue;
        writeFile(dir + "/" + s, "content of " + s);
        chmod((dir + "/" + s).c_str(), 0644);
        names.push_back(s);
    }
    ASSERT_GE(names.size(), 3u);
    const std::string page = body(get("/info/dir?/var/hostile"));
    for (const std::string& s : names) {
        // The link text is the attribute-escaped name.
        EXPECT_NE(page.find(">" + htmlAttrEscaped(s) + "</a>"), std::string::npos) << s;
        // (A lone quote is part of the fixed markup.)
        if (s.size() > 1 && s.find_first_of("<>\"'") != std::string::npos) {
            EXPECT_EQ(page.find(s), std::string::npos) << s;
        }
        // The link opens the file.
        const std::string link = "filler('/info/file?" + pathPercentEncode(("/var/hostile/" + s).c_str()) + "','en')";
        EXPECT_NE(page.find(link), std::string::npos) << s;
        EXPECT_EQ(body(get("/info/file?" + pathPercentEncode(("/var/hostile/" + s).c_str()))), "content of " + s);
    }
    file("/var/moni/monitor/DS20_01.log", log, 1700000000);
    const std::string view = body(get("/txt/monilog"));
    const size_t start = view.find("<pre><code>");
    ASSERT_NE(start, std::string::npos);
    // 11 is the length of "<pre><code>". The text up to "</code></pre>" must hold no angle bracket
    // at all.
    const std::string text = view.substr(start + 11, view.find("</code></pre>") - start - 11);
    EXPECT_EQ(text.find_first_of("<>"), std::string::npos) << text;
}

}  // namespace
