// Notify's command-mail handler: the replies (status, full status,
// parameter list, help), "set parameters" and the update by mail.
#include "applog.h"
#include "catalogue.h"
#include "moni.h"
#include "flasher.h"
#include "mail_text.h"
#include "notify_task.h"
#include "param_access.h"
#include "product.h"
#include "strutil.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char* const kHelpLines[] = {
    "\r\n The command in the subject line seems to contain a syntax error.\r\n",
    " Please check the syntax\r\n\r\n\r\n",
    " Syntax   : cmd: <command> <comment>\r\n\r\n",
    " <command>:\r\n",
    "            \"help\"              sends this help page\r\n",
    "            \"get status\"        sends status information and parameters\r\n",
    "            \"get parameters\"    sends a list of parameters\r\n\r\n",
    "            \"update %s\"        updates attached software file\r\n",
    "            \"set parameters\"    sets parameters on the device\r\n",
    "                                  Email body has to contain the parameter in syntax:\r\n",
    "                                  \"<parameter> = <value>\"\r\n\r\n",
    " ! Important for \"set\" and \"update\":\r\n",
    " !         - refused while \"Login required\" is on (Security > Web access)\r\n",
    " !         - the valid TAN has to be the first tuple in the mail body\r\n",
    " !         - there should be at least one space between every item!\r\n\r\n\r\n",
    " Note:\r\n",
    "         - It is not recommended to use your personal email account\r\n",
    "           since the %s server will delete your emails on the\r\n",
    "           server without any comment!\r\n",
    "         - Base64 encoding is highly recommended for the update of files.\r\n\r\n",
    "  Please take care to send pure ASCII mails to the %s server.\r\n\r\n",
};

// The configured recipient that sent the mail, or "".
std::string configuredSender(const char* from)
{
    for (int i = 1; i <= 2; ++i) {
        const std::string to = paramText(pk::mailto_, i);
        if (!to.empty() && strcasecmp(to.c_str(), from) == 0)
            return to;
    }
    return "";
}

}  // namespace

void Notify::helpText(ioBuffer& b)
{
    for (const char* l : kHelpLines) {
        if (std::strstr(l, "update %s"))
            mailf(b, l, "dsv");
        else if (std::strstr(l, "%s"))
            mailf(b, l, product_params.product_name);
        else
            mailf(b, "%s", l);
    }
}

const char* Notify::updateErrorText(int code)
{
    switch (code) {
    case kFetchMultipart:
        return "reading multipart message";
    case kFetchRefused:
        return "wrong TAN or restricted access";
    case kFetchCorrupt:
        return "corrupted/wrong mail attachment";
    default:
        return "misc failure";
    }
}

int Notify::startUpdateTask(int fd)
{
    return startUpdate(fd, nullptr);
}

bool Mail::reply(const ioBuffer& body, const char* attachName)
{
    if (!replyTo[0])
        return false;
    char subj[160];
    std::snprintf(subj, sizeof subj, "Re: %s", subject);
    ioBuffer s;
    s.base = s.data = subj;
    s.capacity = int(sizeof subj);
    s.length = int(std::strlen(subj));
    const char* to[2] = {replyTo, nullptr};
    const bool ok = send(to, s, body, attachName, nullptr);
    s.clear();
    return ok;
}

bool Notify::handleMail(PopMsg& msg)
{
    if (msg.size / 1024 > paramInt(pk::pop3_limit, 8192)) {
        ++p3Spam;
        return false;
    }
    const std::string to = configuredSender(from);
    std::snprintf(replyTo, sizeof replyTo, "%s", to.c_str());

    ioBuffer body;
    bool ok = true;
    bool answer = true;
    switch (commandCode) {
    case kCmdGetStatus:
        statusBody(body, "get status");
        break;
    case kCmdGetServicePage:
        fullStatus(body, false);
        break;
    case kCmdGetParameters:
        fullStatus(body, true);
        break;
    case kCmdSetParameters:
        answer = false;
        ok = retrieve(msg) && setParameters(nullptr, Tan);
        if (!dataComplete())
            skipToEnd();
        if (ok && setRefused) {
            // Refused: the sender is told why (a configured recipient
            // only, as every reply), the monitoring log records it.
            const char* why = setRefused == kSetRefusedLogins
                                  ? getmuText("Error : set parameters refused: 'Login required' is on")
                                  : getmuText("Error : set parameters refused: no valid TAN");
            statusHeader(body, why);
            LOGF_WARNING("notify", kLogConsole | kLogMoni | MONI_ERR, "Command mail from %s: %s", from,
                         setRefused == kSetRefusedLogins ? "set parameters refused, \"Login required\" is on"
                                                         : "set parameters refused, no valid TAN");
            answer = true;
            ok = false;
        }
        break;
    case kCmdUpdateDsv: {
        int fd = retrieve(msg) ? fetchBody(Tan) : kFetchMultipart;
        if (!dataComplete())
            skipToEnd();
        if (fd >= 0) {
            if (Flasher::precheck(fd) != 0) {
                close(fd);
                statusHeader(body, getmuText("Error : Update file validation failed!?"));
                ok = false;
            } else {
                answer = false;
                ok = startUpdateTask(fd) == 0;
            }
        } else {
            char text[160];
            std::snprintf(text, sizeof text, getmuText("Error : Update failed on %s!?"),
                          getmuText(updateErrorText(fd)));
            statusHeader(body, text);
            ok = false;
        }
        break;
    }
    case kCmdReply:
        ++p3Spam;
        answer = false;
        ok = false;
        break;
    default: {
        const bool help = std::strstr(subject, "help") || std::strstr(subject, "HELP");
        statusHeader(body, help ? "Help info" : "Received unknown command");
        helpText(body);
        if (!help) {
            ++p3Spam;
            ok = false;
        }
        break;
    }
    }
    if (answer) {
        // No answer to a stranger (a claimed sender) nor to a machine's
        // mail (RFC 3834), which could start a loop of replies.
        if (!replyTo[0] || autoSubmitted) {
            if (ok)
                ++p3Spam;
            ok = false;
        } else if (!reply(body, nullptr)) {
            ok = false;
        }
    }
    body.release();
    return ok;
}
