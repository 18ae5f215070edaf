// One mail server connection: open with optional TLS, line commands, quit.
#include "mail.h"
#include "iface.h"
#include "mgmt_vlan.h"
#include "param_choices.h"
#include "param_access.h"
#include "task.h"
#include "tcp.h"
#include "ticks.h"
#include "tls.h"

#include <arpa/inet.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

int64_t MailLink::replyTicks = 3000;
int64_t MailLink::prefixTicks = 6000;
int64_t MailLink::connectTicks = 3000;
int64_t MailLink::drainTicks = 50;

namespace {

// The host part of EHLO: the domain when it is set and short enough, else
// the IPv4 address as an address literal (a bare address is no valid
// EHLO argument).
void ehloLine(char* out, size_t size)
{
    const std::string domain = paramText(pk::dns_domain);
    if (!domain.empty() && domain.size() <= 119) {
        std::snprintf(out, size, "EHLO %s\r\n", domain.c_str());
        return;
    }
    IpAddr a = paramAddr(pk::ip_addr);
    std::snprintf(out, size, "EHLO [%s]\r\n", a.family == AF_INET ? a.text() : "0.0.0.0");
}

}  // namespace

bool MailLink::send(const char* text, int length)
{
    if (!conn)
        return false;
    if (length <= 0)
        return true;
    return conn->write(text, length, int(replyTicks), false) == length;
}

bool MailLink::receive(ioBuffer& buf, int64_t ticks)
{
    if (!conn)
        return false;
    return conn->readInto(buf, ticks) >= 0;
}

int MailLink::readReply(ioBuffer& buf, int64_t ticks)
{
    // The whole reply within ticks: a server that trickles bytes cannot hold
    // the task longer than a silent one.
    const int64_t deadline = monotonicMs() + ticks * 10;
    SmtpReplyReader reader;
    for (;;) {
        const int64_t left = (deadline - monotonicMs()) / 10;
        if (left <= 0 || !receive(buf, left))
            return -1;
        int code = reader.feed(buf.data, buf.length);
        if (code >= 0)
            return code;
    }
}

int MailLink::command(const char* cmd, const char* expect, ioBuffer* out)
{
    if (cmd && !send(cmd, int(std::strlen(cmd))))
        return -3;
    ioBuffer own;
    ioBuffer& buf = out ? *out : own;
    int r;
    if (expect) {
        const int n = int(std::strlen(expect));
        if (!receive(buf, prefixTicks))
            r = -1;
        else
            r = buf.length >= n && std::memcmp(buf.data, expect, size_t(n)) == 0 ? 0 : -2;
    } else {
        r = readReply(buf, replyTicks);
    }
    own.release();
    return r;
}

MailLink::~MailLink()
{
    if (conn) {
        conn->close();
        delete conn;
        conn = nullptr;
    }
}

bool MailLink::quit()
{
    if (!conn)
        return false;
    if (isSmtp)
        command("QUIT\r\n", nullptr);
    else
        command("QUIT\r\n", "+OK");
    conn->close();
    delete conn;
    conn = nullptr;
    return true;
}

bool MailLink::open(int port, char* commandBuffer)
{
    openError = 0;
    const int vlan = mgmtVlanId();
    conn = new TcpConnection(Task::current(), &eth0, vlan);
    IpAddr to = server;
    to.port = htons(uint16_t(port));
    const bool implicitTls =
        isSmtp && paramChoice<SmtpSecurity>(pk::smtp_secure) == SmtpSecurity::ssl;
    const bool startTls = isSmtp ? paramChoice<SmtpSecurity>(pk::smtp_secure) == SmtpSecurity::tls
                                 : paramInt(pk::pop3_sec) == 2;
    const char* name = host[0] ? host : nullptr;
    bool ok = conn->socket(server.isV6() ? AF_INET6 : AF_INET, SOCK_STREAM) && (vlan < 1 || conn->bindToDevice()) &&
              conn->bind(0, true, -1);
    conn->peer = to;
    ok = ok && conn->setNonBlocking() && conn->connect(int(connectTicks), implicitTls, name);

    ioBuffer reply;
    if (ok && !isSmtp && startTls) {
        // POP3 asks for TLS before the greeting.
        conn->ssl = tlsConnect(conn, true, name);
        ok = conn->ssl != nullptr;
    }
    if (ok && isSmtp) {
        ok = readReply(reply, replyTicks) == 220;
        if (ok && commandBuffer) {
            ehloLine(commandBuffer, 256);
            ok = command(commandBuffer, nullptr, &reply) == 250;
            while (ok && receive(reply, drainTicks) && reply.length > 0) {
            }
        }
        if (ok && startTls) {
            ok = command("STARTTLS\r\n", nullptr, &reply) == 220 && !conn->ssl;
            if (ok) {
                conn->ssl = tlsConnect(conn, true, name);
                ok = conn->ssl != nullptr;
            }
            if (ok && commandBuffer)
                ok = command(commandBuffer, nullptr, &reply) == 250;
        }
    }
    reply.release();
    if (!ok) {
        // A refused certificate leaves its verification result (an X509
        // error code, above 0); a failed handshake leaves 0 or below.
        const int cert = conn->tlsResult;
        openError = cert == X509_V_ERR_HOSTNAME_MISMATCH || cert == X509_V_ERR_IP_ADDRESS_MISMATCH
                        ? kMailErrCertName
                        : cert > 0 ? kMailErrCertUntrusted : kMailErrConnect;
        conn->close();
        delete conn;
        conn = nullptr;
        return false;
    }
    if (conn->ssl) {
        char text[160] = "";
        if (conn->tlsInfo(text, int(sizeof text)))
            Mail::setSslInfo(isSmtp, text);
    }
    return true;
}
