// The file of events an orderly end could not mail ("/var/pending_mails.raw",
// read once at the notification task's start): the input is the file.
// Whatever it holds, the file is gone afterwards, and what is read is one
// ring event each with terminated texts and no descriptor, and says the
// same bytes again when written.
// fuzz-libs: notify
#include "fuzz_support.h"
#include "pending_mails.h"

#include <unistd.h>

#include <cstring>

namespace {
bool terminated(const char* text, size_t capacity)
{
    return std::memchr(text, 0, capacity) != nullptr;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = fuzz::tempRoot() + kPendingMailsFile;
    if (!fuzz::writeFile(path, data, size))
        return 0;
    std::vector<PendingMail> read;
    const char* why = nullptr;
    const int r = takePendingMails(read, &why);
    if (access(path.c_str(), F_OK) == 0 || (r < 0) != (why != nullptr) || (r < 0) != read.empty())
        __builtin_trap();
    if (r < 0)
        return 0;
    for (const PendingMail& m : read) {
        const NotiEvent& e = m.event;
        if ((e.event & (e.event - 1)) != 0 || (e.event & evRingEvents) != e.event || m.postedAt < 0 ||
            (e.event == evParamBackup && e.value != -1) || !terminated(e.text1, sizeof e.text1) ||
            !terminated(e.text2, sizeof e.text2) || !terminated(e.text3, sizeof e.text3) ||
            !terminated(e.text4, sizeof e.text4))
            __builtin_trap();
    }
    if (encodePendingMails(read.data(), int(read.size())) != fuzz::text(data, size))
        __builtin_trap();
    return 0;
}
