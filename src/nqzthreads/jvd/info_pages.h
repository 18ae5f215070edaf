// Library: jvd.
//
// The diagnostic pages under "/info/", the monitoring log view and the
// downloads under "/txt/" and "/bin/". Each streaming handler starts an
// HtmlStreamer whose callback writes the body (HTML or plain text) and
// returns its pipe; the callbacks run in the streamer's own thread and
// read shared data under the owners' locks.
#pragma once
#include <string>

class HttpRequest;
class HtmlStreamer;
struct PageEntry;

// "/info/dir?<path>": the directory listing; "/info/file?<path>": a file's
// contents. The query is percent-decoded; only regular files that others
// may read are copied, anything else gives "Access denied".
int info_dir(HttpRequest* req, PageEntry* page);
int info_file(HttpRequest* req, PageEntry* page);
// "/info/net": the Ethernet and Wi-Fi counters of /proc/net/dev.
int info_net(HttpRequest* req, PageEntry* page);
// "/info/dev": versions, task counters, page and variable buffer
// statistics, partitions and their file systems.
int info_dev(HttpRequest* req, PageEntry* page);
// "/info/wlan": the Wi-Fi information page (the supplicant's status and
// the stations seen).
int info_wlan(HttpRequest* req, PageEntry* page);
// "/info/threads": the process's threads with their tasks.
int info_threads(HttpRequest* req, PageEntry* page);
// "/maintenance/showparams.html": "params#".
int showparams_page(HttpRequest* req, PageEntry* page);
// "/info/workload.html": the newest load sample as page variables by
// product; "/info/wloadstate.html": the same as one line
// "v|v|...|fan text", answered at once.
int workload_page(HttpRequest* req, PageEntry* page);
int wloadstate_page(HttpRequest* req, PageEntry* page);
// "/txt/monilog": the monitoring log as HTML, or with "action=cleanup"
// every log file deleted and a new one started.
int txt_monilog(HttpRequest* req, PageEntry* page);
// The rows under "/txt/" and "/bin/" (the download table).
int download_page(HttpRequest* req, PageEntry* page);

// Streamer callbacks (the streamer's path is the thing shown).
void dir_info_page(HtmlStreamer* s);
void file_stream_page(HtmlStreamer* s);
void net_info_page(HtmlStreamer* s);
void dev_info_page(HtmlStreamer* s);
void wlan_info_page(HtmlStreamer* s);
void threads_info_page(HtmlStreamer* s);
void params_download(HtmlStreamer* s);
void hidden_download(HtmlStreamer* s);
void html_monilog(HtmlStreamer* s);
void html_sysmon(HtmlStreamer* s);

// The path of the information pages' query with "." and ".." resolved as
// in a URL path (".." at the top stays at the top) and empty parts
// dropped; always absolute ("/" for nothing).
std::string infoQueryPath(const std::string& asked);
// The file to read for that path (symbolic links followed) into *real;
// false (errno set) when it does not exist or lies outside the appliance's
// root: on the simulated board the root is not "/", and neither a link nor
// a kernel file such as /proc/self/root may lead out of it.
bool infoFsPath(const std::string& asked, std::string* real);

// Copies a regular file to the streamer; anything else (missing, a device,
// a FIFO, or with othersMustRead a file others may not read) gives
// "Access denied".
void streamRegularFile(HtmlStreamer* s, const std::string& path, bool othersMustRead);

// The ten mode characters of a listing ("drwxrwxrwt") into out (11 bytes).
void modeText(unsigned mode, char* out);
// path with every byte but letters, digits and "/._-~" as %XX.
std::string pathPercentEncode(const char* path);
// %XX escapes decoded ('+' stays); a bad escape is kept as it stands.
std::string pathPercentDecode(const char* text);
// The attachment name as it follows "filename=": a token as it is, any
// other text quoted with '"', '\\' and control characters as '_'.
std::string attachmentValue(const std::string& name);
