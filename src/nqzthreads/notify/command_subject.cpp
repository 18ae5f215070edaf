// The subject grammar of command mails: keywords (the table below, any
// letter case) and the command code they spell.
#include "mail.h"

#include <strings.h>

#include <cstring>

namespace {

enum : int {
    kwCmd = 0,
    kwRe = 1,
    kwAck = 2,
    kwGet = 3,
    kwSet = 4,
    kwPrint = 5,
    kwPrinta = 6,
    kwStatus = 7,
    kwServicePage = 8,
    kwAttachment = 9,
    kwParameters = 10,
    kwHidden = 11,
    kwMailQueue = 12,
    kwClean = 13,
    kwJobHistory = 14,
    kwPageCounter = 15,
    kwLp1 = 16,
    kwUpdate = 21,
    kwErase = 22,
    kwFileList = 23,
    kwDsv = 24,
    kwNone = 25,
};

struct Keyword {
    const char* word;
    int length;
    int code;
};

// Tried in this order ("print" before "printa": a keyword must end where
// the word ends).
const Keyword kKeywords[] = {
    {"cmd:", 4, kwCmd},
    {"re:", 3, kwRe},
    {"ack", 3, kwAck},
    {"get", 3, kwGet},
    {"set", 3, kwSet},
    {"print", 5, kwPrint},
    {"printa", 6, kwPrinta},
    {"status", 6, kwStatus},
    {"servicepage", 11, kwServicePage},
    {"attachment", 10, kwAttachment},
    {"parameters", 10, kwParameters},
    {"hidden", 6, kwHidden},
    {"clean", 5, kwClean},
    {"mailqueue", 9, kwMailQueue},
    {"pagecounter", 11, kwPageCounter},
    {"jobhistory", 10, kwJobHistory},
    {"filelist", 8, kwFileList},
    {"lp1", 3, kwLp1},
    {"lp2", 3, 17},
    {"lp3", 3, 18},
    {"lp4", 3, 19},
    {"lp5", 3, 20},
    {"dsv", 3, kwDsv},
    {"update", 6, kwUpdate},
    {"erase", 5, kwErase},
};

// The code after the command's first word, "ack" skipped.
int nextWord(const char** p)
{
    int k;
    do
        k = Mail::nextKeyword(p);
    while (k == kwAck);
    return k;
}

}  // namespace

bool Mail::keywordMatches(const char* p, const char* keyword, int length)
{
    if (strncasecmp(p, keyword, size_t(length)) != 0)
        return false;
    const char c = p[length];
    return c == 0 || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/';
}

int Mail::nextKeyword(const char** p)
{
    const char* s = skipBlanks(*p);
    *p = s;
    if (!*s)
        return kwNone;
    for (const Keyword& k : kKeywords)
        if (keywordMatches(s, k.word, k.length)) {
            *p = s + k.length;
            return k.code;
        }
    return kwNone;
}

int Mail::parseCommand(const char* text)
{
    const char* p = text;
    const int first = nextKeyword(&p);
    if (first != kwCmd)
        return first == kwRe ? kCmdReply : kCmdUnknown;
    switch (nextWord(&p)) {
    case kwGet:
        switch (nextWord(&p)) {
        case kwStatus:
            return kCmdGetStatus;
        case kwServicePage:
            return kCmdGetServicePage;
        case kwHidden:
            return kCmdGetHidden;
        case kwParameters:
            return kCmdGetParameters;
        case kwFileList:
            return kCmdGetFileList;
        case kwJobHistory:
            return kCmdGetJobHistory;
        case kwPageCounter:
            return kCmdGetPageCounter;
        default:
            return kCmdUnknown;
        }
    case kwSet:
        return nextWord(&p) == kwParameters ? kCmdSetParameters : kCmdUnknown;
    case kwUpdate:
        return nextWord(&p) == kwDsv ? kCmdUpdateDsv : kCmdUnknown;
    case kwErase:
        return kCmdErase;
    case kwClean:
        return nextWord(&p) == kwMailQueue ? kCmdCleanMailQueue : kCmdUnknown;
    case kwPrint:
        switch (nextWord(&p)) {
        case kwNone:
            return kCmdPrint;
        case kwAttachment:
            return kCmdPrintAttachment;
        default:
            return kCmdUnknown;
        }
    case kwPrinta:
        return kCmdPrintAttachment;
    default:
        return kCmdUnknown;
    }
}
