// Library: web.
//
// The parsed templates of the web server, kept per file so that a page is
// read and parsed once, not for every request. An entry is keyed by the
// file's path and holds the identity the file had when it was read
// (device, inode, size, modification time): a file changed in place or
// replaced under the same path does not match and is read again.
//
// An include is looked up by path alone while its identity was checked
// less than kTemplateCheckNanos ago: a file is looked at once a second at
// most, and a change shows from the first request after that second.
//
// A file modified less than kTemplateSettleSeconds before it was read is
// used but not kept: a second change within the same tick of the file
// system's clock could leave its identity as it was.
//
// Locking: one mutex guards the table and is held only to look up, insert
// or drop an entry, never while a file is read or parsed. Entries are
// shared, read-only ParsedTemplates: a request keeps the one it got alive
// for its expansion even when another thread replaces it in the table.
// Shared by all connection threads.
#pragma once
#include "template_parse.h"

#include <sys/stat.h>

#include <memory>
#include <string>

using TemplatePtr = std::shared_ptr<const ParsedTemplate>;

constexpr long kTemplateSettleSeconds = 2;
constexpr long long kTemplateCheckNanos = 1000000000LL;
// Files larger than this are parsed for each use and never kept.
constexpr long kMaxCachedTemplate = 256 * 1024;
// Bytes of template text kept at most; the table is emptied beyond it.
constexpr long kMaxCachedTemplateBytes = 2 * 1024 * 1024;
// Bytes of one template read at most.
constexpr long kMaxTemplateFile = 16 * 1024 * 1024;

// The cached template of path when st (the file's stat) still matches it.
TemplatePtr templateCacheFind(const std::string& path, const struct stat& st);
// The cached template of path when its identity was checked (found or
// stored) less than kTemplateCheckNanos ago, without a look at the file.
TemplatePtr templateCacheRecent(const std::string& path);
// Keeps tpl, read from the file of stat st, for path (replacing an entry).
void templateCacheStore(const std::string& path, const struct stat& st, TemplatePtr tpl);
// The whole content of the regular file fd (of stat st) from offset 0,
// parsed; null when it cannot be read.
TemplatePtr templateRead(int fd, const struct stat& st);
// The template of the open file fd (of stat st) at path: the cached one,
// or read, parsed and (when path is given) kept.
TemplatePtr templateLoad(const char* path, int fd, const struct stat& st);
// Drops every entry (tests).
void templateCacheClear();
// Makes every entry's last identity check old enough that the next look-up
// checks the file again (tests: the second has passed).
void templateCacheExpireChecks();
// Entries held (tests).
size_t templateCacheEntries();
