// The diagnostic pages: directory listing, file contents, network counters,
// threads, and the parameter count.
#include "info_pages.h"
#include "strutil.h"
#include "catalogue.h"
#include "encode.h"
#include "htmlstrm.h"
#include "http_request.h"
#include "paramdefs.h"
#include "paths.h"
#include "ptable.h"
#include "task.h"
#include "ticks.h"
#include "wifi_status.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// The query of the request, percent-decoded; "" when none.
std::string queryPath(HttpRequest* req)
{
    // The routing cuts the URI at '?' and points formStart at the query.
    if (req->method != HttpRequest::POST && req->formStart && req->formStart > req->uri &&
        req->formStart <= req->uri + kUriMax) {
        // The query runs from formStart to its NUL or to the end of the kUriMax-byte URI buffer,
        // whichever comes first, so strnlen never reads past the buffer. It is then
        // percent-decoded, so "%2Fetc" becomes "/etc".
        const std::string query(req->formStart, strnlen(req->formStart, size_t(req->uri + kUriMax - req->formStart)));
        return pathPercentDecode(query.c_str());
    }
    // For a POST, or when formStart does not point into the URI, everything after the URI's first
    // '?' is decoded instead; with no '?' the result is "".
    const char* q = std::strchr(req->uri, '?');
    return q ? pathPercentDecode(q + 1) : std::string();
}

// Frees and clears any attachment name left on the request and sets the MIME type. It then gives
// the path and the body callback to a new path streamer and returns what its launch returns, which
// each info handler passes on unchanged.
int startPathStreamer(HttpRequest* req, const char* name, const char* mime, const std::string& path,
                      void (*callback)(HtmlStreamer*))
{
    std::free(req->attachmentName);
    req->attachmentName = nullptr;
    req->mimeOverride = mime;
    HtmlPathStreamer* s = new HtmlPathStreamer(name, path.c_str());
    s->callback = callback;
    return s->launch();
}

// An appliance path as the user sees it: the root prefix taken off.
std::string shownPath(const std::string& real)
{
    // The root is taken off only at a component boundary. With root "/sim": "/sim/etc" gives
    // "/etc", "/sim" gives "/", and "/simx/a" is shown as it is. An empty root leaves every path
    // unchanged.
    const std::string& root = applianceRoot();
    if (root.empty() || real.compare(0, root.size(), root) != 0)
        return real;
    if (real.size() == root.size())
        return "/";
    if (real[root.size()] != '/')
        return real;
    return real.substr(root.size());
}

// True when path equals dir or lies below it at a '/' boundary: "/proc/1" is under "/proc" but
// "/procx" is not. The dir "/" holds every path that starts with '/'.
bool under(const std::string& path, const std::string& dir)
{
    return path.compare(0, dir.size(), dir) == 0 &&
        (path.size() == dir.size() || path[dir.size()] == '/' || dir == "/");
}

}  // namespace

// Splits on '/'. The loop runs while at <= size, so the part after the last slash is seen even
// when it is empty. Example "a/./b/../../../c//d": a is kept, "." is dropped, b is kept, ".." pops
// b, ".." pops a, ".." at the top does nothing, c is kept, "" is dropped, d is kept, giving
// "/c/d".
std::string infoQueryPath(const std::string& asked)
{
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= asked.size()) {
        size_t slash = asked.find('/', at);
        if (slash == std::string::npos)
            slash = asked.size();
        const std::string part = asked.substr(at, slash - at);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        // After the final part slash equals size, so at becomes size + 1 and the loop ends.
        at = slash + 1;
    }
    std::string out;
    for (const std::string& part : parts)
        out += "/" + part;
    return out.empty() ? "/" : out;
}

// Normalises the query, maps it to the file system with kernelOrRootPath, and resolves links with
// realpath. On a realpath failure errno is left as realpath set it. Only then is the resolved path
// checked against the root.
bool infoFsPath(const std::string& asked, std::string* real)
{
    const std::string path = infoQueryPath(asked);
    const std::string fs = kernelOrRootPath(path);
    char buf[PATH_MAX];
    if (!realpath(fs.c_str(), buf))
        return false;
    const std::string& root = applianceRoot();
    bool inside = root.empty();
    if (!inside) {
        char rootBuf[PATH_MAX];
        // The root is resolved as well, so a root reached through a symbolic link still matches.
        // When it cannot be resolved, its configured text is compared instead.
        const std::string realRoot = realpath(root.c_str(), rootBuf) ? rootBuf : root;
        // The kernel's own files (a path the root does not hold) stay
        // under /proc and /sys: /proc/self/root or /proc/1/cwd lead out.
        const bool kernel = fs == path;
        // fs == path means kernelOrRootPath left the path as it was; only such a path may end
        // under /proc or /sys outside the root. With root "/sim", "/proc/self/root" resolves to
        // "/", which is under neither "/sim" nor /proc, so it is refused.
        inside = under(buf, realRoot) || (kernel && (under(buf, "/proc") || under(buf, "/sys")));
    }
    if (!inside) {
        // An outside path fails with errno set to EACCES, so dir_info_page's strerror line reads
        // as a permission error.
        errno = EACCES;
        return false;
    }
    *real = buf;
    return true;
}

// Bytes are read unsigned, so a high byte becomes two hex digits: a space gives "%20", byte 0xC3
// gives "%C3". *p is never NUL inside the loop, so strchr cannot match the set's terminator.
std::string pathPercentEncode(const char* path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; ++p) {
        if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
            std::strchr("/._-~", *p)) {
            out += char(*p);
        } else {
            out += '%';
            out += hex[*p >> 4];
            out += hex[*p & 15];
        }
    }
    return out;
}

// Each valid %XX consumes three characters. The && stops at p[1] before p[2] is read, so a
// trailing "%" or "%4" is copied literally. Example "a%2Fb%zz" gives "a/b%zz", and "%00" stays
// "%00".
std::string pathPercentDecode(const char* text)
{
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (*p == '%' && hexDigit(p[1]) >= 0 && hexDigit(p[2]) >= 0) {
            const char c = char(hexDigit(p[1]) * 16 + hexDigit(p[2]));
            // A NUL would cut the path: kept as written.
            if (c != 0) {
                out += c;
                p += 2;
                continue;
            }
        }
        out += *p;
    }
    return out;
}

// With a set-id or sticky bit set, its execute position shows the lowercase letter when the
// matching execute bit is set and the uppercase letter when it is not: 04755 gives "-rwsr-xr-x",
// 04644 gives "-rwSr--r--", and a 01777 directory gives "drwxrwxrwt". Types not in the switch,
// such as regular files, show '-'.
void modeText(unsigned mode, char* out)
{
    char type = '-';
    switch (mode & S_IFMT) {
    case S_IFLNK: type = 'l'; break;
    case S_IFDIR: type = 'd'; break;
    case S_IFCHR: type = 'c'; break;
    case S_IFBLK: type = 'b'; break;
    case S_IFIFO: type = 'p'; break;
    case S_IFSOCK: type = 's'; break;
    default: break;
    }
    auto exec = [mode](unsigned x, unsigned special, char on, char off) {
        if (mode & special)
            return (mode & x) ? on : off;
        return (mode & x) ? 'x' : '-';
    };
    out[0] = type;
    out[1] = (mode & S_IRUSR) ? 'r' : '-';
    out[2] = (mode & S_IWUSR) ? 'w' : '-';
    out[3] = exec(S_IXUSR, S_ISUID, 's', 'S');
    out[4] = (mode & S_IRGRP) ? 'r' : '-';
    out[5] = (mode & S_IWGRP) ? 'w' : '-';
    out[6] = exec(S_IXGRP, S_ISGID, 's', 'S');
    out[7] = (mode & S_IROTH) ? 'r' : '-';
    out[8] = (mode & S_IWOTH) ? 'w' : '-';
    out[9] = exec(S_IXOTH, S_ISVTX, 't', 'T');
    out[10] = 0;
}

// The asked path passes through infoFsPath before scandir, so a refused or missing path only
// prints strerror(errno) under the asked name. alphasort orders the entries. From here on, the
// scandir list must be freed entry by entry on every return.
void dir_info_page(HtmlStreamer* st)
{
    HtmlPathStreamer* s = static_cast<HtmlPathStreamer*>(st);
    const std::string asked = s->path && *s->path ? s->path : "/";
    std::string dir;
    s->printf("<hr><h3 class=\"info\">File System Info</h3>\n");
    struct dirent** list = nullptr;
    const int n = infoFsPath(asked, &dir) ? scandir(dir.c_str(), &list, nullptr, alphasort) : -1;
    if (n < 0) {
        s->printf("<pre>scandir(\"%s\"): %s</pre>", htmlEscaped(asked.c_str()).c_str(),
                  std::strerror(errno));
        return;
    }
    char realBuf[PATH_MAX];
    // The directory is resolved again to build each entry's full path and the name shown. On
    // failure the list is freed before returning.
    if (!realpath(dir.c_str(), realBuf)) {
        s->printf("<pre>chdir(\"%s\"): %s</pre>", htmlEscaped(asked.c_str()).c_str(),
                  std::strerror(errno));
        for (int i = 0; i < n; ++i)
            std::free(list[i]);
        std::free(list);
        return;
    }
    const std::string real = realBuf;
    const std::string shown = shownPath(real);
    s->printf("<h3 class=\"info\">%s</h3>\n", htmlEscaped(shown.c_str()).c_str());
    if (shown != "/") {
        // Cuts the last component: "/etc/init.d" gives "/etc", while "/etc" gives "", which
        // becomes "/".
        std::string parent = shown.substr(0, shown.rfind('/'));
        if (parent.empty())
            parent = "/";
        s->printf("<tr><td colspan=\"4\"><div class=\"btn-group\"><a class=\"btn\" href=\"#\" "
                  "onclick='filler(\"/info/%s?%s\",\"en\")'><span class=\"ic up\"></span>parent directory</a></div>"
                  "</td></tr>\n",
                  "dir", pathPercentEncode(parent.c_str()).c_str());
    }
    s->printf("<table><font face=\"courier\"><tbody>\n");
    s->printf("<tr><td width=\"100\"></td><td width=\"40\"></td><td width=\"40\"></td><td width=\"80\"></td>"
              "<td width=\"200\"></td></tr>\n");
    // At the top base is "", so child links read "/name" rather than "//name".
    const std::string base = shown == "/" ? "" : shown;
    for (int i = 0; i < n; ++i) {
        const char* name = list[i]->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        const std::string full = real + "/" + name;
        struct stat st;
        // lstat describes a link itself rather than its target. An entry that cannot be stat'ed
        // gets one error line, and the listing goes on.
        if (lstat(full.c_str(), &st) != 0) {
            s->printf("<pre>stat(\"%s\"): %s</pre>",
                      htmlEscaped((base + "/" + name).c_str()).c_str(), std::strerror(errno));
            continue;
        }
        char mode[11];
        modeText(st.st_mode, mode);
        char when[64] = "";
        struct tm tmv;
        localtime_r(&st.st_mtime, &tmv);
        std::strftime(when, sizeof when, "%Y-%m-%d %T%z", &tmv);
        s->printf("<tr><td>%s</td><td>%d</td><td>%d</td><td>%d</td><td>%s</td>", mode, int(st.st_uid),
                  int(st.st_gid), int(st.st_size), when);
        const std::string nameHtml = htmlEscaped(name);
        const unsigned type = st.st_mode & S_IFMT;
        char target[PATH_MAX];
        struct stat tst;
        // Devices, FIFOs, sockets and any entry others may not read are shown in brown without a
        // link. streamRegularFile, called with othersMustRead, would refuse these anyway.
        if (type == S_IFCHR || type == S_IFBLK || type == S_IFIFO || type == S_IFSOCK ||
            !(st.st_mode & S_IROTH)) {
            s->printf("<td style=\"color:brown;\">%s</td>", nameHtml.c_str());
        } else if (type == S_IFLNK && realpath(full.c_str(), target) && stat(target, &tst) == 0) {
            const bool isDir = S_ISDIR(tst.st_mode);
            const std::string to = shownPath(target);
            s->printf("<td><a href=\"#\" onclick=\"filler('/info/%s?%s','en')\" "
                      "style=\"color:%s;\"> %s </a> -> "
                      "%s</td>",
                      isDir ? "dir" : "file", pathPercentEncode(to.c_str()).c_str(),
                      isDir ? "darkblue" : "darkgreen", nameHtml.c_str(),
                      htmlEscaped(to.c_str()).c_str());
        } else {
            const bool isDir = type == S_IFDIR;
            // base and name are percent-encoded separately and joined with '/' inside the link.
            s->printf("<td><a href=\"#\" onclick=\"filler('/info/%s?%s/%s','en')\" style=\"color:%s;\">%s</a></td>",
                      isDir ? "dir" : "file", pathPercentEncode(base.c_str()).c_str(),
                      pathPercentEncode(name).c_str(), isDir ? "darkblue" : "darkgreen", nameHtml.c_str());
        }
        s->printf("</tr>\n");
    }
    s->printf("\n</tbody></font></table>\n");
    for (int i = 0; i < n; ++i)
        std::free(list[i]);
    std::free(list);
}

// O_NONBLOCK lets open return at once on a FIFO with no writer, so the type check is reached. The
// checks run on the opened descriptor, so the file streamed is the one that was checked.
void streamRegularFile(HtmlStreamer* s, const std::string& path, bool othersMustRead)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat sb;
    // Only regular files: a device or a FIFO could stream for ever.
    if (fd < 0 || fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) ||
        (othersMustRead && !(sb.st_mode & S_IROTH))) {
        if (fd >= 0)
            close(fd);
        s->printf("%s", getmuText("Access denied"));
        return;
    }
    char buf[512];
    // Copies in 512-byte chunks until end of file, a read error, or the streamer's write returning
    // false.
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0 || !s->write(buf, int(n)))
            break;
    }
    close(fd);
}

void file_stream_page(HtmlStreamer* st)
{
    HtmlPathStreamer* s = static_cast<HtmlPathStreamer*>(st);
    std::string real;
    // A null path is treated as "", which infoQueryPath turns into "/". That is a directory, so it
    // ends as "Access denied" too.
    if (!infoFsPath(s->path ? s->path : "", &real)) {
        s->printf("%s", getmuText("Access denied"));
        return;
    }
    streamRegularFile(s, real, true);
}

// On each /proc/net/dev line, the text after "name:" holds sixteen counters: eight receive, then
// eight transmit. Row i pairs v[i] with v[i+8] under one counter name. Lines naming neither eth
// nor wlan, the headers among them, are skipped.
void net_info_page(HtmlStreamer* s)
{
    static const char* const kCounters[] = {"bytes", "packets", "errors", "drop",
                                            "fifo",  "frames",  "compressed", "multicast"};
    s->printf("<H3> Net interface statistics </H3>\n");
    s->printf("<br><table class=\"striped\"><tbody>\n");
    s->printf("<tr><th> Net interface <th> Counter <th> Receive <th> Transmit </tr>\n");
    FILE* f = std::fopen("/proc/net/dev", "re");
    if (f) {
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            if (!std::strstr(line, "eth") && !std::strstr(line, "wlan"))
                continue;
            char* colon = std::strchr(line, ':');
            if (!colon)
                continue;
            char* name = line;
            while (*name == ' ')
                ++name;
            // Names that are empty or longer than 31 characters are skipped.
            if (colon - name > 31 || colon == name)
                continue;
            *colon = 0;
            unsigned long v[16];
            // Any line that does not yield all sixteen numbers is skipped whole.
            if (std::sscanf(colon + 1, "%lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu", &v[0],
                            &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12],
                            &v[13], &v[14], &v[15]) != 16)
                continue;
            for (int i = 0; i < 8; ++i)
                s->printf("<tr><th> %s <td> %s <td> %lu <td> %lu </tr>\n", i == 0 ? name : "", kCounters[i], v[i],
                          v[i + 8]);
        }
        std::fclose(f);
    }
    s->printf("</tbody></table>\n");
}

void wlan_info_page(HtmlStreamer* s)
{
    wifi_info_page(s);
}

// Globs the process's task directories and reads each thread's stat file. Threads whose file
// vanishes or does not parse are left out.
void threads_info_page(HtmlStreamer* s)
{
    s->printf("<head><title> System Information Page </title></head>\n");
    s->printf("<H2> Thread Information Table </H2>\n");
    s->printf("<table border=\"1\" cellpadding=\"1\" width=\"80%%\">\n<tbody valign=\"top\" align=\"left\">\n");
    s->printf("<tr><th colspan=\"6\">Process Info</th>\n");
    s->printf("<tr><th >Name</th><th>Pid</th><th>PPid</th><th>State</th><th>User/Kernel ticks</th><th>Task "
              "(%d/%d)</th><th>Stack Kb</th><th>Alive D:HH/MM/SS</th>\n",
              Task::tasksAlive.load(), 64);
    char pattern[64];
    std::snprintf(pattern, sizeof pattern, "/proc/%d/task/[1-9]*", int(getpid()));
    glob_t g;
    if (glob(pattern, 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) {
            const std::string statPath = std::string(g.gl_pathv[i]) + "/stat";
            FILE* f = std::fopen(statPath.c_str(), "r");
            if (!f)
                continue;
            char text[1024] = "";
            const size_t len = std::fread(text, 1, sizeof text - 1, f);
            std::fclose(f);
            text[len] = 0;
            // The name may hold blanks: it runs to the last ')'.
            char* open = std::strchr(text, '(');
            char* close = std::strrchr(text, ')');
            if (!open || !close || close < open)
                continue;
            int tid = 0, ppid = 0;
            char state = '?';
            unsigned long utime = 0, stime = 0;
            // tid comes from the start of the text. After ')' come the state and the parent pid.
            // The scan then skips pgrp, session, tty and tpgid (%*d) and flags and four fault
            // counts (%*u) before reading the user and kernel times.
            if (std::sscanf(text, "%d", &tid) != 1 ||
                std::sscanf(close + 1, " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &state, &ppid, &utime,
                            &stime) != 4)
                continue;
            const std::string name(open + 1, size_t(close - open - 1));
            // A slot is read from up to two leading digits of the thread name: "12abc" gives 12
            // and "7x" gives 7. A name not starting with a digit gets no slot, so its task columns
            // stay blank.
            int slot = -1;
            if (name[0] >= '0' && name[0] <= '9') {
                slot = name[0] - '0';
                if (name.size() > 1 && name[1] >= '0' && name[1] <= '9')
                    slot = slot * 10 + (name[1] - '0');
            }
            std::string taskName;
            int stackKb = 0;
            int64_t age = 0;
            // The task table is locked only for an in-range slot; when lockTable fails, the
            // columns stay blank. The stack is rounded to the nearest KB: 1536 bytes gives
            // (1536+512)/1024 = 2.
            if (slot >= 0 && slot < Task::kSlots && Task::lockTable()) {
                if (Task* t = Task::tasks[slot]) {
                    taskName = t->name();
                    stackKb = (t->stackSize() + 512) / 1024;
                    age = getTicks() - t->startTicks();
                }
                Task::unlockTable();
            }
            const std::string nameHtml = htmlEscaped(name.c_str());
            s->printf("<tr><th><a class=\"orange\" href=\"javascript:void(0)\" "
                      "onclick='filler(\"/info/file?%sus\",\"{lang}\")'> %s </a></th><td><a class=\"orange\" "
                      "href=\"javascript:void(0)\" onclick='filler(\"/info/dir?%s\",\"{lang}\")'> %d </a></td><td>%d"
                      "</td><td>%c</td><td>%lu / %lu</td>\n",
                      statPath.c_str(), nameHtml.c_str(), g.gl_pathv[i], tid, ppid, state, utime, stime);
            // Age ticks are divided by 100 to get seconds. Example: 90061 s is shown as "
            // 1:01/01/01" (days, hours, minutes, seconds).
            const long secs = long(age / 100);
            s->printf("<td>%s</td><td>%d</td><td>% 3d:%02d/%02d/%02d</td>",
                      htmlEscaped(taskName.c_str()).c_str(), stackKb, int(secs / 86400),
                      int(secs / 3600 % 24), int(secs / 60 % 60), int(secs % 60));
        }
        globfree(&g);
    }
    s->printf("</tbody></table>\n");
}

// Only info_dir and info_file pass the decoded query as the streamer's path. The other info
// handlers pass "", and their callbacks ignore it.
int info_dir(HttpRequest* req, PageEntry*)
{
    return startPathStreamer(req, "DirStream", "text/html", queryPath(req), dir_info_page);
}

int info_file(HttpRequest* req, PageEntry*)
{
    return startPathStreamer(req, "FileStream", "text/plain", queryPath(req), file_stream_page);
}

int info_net(HttpRequest* req, PageEntry*)
{
    return startPathStreamer(req, "NetInfo", "text/html", "", net_info_page);
}

int info_dev(HttpRequest* req, PageEntry*)
{
    return startPathStreamer(req, "DevInfo", "text/html", "", dev_info_page);
}

int info_wlan(HttpRequest* req, PageEntry*)
{
    return startPathStreamer(req, "Wifi Info", "text/html", "", wlan_info_page);
}

int info_threads(HttpRequest* req, PageEntry*)
{
    return startPathStreamer(req, "ThreadsInfo", "text/html", "", threads_info_page);
}

int showparams_page(HttpRequest* req, PageEntry*)
{
    // Sets params# to the count returned by countVisible for those two flags, then returns 1, as
    // param_form_page does when the template is to be shown.
    req->setVarf("params#", "%d", paramTable().countVisible(PF_RDONLY | PF_NOSNMP));
    return 1;
}
