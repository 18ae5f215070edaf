#include "form_labels.h"
#include "catalogue.h"
#include "custom.h"
#include "custom_logic.h"
#include "http_request.h"
#include "paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

constexpr int kIncludeDepth = 4;

std::string readTemplate(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The template text with its "{./inc/...}" includes put in (a few levels:
// the pages include their parts once).
std::string expandedTemplate(const std::string& root, const std::string& rel, int depth)
{
    std::string text = readTemplate(root + rel);
    if (depth >= kIncludeDepth)
        return text;
    std::string out;
    size_t at = 0;
    for (;;) {
        const size_t open = text.find("{./", at);
        if (open == std::string::npos)
            break;
        const size_t close = text.find('}', open);
        if (close == std::string::npos)
            break;
        // "{./inc/x.inc}": "/inc/x.inc" under the root.
        const std::string inc = text.substr(open + 2, close - open - 2);
        out.append(text, at, open - at);
        if (inc.find("..") == std::string::npos)
            out += expandedTemplate(root, inc, depth + 1);
        at = close + 1;
    }
    out.append(text, at, std::string::npos);
    return out;
}

// The value of attribute name in a tag's text: "..." or ML("...").
std::string attribute(const std::string& tag, const char* name)
{
    const std::string key = std::string(" ") + name + "=";
    const size_t at = tag.find(key);
    if (at == std::string::npos)
        return "";
    size_t v = at + key.size();
    if (tag.compare(v, 4, "ML(\"") == 0 || tag.compare(v, 4, "Ml(\"") == 0)
        v += 3;
    if (v >= tag.size() || tag[v] != '"')
        return "";
    const size_t end = tag.find('"', v + 1);
    return end == std::string::npos ? "" : tag.substr(v + 1, end - v - 1);
}

// The text of the element that opens with marker (a '>' follows it): its
// Ml("...") text, else its plain text up to the next '<'.
std::string elementText(const std::string& page, const std::string& marker)
{
    const size_t at = page.find(marker);
    if (at == std::string::npos)
        return "";
    const size_t gt = page.find('>', at);
    if (gt == std::string::npos)
        return "";
    const size_t lt = page.find('<', gt);
    std::string text = page.substr(gt + 1, lt == std::string::npos ? std::string::npos : lt - gt - 1);
    if (text.compare(0, 4, "Ml(\"") == 0 || text.compare(0, 4, "ML(\"") == 0) {
        const size_t end = text.find("\")", 4);
        return end == std::string::npos ? "" : text.substr(4, end - 4);
    }
    return text;
}

// Whether a field's template name stands for key: equal, or a literal
// part followed by one token ("ip_filter_{$_}", "dsv_dscr_{Slot}") whose
// place in key holds a number. *row: that number for a loop element
// ("{$_}"), else 0.
bool nameFits(const std::string& pattern, const char* key, int* row)
{
    *row = 0;
    const size_t brace = pattern.find('{');
    if (brace == std::string::npos)
        return pattern == key;
    if (pattern.back() != '}' || std::strncmp(pattern.c_str(), key, brace) != 0)
        return false;
    const char* digits = key + brace;
    if (!*digits)
        return false;
    for (const char* d = digits; *d; ++d)
        if (!std::isdigit(static_cast<unsigned char>(*d)))
            return false;
    if (pattern.compare(brace, std::string::npos, "{$_}") == 0)
        *row = std::atoi(digits);
    return true;
}

// The untranslated label text of key's field in a template text, and the
// row number of a loop element; false when no field names key.
bool findLabel(const std::string& page, const char* key, std::string* label, int* row)
{
    size_t at = 0;
    while ((at = page.find('<', at)) != std::string::npos) {
        const size_t end = page.find('>', at);
        if (end == std::string::npos)
            break;
        const std::string tag = page.substr(at, end - at);
        at = end;
        if (tag.compare(0, 6, "<input") != 0 && tag.compare(0, 7, "<select") != 0 &&
            tag.compare(0, 9, "<textarea") != 0)
            continue;
        if (!nameFits(attribute(tag, "name"), key, row))
            continue;
        std::string text = attribute(tag, "aria-label");
        const std::string id = attribute(tag, "id");
        if (text.empty() && !id.empty())
            text = elementText(page, "<label for=\"" + id + "\"");
        // A radio group: the label the group the field sits in names.
        if (text.empty()) {
            const size_t group = page.rfind("aria-labelledby=\"", at);
            if (group != std::string::npos && page.find("</div>", group) > at) {
                const size_t q = page.find('"', group + 17);
                text = elementText(page, " id=\"" + page.substr(group + 17, q - group - 17) + "\"");
            }
        }
        if (text.empty())
            continue;
        *label = text;
        return true;
    }
    return false;
}

std::string translated(const std::string& label, int row)
{
    std::string text = getmuText(label.c_str());
    if (row > 0)
        text += " (" + std::to_string(row) + ")";
    return text;
}

// Every template page of the box (".html" under the root, the help pages
// left out), in name order.
void listPages(const std::string& root, const std::string& rel, std::vector<std::string>* out)
{
    dirent** names = nullptr;
    const int n = scandir((root + rel).c_str(), &names, nullptr, alphasort);
    for (int i = 0; i < n; ++i) {
        const std::string name = names[i]->d_name;
        std::free(names[i]);
        if (name[0] == '.' || name == "help")
            continue;
        const std::string path = rel + "/" + name;
        struct stat st{};
        if (stat((root + path).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            listPages(root, path, out);
        else if (name.size() > 5 && name.compare(name.size() - 5, 5, ".html") == 0)
            out->push_back(path);
    }
    std::free(names);
}

// The translated label of key's field on page, with the row number of a
// loop's field when withRow; "" for none.
std::string labelOn(const char* page, const char* key, bool withRow)
{
    if (!page || !*page || !key)
        return "";
    const std::string root = sysPath(kTemplateRoot);
    std::string label;
    int row = 0;
    if (!findLabel(expandedTemplate(root, page, 0), key, &label, &row))
        return "";
    return translated(label, withRow ? row : 0);
}

}  // namespace

std::string pageFieldLabel(const char* page, const char* key)
{
    return labelOn(page, key, true);
}

std::string fieldName(HttpRequest* req, const char* key)
{
    const char* page = custom && req ? custom->currentPath(req->pageIndex, nullptr) : "";
    std::string name = pageFieldLabel(page, key);
    if (!name.empty())
        return name;
    const std::string root = sysPath(kTemplateRoot);
    std::vector<std::string> pages;
    listPages(root, "", &pages);
    // The key names the row itself.
    for (const std::string& p : pages) {
        name = labelOn(p.c_str(), key, false);
        if (!name.empty())
            return name + " (" + key + ")";
    }
    return key;
}
