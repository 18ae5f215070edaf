// The file of the events an orderly end could not mail: its bytes, its
// reader (outside bytes at the start: anything unsound is refused whole)
// and the file on the appliance.
#include "pending_mails.h"
#include "applog.h"
#include "fileutil.h"
#include "moni.h"
#include "notify_task.h"
#include "param_access.h"
#include "paramdefs.h"
#include "paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The header is 4 magic bytes, a version byte, a one-byte event count and the length of the event
// bytes in 2 little-endian bytes, which makes kHead 8 bytes.
constexpr char kMagic[4] = {'P', 'E', 'N', 'D'};
constexpr uint8_t kVersion = 1;
constexpr size_t kHead = 8;
// Event, value, time and the four text lengths.
constexpr size_t kEventHead = 4 + 4 + 8 + 4;
// The text bytes an event can carry at most; kFileMax builds on it, so it bounds how much
// takePendingMails reads.
constexpr size_t kTextMax = 128 + 128 + 32 + 64;
constexpr size_t kFileMax = kHead + kPendingMailsMax * (kEventHead + kTextMax);

// The four texts of a slot with their capacities (terminator included).
struct TextField {
    // Points into the NotiEvent itself, so decoding writes straight into the slot's texts.
    char* text;
    size_t capacity;
};

// Encoding and decoding both take the texts in this order, so the length bytes and the text bytes
// line up.
void textFields(NotiEvent& e, TextField (&f)[4])
{
    f[0] = {e.text1, sizeof e.text1};
    f[1] = {e.text2, sizeof e.text2};
    f[2] = {e.text3, sizeof e.text3};
    f[3] = {e.text4, sizeof e.text4};
}

// Lowest byte first. Example: 0x0102 with 2 bytes gives 02 01.
void putLe(std::string& out, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += char((v >> (8 * i)) & 0xff);
}

uint64_t getLe(const uint8_t* p, int bytes)
{
    uint64_t v = 0;
    // Builds the value from the highest byte down, so the bytes 02 01 give 0x0102 again.
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

bool oneRingEvent(uint32_t event)
{
    // Exactly one bit set, and that bit among the ring's events. Example: 6 has two bits and is
    // refused.
    return event && (event & (event - 1)) == 0 && (event & evRingEvents) == event;
}

}  // namespace

std::string encodePendingMails(const PendingMail* mails, int n)
{
    std::string events;
    for (int i = 0; i < n; ++i) {
        // A copy, so textFields points at the copy's texts.
        NotiEvent e = mails[i].event;
        TextField f[4];
        textFields(e, f);
        putLe(events, e.event, 4);
        // A parameter backup is stored with -1 (0xFFFFFFFF) in place of its descriptor, which
        // decodePendingMails insists on.
        putLe(events, uint32_t(e.event == evParamBackup ? -1 : e.value), 4);
        putLe(events, uint64_t(int64_t(mails[i].postedAt)), 8);
        size_t len[4];
        for (int t = 0; t < 4; ++t) {
            // Bounded by capacity - 1, so a text without a terminator still gives a length that
            // fits back into its field; each length takes one byte.
            len[t] = strnlen(f[t].text, f[t].capacity - 1);
            events += char(len[t]);
        }
        for (int t = 0; t < 4; ++t)
            events.append(f[t].text, len[t]);
    }
    std::string out(kMagic, sizeof kMagic);
    out += char(kVersion);
    // The count takes one byte, and decodePendingMails accepts only 1 to kPendingMailsMax.
    out += char(n);
    putLe(out, events.size(), 2);
    return out + events;
}

const char* decodePendingMails(const uint8_t* data, size_t size, std::vector<PendingMail>& out)
{
    // out is filled only by the swap at the end, so a refused file leaves it empty.
    out.clear();
    if (size < kHead || std::memcmp(data, kMagic, sizeof kMagic) != 0)
        return "not a file of pending mails";
    if (data[4] != kVersion)
        return "unknown version";
    const int n = data[5];
    if (n < 1 || n > kPendingMailsMax)
        return "wrong number of events";
    // The declared length must cover exactly the bytes after the header.
    if (size != kHead + getLe(data + 6, 2))
        return "wrong length";
    const uint8_t* p = data + kHead;
    const uint8_t* end = data + size;
    std::vector<PendingMail> read;
    for (int i = 0; i < n; ++i) {
        if (size_t(end - p) < kEventHead)
            return "truncated";
        PendingMail m{};
        NotiEvent& e = m.event;
        e.event = uint32_t(getLe(p, 4));
        // Read back as signed, so 0xFFFFFFFF becomes -1.
        e.value = int32_t(uint32_t(getLe(p + 4, 4)));
        const int64_t t = int64_t(getLe(p + 8, 8));
        if (!oneRingEvent(e.event))
            return "unknown event";
        // A descriptor never comes from a file.
        if (e.event == evParamBackup && e.value != -1)
            return "parameter backup with a descriptor";
        if (t < 0)
            return "time before 1970";
        m.postedAt = time_t(t);
        TextField f[4];
        textFields(e, f);
        // The four length bytes follow the event (4), value (4) and time (8), at offset 16.
        const uint8_t* lens = p + 16;
        p += kEventHead;
        for (int k = 0; k < 4; ++k) {
            const size_t len = lens[k];
            // One byte of the field is kept for the terminator.
            if (len > f[k].capacity - 1)
                return "text too long";
            if (size_t(end - p) < len)
                return "truncated";
            // An inner NUL would silently shorten the text once it is stored, so the file is
            // refused.
            if (std::memchr(p, 0, len))
                return "text with a NUL";
            std::memcpy(f[k].text, p, len);
            f[k].text[len] = 0;
            p += len;
        }
        read.push_back(m);
    }
    if (p != end)
        return "bytes after the last event";
    out.swap(read);
    return nullptr;
}

bool savePendingMails(const PendingMail* mails, int n)
{
    const std::string bytes = encodePendingMails(mails, n);
    // replaceFile writes the new bytes over any file left at that path.
    return replaceFile(sysPath(kPendingMailsFile).c_str(), bytes.data(), bytes.size());
}

int takePendingMails(std::vector<PendingMail>& out, const char** why)
{
    out.clear();
    const std::string path = sysPath(kPendingMailsFile);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // No file means no kept events, and the result is 0.
    if (fd < 0)
        return 0;
    // One byte more than the largest sound file tells a longer one apart.
    std::string bytes(kFileMax + 1, '\0');
    size_t have = 0;
    for (;;) {
        // EINTR is retried; end of file, an error or a full buffer ends the loop.
        const ssize_t r = read(fd, &bytes[have], bytes.size() - have);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        have += size_t(r);
        if (have == bytes.size())
            break;
    }
    close(fd);
    // Removed before decoding, so a refused file is reported once and not read again at the next
    // start.
    unlink(path.c_str());
    const char* reason =
        decodePendingMails(reinterpret_cast<const uint8_t*>(bytes.data()), have, out);
    if (why)
        *why = reason;
    // 1 when events were read, -1 when the file was refused (reason in *why), 0 when there was no
    // file.
    return reason ? -1 : 1;
}

namespace {

// A line goes to the console, and to the monitoring log when its category
// is on.
unsigned logTo(unsigned category)
{
    return kLogConsole | (moniEnabled(category) ? kLogMoni | category : 0u);
}

const char* eventWord(size_t n)
{
    return n == 1 ? "event" : "events";
}

// A parameter backup kept from before the start: the parameter file as it
// is saved now, which is the file that backup was taken of or a later one.
int backupSnapshot()
{
    // On a failed copy the descriptor is closed and -1 returned; a failure of tempFile passes its
    // own result on.
    const int fd = tempFile();
    if (fd >= 0 && !copyFileToFd(sysPath("/etc/params.dat").c_str(), fd, nullptr)) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

void Notify::keepUnmailed()
{
    // eventMailsOn is set by readConfig; with event mails off, nothing is kept.
    if (!eventMailsOn.load())
        return;
    NotiEvent events[kPendingMailsMax];
    time_t times[kPendingMailsMax];
    // NotiRing::unmailed fills at most kPendingMailsMax events and their times.
    const int n = NotiRing::unmailed(events, times, kPendingMailsMax);
    if (n == 0)
        return;
    std::vector<PendingMail> kept;
    for (int i = 0; i < n; ++i)
        kept.push_back(PendingMail{events[i], times[i]});
    if (savePendingMails(kept.data(), n))
        LOGF_INFO("notify", logTo(MONI_STA),
                  "E-mail: %d %s not mailed before the end: mailed after the next start.", n,
                  eventWord(size_t(n)));
    else
        LOGF_ERROR("notify", logTo(MONI_ERR),
                   "E-mail: %d %s not mailed before the end and lost: %s cannot be written (%s).",
                   n, eventWord(size_t(n)), kPendingMailsFile, std::strerror(errno));
}

void Notify::restorePendingMails()
{
    std::vector<PendingMail> kept;
    const char* why = nullptr;
    const int r = takePendingMails(kept, &why);
    if (r < 0) {
        LOGF_ERROR(
            "notify", logTo(MONI_ERR),
            "E-mail: the events kept from before the restart are not mailed: %s is unusable (%s).",
            kPendingMailsFile, why);
        return;
    }
    if (r == 0)
        return;
    // The settings say nobody is to be mailed: nothing waits for them.
    const bool recipient = !paramText(pk::mailto_, 1).empty() || !paramText(pk::mailto_, 2).empty();
    if (!recipient || !eventsWanted(trapsConfigured)) {
        LOGF_INFO("notify", logTo(MONI_STA),
                  "E-mail: %d %s from before the restart not mailed: no recipient is set.",
                  int(kept.size()), eventWord(kept.size()));
        return;
    }
    for (PendingMail& m : kept) {
        // A kept backup gets a fresh descriptor to a copy of the current parameter file; when that
        // copy fails, only this event is dropped, though the count logged below still includes it.
        if (m.event.event == evParamBackup && (m.event.value = backupSnapshot()) < 0)
            continue;
        // Goes back into the ring with the time it was first posted.
        NotiRing::putBack(m.event, m.postedAt);
    }
    LOGF_INFO("notify", kLogConsole,
              "E-mail: %d %s from before the restart wait for the next event mail.",
              int(kept.size()), eventWord(kept.size()));
}
