#include "applog.h"
#include "catalogue.h"
#include "paths.h"
#include "task.h"
#include <libintl.h>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

// glibc's catalogue generation counter: bumping it drops translations that
// gettext cached for the previous language.
extern "C" int _nl_msg_cat_cntr;

pthread_mutex_t muTextMutex = PTHREAD_MUTEX_INITIALIZER;

namespace {
constexpr const char* kDomain = "jvd";
}

namespace {
// The calling thread's language; t_langSet false: none.
thread_local char t_lang[64];
thread_local bool t_langSet = false;
// What LANGUAGE holds, kept beside it under muTextMutex so that a lookup
// compares without reading the environment.
char g_lang[64];

// The answers gettext gave, by language and id (under muTextMutex): a page
// looks up the same few dozen texts for every request, and a lookup in
// gettext costs far more than one in this table. A translation is gettext's
// own text, which stays loaded for the life of the process; null stands for
// "the id itself" (the caller's pointer is returned). Emptied when the
// catalogue is bound again; bounded.
constexpr size_t kMaxRemembered = 4096;
std::unordered_map<std::string, const char*>& remembered()
{
    static auto* table = new std::unordered_map<std::string, const char*>;  // never destroyed
    return *table;
}
}  // namespace

void setThreadLanguage(const char* localeName)
{
    t_langSet = localeName != nullptr;
    std::snprintf(t_lang, sizeof t_lang, "%s", localeName ? localeName : "");
}

const char* getmuText(const char* msgid)
{
    int r = pthread_mutex_lock(&muTextMutex);
    if (r != 0) {
        LOGF_ERROR("catalogue", kLogConsole, "%s(%s) task:%s tryLocking....", "getmuText", msgid,
                   Task::currentName());
        return msgid;
    }
    if (t_langSet && std::strcmp(g_lang, t_lang) != 0) {
        setenv("LANGUAGE", t_lang, 1);
        std::memcpy(g_lang, t_lang, sizeof g_lang);
        ++_nl_msg_cat_cntr;
    }
    if (!msgid) {
        pthread_mutex_unlock(&muTextMutex);
        return msgid;
    }
    std::string key = g_lang;
    key += '\n';  // no language name holds one
    key += msgid;
    auto& table = remembered();
    const auto it = table.find(key);
    const char* text;
    if (it != table.end()) {
        text = it->second ? it->second : msgid;
    } else {
        text = gettext(msgid);
        if (table.size() >= kMaxRemembered)
            table.clear();
        table.emplace(std::move(key), text == msgid ? nullptr : text);
    }
    pthread_mutex_unlock(&muTextMutex);
    return text;
}

bool bindCatalogue(const char* dir)
{
    std::string where = dir ? std::string(dir) : sysPath("/romfs/locale");
    // No language until a web request chooses one. LANGUAGE exists from now
    // on, so a later change replaces the entry instead of growing the
    // environment while other threads read it.
    setenv("LANGUAGE", "", 1);
    g_lang[0] = 0;
    // gettext ignores LANGUAGE under the "C" message locale.
    const char* cur = std::setlocale(LC_MESSAGES, nullptr);
    if (!cur || std::strcmp(cur, "C") == 0 || std::strcmp(cur, "POSIX") == 0) {
        if (!std::setlocale(LC_MESSAGES, "C.UTF-8"))
            LOGF_WARNING("catalogue", kLogConsole, "bindCatalogue: no C.UTF-8 message locale");
    }
    pthread_mutex_lock(&muTextMutex);
    remembered().clear();
    pthread_mutex_unlock(&muTextMutex);
    bool ok = bindtextdomain(kDomain, where.c_str()) != nullptr;
    ok = bind_textdomain_codeset(kDomain, "UTF-8") != nullptr && ok;
    ok = textdomain(kDomain) != nullptr && ok;
    return ok;
}

bool setCatalogueLanguage(const char* localeName)
{
    const char* want = localeName ? localeName : "";
    pthread_mutex_lock(&muTextMutex);
    const char* now = std::getenv("LANGUAGE");
    bool change = !now || std::strcmp(now, want) != 0;
    if (change) {
        setenv("LANGUAGE", want, 1);
        std::snprintf(g_lang, sizeof g_lang, "%s", want);
        ++_nl_msg_cat_cntr;
    }
    pthread_mutex_unlock(&muTextMutex);
    return change;
}
