// The events an orderly end could not mail: the file's reader (what it
// refuses), what the end keeps and what the next start puts back.
#include "notify_task_fixture.h"
#include "paths.h"
#include "pending_mails.h"
#include "param_access.h"
#include "paramdefs.h"
#include "wallclock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds a PendingMail for the tests. It is zero-initialised first, so unused bytes are zero, and
// then event, value and postedAt are set. Each text is copied with snprintf, which cuts it to the
// field's size and always ends it with a NUL, so a text longer than its field arrives shortened
// instead of overrunning it.
PendingMail pending(uint32_t event, int value, time_t at, const char* t1, const char* t2 = "",
                    const char* t3 = "", const char* t4 = "")
{
    PendingMail m{};
    m.event.event = event;
    m.event.value = value;
    m.postedAt = at;
    std::snprintf(m.event.text1, sizeof m.event.text1, "%s", t1);
    std::snprintf(m.event.text2, sizeof m.event.text2, "%s", t2);
    std::snprintf(m.event.text3, sizeof m.event.text3, "%s", t3);
    std::snprintf(m.event.text4, sizeof m.event.text4, "%s", t4);
    return m;
}

// Passes a std::string of raw bytes to decodePendingMails. The tests take a null return as success
// and otherwise compare the returned text with the reason they expect.
const char* decode(const std::string& bytes, std::vector<PendingMail>& out)
{
    return decodePendingMails(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
}

TEST(PendingMailsFile, RoundTripKeepsEventsTimesTextsAndOrder)
{
    // The texts fill text1 and text2 with 128 characters, text3 with 32 and text4 with 64. The
    // refusal test below shows that 129 in text1 and 33 in text3 are refused, so this first event
    // checks the longest texts the reader takes.
    const std::string t128(128, 'm'), t32(32, 's'), t64(64, 'o');
    const PendingMail in[] = {
        pending(evDevConnected, 1, 1772546709, t128.c_str(), t128.c_str(), t32.c_str(),
                t64.c_str()),
        pending(evNetLink, 0x10, 1772546710, ""),
        pending(evParamBackup, 7, 0, "-?-", "-?-", "-?-", "-?-"),
    };
    std::vector<PendingMail> out;
    // encodePendingMails gets the array and a count of three. Decoding what it writes must give no
    // reason, so the null comparison is the whole success check.
    ASSERT_EQ(nullptr, decode(encodePendingMails(in, 3), out));
    ASSERT_EQ(3u, out.size());
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(in[i].event.event, out[i].event.event);
        EXPECT_EQ(in[i].postedAt, out[i].postedAt);
        EXPECT_STREQ(in[i].event.text1, out[i].event.text1);
        EXPECT_STREQ(in[i].event.text2, out[i].event.text2);
        EXPECT_STREQ(in[i].event.text3, out[i].event.text3);
        EXPECT_STREQ(in[i].event.text4, out[i].event.text4);
    }
    // Values are checked outside the loop because they do not all come back unchanged: the first
    // event keeps its 1, while the backup, posted with 7, is read back as -1 below.
    EXPECT_EQ(1, out[0].event.value);
    // A descriptor means nothing after the start: the file carries none.
    EXPECT_EQ(-1, out[2].event.value);
}

// A file written by hand: the header with its own count and length, and
// events with their own text lengths.
struct RawEvent {
    // The defaults give a well-formed disconnect event with four short texts. Each refusal case
    // below changes one field of it, so each case has exactly one fault.
    uint32_t event = evDevDisconnected;
    int32_t value = 2;
    int64_t time = 1772546709;
    std::vector<std::string> texts = {"Acme", "Stick", "S1", "frank"};
    std::vector<int> lengths;  // given lengths, else the texts'
};

// Appends the low `bytes` bytes of v, least significant first. For example, put(out, 0x1234, 2)
// appends 0x34 and then 0x12.
void put(std::string& out, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += char((v >> (8 * i)) & 0xff);
}

// Each event is laid out as a 4-byte event, a 4-byte value, an 8-byte time, four one-byte text
// lengths and then the text bytes. With the defaults this is 4+4+8+4 plus 4+5+2+5 text bytes,
// which is 36 bytes per event.
std::string rawEvents(const std::vector<RawEvent>& events)
{
    std::string out;
    for (const RawEvent& e : events) {
        put(out, e.event, 4);
        put(out, uint32_t(e.value), 4);
        put(out, uint64_t(e.time), 8);
        for (size_t i = 0; i < 4; ++i)
            out += char(i < e.lengths.size() ? e.lengths[i] : int(e.texts[i].size()));
        for (const std::string& t : e.texts)
            out += t;
    }
    return out;
}

// Writes a 4-byte magic, a 1-byte version, a 1-byte event count and a 2-byte little-endian body
// length, followed by the body. A count of -1 means the real number of events, and lengthDelta
// moves the stated length away from the real one. For two default events the header says 72 and
// the file is 80 bytes.
std::string rawFile(const std::vector<RawEvent>& events, int count = -1, int lengthDelta = 0,
                    const char* magic = "PEND", int version = 1)
{
    const std::string body = rawEvents(events);
    // Exactly four characters of magic are copied, so every magic passed here must have at least
    // four.
    std::string out(magic, 4);
    out += char(version);
    out += char(count < 0 ? int(events.size()) : count);
    put(out, uint64_t(int64_t(body.size()) + lengthDelta), 2);
    return out + body;
}

// Returns a default RawEvent after `change` has run on it. The captureless lambdas in the cases
// convert to this function pointer.
RawEvent eventWith(void (*change)(RawEvent&))
{
    RawEvent e;
    change(e);
    return e;
}

TEST(PendingMailsFile, RefusesWhatTheEndDoesNotWrite)
{
    // The reader is first shown to accept good. Each case then differs from good in one respect,
    // so each refusal can be put down to that one change.
    const std::string good = rawFile({RawEvent{}, RawEvent{}});
    struct Case {
        const char* name;
        const char* why;  // what the reader says (the log line's reason)
        std::string bytes;
    };
    // Worked lengths for the cases: adding "x" makes an 81-byte file whose header still says 72,
    // and dropping three bytes leaves 69 bytes where 72 are stated. Both give "wrong length". A
    // count higher than the events present, with the length right, gives "truncated" instead.
    const Case cases[] = {
        {"empty file", "not a file of pending mails", ""},
        {"header cut short", "not a file of pending mails", good.substr(0, 5)},
        {"another file", "not a file of pending mails", rawFile({RawEvent{}}, -1, 0, "PARM")},
        {"version 2", "unknown version", rawFile({RawEvent{}}, -1, 0, "PEND", 2)},
        {"no event", "wrong number of events", rawFile({}, 0)},
        {"17 events", "wrong number of events", rawFile(std::vector<RawEvent>(17))},
        {"length beyond the file", "wrong length", rawFile({RawEvent{}}, -1, 1)},
        {"bytes after the length", "wrong length", good + "x"},
        {"file cut inside an event", "wrong length", good.substr(0, good.size() - 3)},
        {"count of two, one event", "truncated", rawFile({RawEvent{}}, 2)},
        {"count of one, two events", "bytes after the last event",
         rawFile({RawEvent{}, RawEvent{}}, 1)},
        {"event 0", "unknown event", rawFile({eventWith([](RawEvent& e) { e.event = 0; })})},
        {"two event bits", "unknown event",
         rawFile({eventWith([](RawEvent& e) { e.event = evDevAttached | evDevDetached; })})},
        {"restart (never in the ring)", "unknown event",
         rawFile({eventWith([](RawEvent& e) { e.event = evRestart; })})},
        {"message code", "unknown event",
         rawFile({eventWith([](RawEvent& e) { e.event = evLastMails; })})},
        {"text1 of 129", "text too long",
         rawFile({eventWith([](RawEvent& e) { e.texts[0] = std::string(129, 'm'); })})},
        {"text3 of 33", "text too long",
         rawFile({eventWith([](RawEvent& e) { e.texts[2] = std::string(33, 's'); })})},
        {"text4 of 255 announced, 5 there", "text too long", rawFile({eventWith([](RawEvent& e) {
             // The announced 255 is longer than text4 may be. The case expects "text too long"
             // rather than "truncated", even though only 5 bytes follow.
             e.lengths = {4, 5, 2, 255};
         })})},
        {"text4 of 10 announced, 5 there", "truncated", rawFile({eventWith([](RawEvent& e) {
             // A length of 10 is allowed for text4, but after the first three texts (11 bytes)
             // only 5 bytes are left. The reader runs out of input and reports "truncated".
             e.lengths = {4, 5, 2, 10};
         })})},
        {"NUL inside a text", "text with a NUL",
         rawFile({eventWith([](RawEvent& e) { e.texts[1] = std::string("St\0ck", 5); })})},
        {"backup with a descriptor", "parameter backup with a descriptor",
         rawFile({eventWith([](RawEvent& e) {
             // A backup is refused when its value is 0. The round trip above shows that a backup's
             // value is read back as -1.
             e.event = evParamBackup;
             e.value = 0;
         })})},
        {"time before 1970", "time before 1970",
         rawFile({eventWith([](RawEvent& e) { e.time = -1; })})},
    };
    std::vector<PendingMail> out;
    ASSERT_EQ(nullptr, decode(good, out));
    EXPECT_EQ(2u, out.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeding out with one element before each decode shows that every refusal leaves out
        // empty rather than keeping stale entries.
        out.assign(1, PendingMail{});
        EXPECT_STREQ(c.why, decode(c.bytes, out));
        EXPECT_TRUE(out.empty());
    }
}

// ---- the end and the next start ----

class PendingMailsTask : public TaskFixture {
protected:
    void SetUp() override
    {
        TaskFixture::SetUp();
        // A recipient and the system and USB event switches are set so that events are mailed at
        // all. NothingKeptWhenEventsAreNotMailed clears the recipient to test the opposite.
        paramSet(pk::mailto_, 1, "a@example.org");
        paramSet(pk::notisys_, 1, "on");
        paramSet(pk::notiusb_, 1, "on");
        file = sysPath(kPendingMailsFile);
        // mkdir's result is ignored, so a directory that already exists does no harm.
        for (const char* d : {"/var", "/tmp"})
            mkdir(sysPath(d).c_str(), 0755);
    }
    void TearDown() override
    {
        // noti may point at task, because the first task test sets it there, so it is cleared
        // right after the delete.
        delete task;
        noti = nullptr;
        TaskFixture::TearDown();
    }
    // A task with events on, as the configuration step leaves it.
    RecordingNotify* running()
    {
        delete task;
        // Each call replaces the previous task. g_task.clear() drops what configuration recorded,
        // so checks see only the mails the test itself causes.
        task = new RecordingNotify(false, nullptr);
        task->configure();
        g_task.clear();
        return task;
    }
    // The next start: an empty ring, notifications not on yet, the kept
    // events put back, then the configuration step.
    RecordingNotify* nextStart()
    {
        // Clearing noti and emptying the ring remove everything from the previous run. Whatever is
        // in the ring afterwards therefore came from the file.
        noti = nullptr;
        emptyRing();
        delete task;
        task = new RecordingNotify(false, nullptr);
        task->restorePendingMails();
        task->configure();
        g_task.clear();
        return task;
    }
    bool fileThere() const { return access(file.c_str(), F_OK) == 0; }
    // The first recipient's event mail for events.
    static std::string mailBody(uint32_t events)
    {
        // Only m[0] is read. A zero-length body gives an empty string, so a search in it simply
        // returns npos.
        Notify::EventMail m[2];
        Notify::composeEventMails(events, m);
        return m[0].body.length > 0 ? std::string(m[0].body.data, size_t(m[0].body.length)) : "";
    }

    RecordingNotify* task = nullptr;
    std::string file;
};

TEST_F(PendingMailsTask, MailFailedDuringTheEndIsMailedAfterTheNextStart)
{
    RecordingNotify* n = running();
    ASSERT_TRUE(NotiRing::post(evDevConnected, 2, "Acme", "Stick", "S1", "frank (198.18.0.7)"));
    // The two events are posted 60 s apart, and the body must show their event times one minute
    // apart. This shows that restored events keep their own posting times and not the time of the
    // new start.
    wallClockFix(kNow + 60);
    ASSERT_TRUE(NotiRing::post(evDevDisconnected, 2, "Acme", "Stick", "S1", "frank (198.18.0.7)"));
    // The last pass: the server refuses the mail.
    Notify::ending = true;
    // With delivered false the recorded send fails, so the single mail of this last pass is the
    // failed one that keepUnmailed must keep.
    g_task.delivered = false;
    n->loopPass();
    EXPECT_EQ(1u, g_task.mailsSeen().size());
    Notify::keepUnmailed();
    ASSERT_TRUE(fileThere());

    wallClockFix(kNow + 3600);
    nextStart();
    // The start that reads the file removes it, so the kept events are restored only once.
    EXPECT_FALSE(fileThere());
    // An event of the new start comes after them.
    noti = task;
    ASSERT_TRUE(NotiRing::post(evDevAttached, 3, "Other", "Disk", "D9"));
    const std::string body = mailBody(evUsbDeviceEvents);
    const size_t connected = body.find(
        "recently connected by frank (198.18.0.7)\r\n Event time   : 2026-03-03 14:05:09");
    const size_t released = body.find(
        "recently disconnected from frank (198.18.0.7)\r\n Event time   : 2026-03-03 14:06:09");
    // "Port  3" matches the new start's attach event, posted with value 3. The order checks then
    // require the restored events first, in the order they were posted.
    const size_t attached = body.find("Port  3");
    ASSERT_NE(std::string::npos, connected) << body;
    ASSERT_NE(std::string::npos, released) << body;
    ASSERT_NE(std::string::npos, attached) << body;
    EXPECT_LT(connected, released);
    EXPECT_LT(released, attached);
    // The new start's own event says no time of its own.
    EXPECT_EQ(std::string::npos, body.find("Event time", attached)) << body;
}

TEST_F(PendingMailsTask, WhatTheEndKeeps)
{
    struct Case {
        const char* name;
        bool ending;     // the mail goes during an orderly end
        bool delivered;  // and the server takes it
        bool kept;
    };
    const Case cases[] = {
        {"delivered during the end", true, true, false},
        {"failed outside an end: not tried again", false, false, false},
        {"failed during the end", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no file and an empty ring, so a file left by the previous case
        // cannot satisfy the check.
        unlink(file.c_str());
        emptyRing();
        RecordingNotify* n = running();
        ASSERT_TRUE(NotiRing::post(evNetLink, 0));
        Notify::ending = c.ending;
        g_task.delivered = c.delivered;
        n->loopPass();
        // keepUnmailed is called in every case, so the table alone decides whether a file appears.
        // Only a mail that failed during an orderly end is kept.
        Notify::keepUnmailed();
        EXPECT_EQ(c.kept, fileThere());
    }
}

// The end comes while the task is still delivering (the last pass runs out
// of time): the events of that mail are kept as well, so they may come twice.
TEST_F(PendingMailsTask, MailStillBeingDeliveredIsKept)
{
    RecordingNotify* n = running();
    ASSERT_TRUE(NotiRing::post(evDevDetached, 4, "Acme", "Stick", "S1"));
    // The hook, tied to evDevDetached, sets ending and calls keepUnmailed from inside the pass, so
    // the end comes while that mail is still under way.
    g_task.hookOn = evDevDetached;
    g_task.hook = [] {
        Notify::ending = true;
        Notify::keepUnmailed();
    };
    n->loopPass();
    // hookOn is reset so that later passes do not run the hook again.
    g_task.hookOn = 0;
    ASSERT_TRUE(fileThere());
    nextStart();
    EXPECT_NE(std::string::npos, mailBody(evUsbDeviceEvents).find("recently detached"))
        << mailBody(evUsbDeviceEvents);
}

TEST_F(PendingMailsTask, NothingKeptWhenEventsAreNotMailed)
{
    // With no recipient, running() leaves noti null, as the check below requires.
    paramSet(pk::mailto_, 1, "");
    running();
    ASSERT_EQ(nullptr, noti.load());
    // noti gets fakeNotify so the post can succeed. Even with an event in the ring, keepUnmailed
    // must write nothing because nobody is mailed.
    noti = fakeNotify();
    ASSERT_TRUE(NotiRing::post(evNetLink, 0));
    Notify::keepUnmailed();
    EXPECT_FALSE(fileThere());
}

TEST_F(PendingMailsTask, DroppedAtTheStartWhenNobodyIsMailedOrTheFileIsUnusable)
{
    const PendingMail one = pending(evNetLink, 0, kNow, "");
    struct Case {
        const char* name;
        std::string bytes;
        const char* mailto;
    };
    // sound is a well-formed file of one event. Each case spoils either the recipient or the file,
    // and every case must end with the file gone and nothing waiting.
    const std::string sound = encodePendingMails(&one, 1);
    const Case cases[] = {
        {"no recipient any more", sound, ""},
        {"file cut short", sound.substr(0, sound.size() - 1), "a@example.org"},
        {"not the file", "ip_addr = 198.18.0.2\n", "a@example.org"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rootFile(kPendingMailsFile, c.bytes);
        paramSet(pk::mailto_, 1, c.mailto);
        nextStart();
        EXPECT_FALSE(fileThere());
        // Only the low 16 bits of mailPending are required to be zero.
        EXPECT_EQ(0u, NotiRing::mailPending() & 0xffffu);
    }
}

// A parameter backup kept over the restart attaches the parameter file as
// it is saved.
TEST_F(PendingMailsTask, ParameterBackupAttachesTheSavedFile)
{
    // The parameter file is written before the restore, and the attachment must equal its text
    // exactly.
    rootFile("/etc/params.dat", "sys_descr = rack 3\n");
    paramSet(pk::notibup_, 1, "on");
    paramSet(pk::smtp_secure, "tls");
    // The backup is given -1 as its value, because a backup with value 0 is refused by the reader.
    const PendingMail backup = pending(evParamBackup, -1, kNow, "-?-", "-?-", "-?-", "-?-");
    // savePendingMails writes the file directly, so no running task or failed mail is needed
    // before nextStart reads it.
    ASSERT_TRUE(savePendingMails(&backup, 1));
    nextStart();
    Notify::EventMail m[2];
    ASSERT_TRUE(Notify::composeEventMails(evParamBackup, m));
    EXPECT_EQ("sys_descr = rack 3\n", std::string(m[0].attach.data, size_t(m[0].attach.length)));
}

}  // namespace
