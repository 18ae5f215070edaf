// The product's page logic under a private appliance root: model 295 (or
// the binary's PAGES_MODEL), the
// real parameter table, the simulated GPIO board (its tick clock moves with
// SimGpioBoard::advanceTicks), a copy of tests/fixtures/web/romfs as
// "/romfs" and the German and French fixture catalogues. One root per
// process; each test starts with an empty session table and known settings.
#pragma once
#include "catalogue.h"
#include "custom.h"
#include "custom_logic.h"
#include "gpio.h"
#include "http_request.h"
#include "login_delay.h"
#include "moni.h"
#include "paramdefs.h"
#include "param_access.h"
#include "paths.h"
#include "process_state.h"
#include "service_ports.h"
#include "ticks.h"
#include "product.h"
#include "product_custom.h"
#include "sessions.h"
#include "sim_gpio.h"
#include "simboard.h"
#include "sock_harness.h"
#include "tcp.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#ifndef PAGES_MODEL
#define PAGES_MODEL "295"
#endif

namespace pages {

inline std::string& rootDir()
{
    static std::string dir;
    return dir;
}

inline std::string rootPath(const std::string& p)
{
    return rootDir() + p;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Once per process.
inline void setUpProcess()
{
    if (!rootDir().empty())
        return;
    char tmpl[] = "/tmp/webpages.XXXXXX";
    rootDir() = mkdtemp(tmpl);
    const std::string src = APPLIANCE_SOURCE_DIR;
    const std::string cmd = "mkdir -p " + rootDir() + "/proc " + rootDir() + "/etc " + rootDir() + "/var " +
                            rootDir() + "/tmp " + rootDir() + "/dev " + rootDir() + "/sim && cp " + src +
                            "/tests/fixtures/product/" PAGES_MODEL " " + rootDir() + "/proc/product_params && cp -a " + src +
                            "/tests/fixtures/web/romfs " + rootDir() + "/romfs";
    if (std::system(cmd.c_str()) != 0)
        std::abort();
    std::atexit([] { (void)!std::system(("rm -rf " + rootDir()).c_str()); });
    setenv("APPLIANCE_ROOT", rootDir().c_str(), 1);
    setenv("APPLIANCE_SIM", "1", 1);
    reloadApplianceRoot();
    reloadSimBoard();
    readProductParams();
    loadParameters();
    SimGpioBoard::get().reset();
    gpio.open();
    gpio.probe();
    bindCatalogue(FIXTURE_LOCALE_DIR);
    KickOff = 1;
    custom = new ProductCustom;
}

// Known settings and an empty session table.
inline void resetState()
{
    setUpProcess();
    Custom::npages = kMyPagesCount;
    sessReset(sessKeys);
    g_loginDelay.reset();
    const char* const settings[][2] = {
        {"sessKeys", "off"},          {"sessKeyTimer", "on"},     {"sessKeyTimeout", "10"},
        {"monitoring", "off"},        {"moniflags", "0"},        {"language", "en"},
        {"admin_name", "Admin"},    {"usbMg_name", "USB Manager"}, {"any_name", "User"},
        {"admin_pwd", "adminpass1"}, {"usbMg_pwd", "usbmgpass1"}, {"any_pwd", "userpass1"},
        {"protection_test", "on"},
    };
    for (const auto& kv : settings)
        EXPECT_TRUE(paramSet(kv[0], kv[1]) || paramText(kv[0]) == kv[1]) << kv[0];
    gpio.fanFailures = 0;
    setThreadLanguage(nullptr);
    setCatalogueLanguage("");
}

// A request without connection, as the routing sees it after the head.
inline std::unique_ptr<HttpRequest> request(const std::string& uri, const char* cookie = nullptr,
                                            int method = HttpRequest::GET)
{
    std::unique_ptr<HttpRequest> r(new HttpRequest(static_cast<TcpConnection*>(nullptr), false, nullptr));
    std::snprintf(r->uri, sizeof r->uri, "%s", uri.c_str());
    r->formEnd = r->uri + std::strlen(r->uri);
    r->method = method;
    r->cookie = const_cast<char*>(cookie);
    return r;
}

// A request whose connection is a socket pair: what it writes can be read
// at the test's end.
struct Wired {
    std::unique_ptr<HttpRequest> req;
    int peer = -1;
    ~Wired()
    {
        req.reset();
        if (peer >= 0)
            close(peer);
    }
    // What the request wrote so far.
    std::string written() const
    {
        std::string out;
        char buf[16384];
        for (;;) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0)
                break;
            ssize_t n = read(peer, buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, size_t(n));
        }
        return out;
    }
};

inline std::unique_ptr<Wired> wired(const std::string& uri, int method = HttpRequest::GET)
{
    std::unique_ptr<Wired> w(new Wired);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return w;
    TcpConnection* c = new TcpConnection;
    c->fd = sv[0];
    c->family = AF_UNIX;
    c->type = SOCK_STREAM;
    c->state = Connection::Connected;
    w->req.reset(new HttpRequest(c, false, nullptr));
    w->peer = sv[1];
    std::snprintf(w->req->uri, sizeof w->req->uri, "%s", uri.c_str());
    w->req->formEnd = w->req->uri + std::strlen(w->req->uri);
    w->req->method = method;
    w->req->simple = 0;
    return w;
}

// The variable of a request, "(unset)" when absent.
inline std::string var(const HttpRequest& r, const char* name)
{
    const char* v = r.varText(name);
    return v ? v : "(unset)";
}

// A login of the account's rights; its key.
inline std::string login(int rights, const char* name = "Admin")
{
    SessionSlot s;
    if (sessAlloc(sessKeys, rights == 5 ? 4 : rights, name, rights, &s) < 0)
        return "";
    return s.key;
}

// Everything in the monitoring log files.
inline std::string moniLog()
{
    std::string out;
    for (int i = 0; i < 11; ++i) {
        char name[256];
        MoniLog::fileName(i, name, sizeof name);
        out += readFile(name);
    }
    return out;
}

// Connections on socket pairs, served by the product's page logic.
class Conns {
public:
    ~Conns()
    {
        for (int fd : ends_)
            close(fd);
        th::endTasks();
    }
    // Sends request on a fresh connection; everything until the close.
    std::string exchange(const std::string& req, int ms = 3000)
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return "(no socket)";
        TcpConnection* c = new TcpConnection;
        c->fd = sv[0];
        c->family = AF_UNIX;
        c->type = SOCK_STREAM;
        c->state = Connection::Connected;
        HttpRequest* r = new HttpRequest(c, false, logic());
        if (r->start(0x10000) < 0) {
            delete r;
            close(sv[1]);
            return "(no task)";
        }
        ends_.push_back(sv[1]);
        size_t off = 0;
        while (off < req.size()) {
            ssize_t n = write(sv[1], req.data() + off, req.size() - off);
            if (n <= 0)
                break;
            off += size_t(n);
        }
        // Nothing more comes: a refused POST's drain ends at once.
        shutdown(sv[1], SHUT_WR);
        std::string out;
        char buf[16384];
        for (;;) {
            pollfd p{sv[1], POLLIN, 0};
            if (poll(&p, 1, ms) <= 0)
                break;
            ssize_t n = read(sv[1], buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, size_t(n));
        }
        return out;
    }
    std::string get(const std::string& uri, const std::string& extra = "")
    {
        return exchange("GET " + uri + " HTTP/1.1\r\nHost: 198.18.0.2\r\nConnection: close\r\n" + extra + "\r\n");
    }
    std::string post(const std::string& uri, const std::string& body, const std::string& extra = "")
    {
        return exchange("POST " + uri + " HTTP/1.1\r\nHost: 198.18.0.2\r\nConnection: close\r\n"
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body);
    }

    // One logic object for the process; it is never deleted, which would
    // end `custom`.
    static PageLogic* logic()
    {
        static PageLogic* l = new CustomLogic;
        return l;
    }

private:
    std::vector<int> ends_;
};

inline std::string statusLine(const std::string& reply)
{
    return reply.substr(0, reply.find("\r\n"));
}

inline std::string header(const std::string& reply, const std::string& name)
{
    const std::string key = "\r\n" + name + ": ";
    const size_t head = reply.find("\r\n\r\n");
    size_t p = reply.find(key);
    if (p == std::string::npos || p > head)
        return "";
    p += key.size();
    return reply.substr(p, reply.find("\r\n", p) - p);
}

inline std::string body(const std::string& reply)
{
    const size_t e = reply.find("\r\n\r\n");
    return e == std::string::npos ? "" : reply.substr(e + 4);
}

class PagesTest : public ::testing::Test {
protected:
    void SetUp() override { resetState(); }
};

}  // namespace pages
