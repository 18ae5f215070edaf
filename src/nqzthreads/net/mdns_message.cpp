#include "mdns_message.h"

#include <algorithm>
#include <array>
#include <cstring>

constexpr int MdnsEngine::kDelays[4];

namespace {
constexpr size_t kHeader = 12;
constexpr size_t kMaxName = 255;
constexpr int kMaxCounts = 100;
constexpr uint16_t kClassIn = 1;
constexpr uint16_t kCacheFlush = 0x8000;
constexpr uint16_t kFlagsResponse = 0x8400;
constexpr uint16_t kFlagTc = 0x0200;

uint16_t be16(const uint8_t* p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

bool sameLabel(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = x - 'A' + 'a';
        if (y >= 'A' && y <= 'Z')
            y = y - 'A' + 'a';
        if (x != y)
            return false;
    }
    return true;
}

// Unsigned byte order of two byte strings (a shorter prefix is lower).
int compareBytes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    const size_t n = std::min(a.size(), b.size());
    int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
    if (c)
        return c < 0 ? -1 : 1;
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

void putLabels(std::vector<uint8_t>& out, const std::vector<std::string>& labels)
{
    for (const std::string& l : labels) {
        out.push_back(uint8_t(l.size()));
        out.insert(out.end(), l.begin(), l.end());
    }
    out.push_back(0);
}

enum class NameKind { Foreign, Host, Instance, Service };

// Builds the messages of one kind, each with its own name compression.
class Writer {
public:
    Writer(uint16_t id, uint16_t flags, size_t splitAt) : id_(id), flags_(flags), splitAt_(splitAt)
    {
        open();
    }
    // Question bytes that head every message (a unicast answer repeats the
    // query's questions): they sit at the same offset as in the query, so
    // its compression pointers stay valid. Before the first record only.
    void repeatQuestions(const uint8_t* bytes, size_t length, uint16_t count)
    {
        questions_.assign(bytes, bytes + length);
        questionCount_ = count;
        msgs_.clear();
        counts_.clear();
        offsets_.clear();
        open();
    }

    enum Section { Question = 0, Answer = 1, Authority = 2, Additional = 3 };

    // Starts a record of section; false when no further record fits.
    bool begin(Section s)
    {
        if (used_ > MdnsEngine::kMaxBody || overflow_)
            return false;
        // A message holding only the repeated questions takes the record.
        if (cur().size() - kHeader > splitAt_ && cur().size() > kHeader + questions_.size()) {
            if (msgs_.size() >= size_t(MdnsEngine::kMaxMessages)) {
                overflow_ = true;
                return false;
            }
            open();
        }
        section_ = s;
        return true;
    }
    void end() { ++counts_.back()[section_]; }

    void u8(uint8_t v) { put(&v, 1); }
    void u16(uint16_t v)
    {
        uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
        put(b, 2);
    }
    void u32(uint32_t v)
    {
        uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        put(b, 4);
    }
    void put(const void* p, size_t n)
    {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        cur().insert(cur().end(), b, b + n);
        used_ += n;
    }
    size_t pos() const { return msgs_.back().size(); }
    void patch16(size_t at, uint16_t v)
    {
        cur()[at] = uint8_t(v >> 8);
        cur()[at + 1] = uint8_t(v);
    }

    // Names: pointers to what this message already holds.
    void name(const MdnsEngine& e, NameKind k, int row)
    {
        Offsets& o = offsets_.back();
        switch (k) {
        case NameKind::Host:
            if (pointer(o.host))
                return;
            o.host = uint16_t(pos());
            label(e.hostLabel);
            local();
            return;
        case NameKind::Service:
            if (pointer(o.service[row]))
                return;
            o.service[row] = uint16_t(pos());
            label(e.rows[row].service);
            if (pointer(o.tcp))
                return;
            o.tcp = uint16_t(pos());
            label("_tcp");
            local();
            return;
        case NameKind::Instance:
            if (pointer(o.instance[row]))
                return;
            o.instance[row] = uint16_t(pos());
            label(e.instanceLabel());
            name(e, NameKind::Service, row);
            return;
        case NameKind::Foreign:
            return;
        }
    }

    std::vector<std::vector<uint8_t>> finish()
    {
        if (overflow_)
            msgs_.resize(1);
        // A message without records is not sent.
        while (!msgs_.empty() && msgs_.back().size() == kHeader + questions_.size()) {
            msgs_.pop_back();
            counts_.pop_back();
        }
        for (size_t m = 0; m < msgs_.size(); ++m) {
            std::vector<uint8_t>& b = msgs_[m];
            uint16_t f = flags_;
            if (m + 1 < msgs_.size())
                f |= kFlagTc;
            b[0] = uint8_t(id_ >> 8);
            b[1] = uint8_t(id_);
            b[2] = uint8_t(f >> 8);
            b[3] = uint8_t(f);
            for (int s = 0; s < 4; ++s) {
                b[4 + 2 * s] = uint8_t(counts_[m][s] >> 8);
                b[5 + 2 * s] = uint8_t(counts_[m][s]);
            }
        }
        return std::move(msgs_);
    }

private:
    struct Offsets {
        uint16_t local = 0, tcp = 0, host = 0, service[MdnsEngine::kRows] = {},
                 instance[MdnsEngine::kRows] = {};
    };
    std::vector<uint8_t>& cur() { return msgs_.back(); }
    void open()
    {
        msgs_.emplace_back(kHeader, 0);
        msgs_.back().insert(msgs_.back().end(), questions_.begin(), questions_.end());
        counts_.push_back({questionCount_, 0, 0, 0});
        offsets_.emplace_back();
    }
    bool pointer(uint16_t off)
    {
        if (!off)
            return false;
        u16(uint16_t(0xC000 | off));
        return true;
    }
    void label(const std::string& l)
    {
        const size_t n = std::min<size_t>(l.size(), 63);
        u8(uint8_t(n));
        put(l.data(), n);
    }
    void local()
    {
        Offsets& o = offsets_.back();
        if (pointer(o.local))
            return;
        o.local = uint16_t(pos());
        label("local");
        u8(0);
    }

    uint16_t id_, flags_;
    size_t splitAt_;
    std::vector<std::vector<uint8_t>> msgs_;
    std::vector<std::array<uint16_t, 4>> counts_;
    std::vector<Offsets> offsets_;
    Section section_ = Question;
    size_t used_ = 0;
    bool overflow_ = false;
    std::vector<uint8_t> questions_;
    uint16_t questionCount_ = 0;
};
}  // namespace

bool mdnsReadName(const uint8_t* msg, size_t length, size_t& pos, std::vector<std::string>& labels)
{
    labels.clear();
    size_t p = pos, total = 1;
    bool jumped = false;
    // A pointer must go back before the labels it ends, so no name loops.
    size_t limit = p;
    for (;;) {
        if (p >= length)
            return false;
        const uint8_t len = msg[p];
        if ((len & 0xC0) == 0xC0) {
            if (p + 1 >= length)
                return false;
            const size_t target = size_t(len & 0x3F) << 8 | msg[p + 1];
            if (!jumped)
                pos = p + 2;
            jumped = true;
            if (target >= limit)
                return false;
            limit = target;
            p = target;
            continue;
        }
        if (len & 0xC0)
            return false;
        if (len == 0) {
            if (!jumped)
                pos = p + 1;
            return true;
        }
        if (p + 1 + len > length)
            return false;
        total += size_t(len) + 1;
        if (total > kMaxName)
            return false;
        labels.emplace_back(reinterpret_cast<const char*>(msg + p + 1), len);
        p += 1 + len;
    }
}

MdnsEngine::MdnsEngine()
{
    rows[0].service = "_https";
    rows[0].port = 443;
    rows[1].service = "_http";
    rows[1].port = 80;
}

void MdnsEngine::clearBits()
{
    for (MdnsRow& r : rows)
        r.pending = r.additional = 0;
}

bool MdnsEngine::anyPending() const
{
    for (const MdnsRow& r : rows)
        if (r.pending)
            return true;
    return false;
}

std::vector<uint8_t> MdnsEngine::srvData(int r) const
{
    std::vector<uint8_t> d = {0, 0, 0, 0, uint8_t(rows[r].port >> 8), uint8_t(rows[r].port)};
    putLabels(d, {hostLabel, "local"});
    return d;
}

namespace {
struct Name {
    NameKind kind = NameKind::Foreign;
    int row = 0;
};

Name classify(const MdnsEngine& e, const std::vector<std::string>& l)
{
    if (l.size() == 2 && sameLabel(l[0], e.hostLabel) && sameLabel(l[1], "local"))
        return {NameKind::Host, 0};
    for (int r = 0; r < MdnsEngine::kRows; ++r) {
        if (!e.rowUsed(r))
            continue;
        if (l.size() == 3 && sameLabel(l[0], e.rows[r].service) && sameLabel(l[1], "_tcp") &&
            sameLabel(l[2], "local"))
            return {NameKind::Service, r};
        if (l.size() == 4 && sameLabel(l[0], e.instanceLabel()) &&
            sameLabel(l[1], e.rows[r].service) && sameLabel(l[2], "_tcp") &&
            sameLabel(l[3], "local"))
            return {NameKind::Instance, r};
    }
    return {};
}

uint8_t hostBit(const IpAddr& own)
{
    return own.isV6() ? kMdnsAaaa : kMdnsA;
}

// The records a question of type for one of our names asks for.
uint8_t questionBits(const Name& n, uint16_t type, const IpAddr& own)
{
    if (n.kind == NameKind::Host)
        return kMdnsHost;
    switch (type) {
    case kDnsA:
        return kMdnsA;
    case kDnsPtr:
        return kMdnsPtr;
    case kDnsTxt:
        return kMdnsTxt;
    case kDnsAaaa:
        return kMdnsAaaa;
    case kDnsSrv:
        return kMdnsSrv;
    case kDnsAny:
        return uint8_t(kMdnsSrv | kMdnsTxt | hostBit(own) |
                       (n.kind == NameKind::Service ? kMdnsPtr : 0));
    default:
        return 0;
    }
}

// One question: its name (classified) and type; pos moves past it. False
// when it does not read whole.
bool readQuestion(const MdnsEngine& e, const uint8_t* msg, size_t length, size_t& pos,
                  std::vector<std::string>& labels, Name& n, uint16_t& type)
{
    if (!mdnsReadName(msg, length, pos, labels) || pos + 4 > length)
        return false;
    type = be16(msg + pos);
    pos += 4;
    n = classify(e, labels);
    return true;
}

// The question section of a unicast query: where it ends and what it asks
// of each row. False when it does not read whole.
bool askedByQuery(const MdnsEngine& e, const uint8_t* msg, size_t length, size_t& end,
                  uint16_t& count, uint8_t (&asked)[MdnsEngine::kRows])
{
    if (!msg || length < kHeader)
        return false;
    count = be16(msg + 4);
    size_t pos = kHeader;
    std::vector<std::string> labels;
    for (int q = 0; q < count; ++q) {
        Name n;
        uint16_t type;
        if (!readQuestion(e, msg, length, pos, labels, n, type))
            return false;
        if (n.kind != NameKind::Foreign)
            asked[n.row] |= questionBits(n, type, e.ownAddr);
    }
    end = pos;
    return true;
}

// The question section: what is asked of our names becomes pending; a
// question for all instances (or their pointers) sets the delayed answer at
// the next of the delays. False when a question does not read whole.
bool readQuestions(MdnsEngine& e, const uint8_t* msg, size_t length, size_t& pos, int count,
                   int64_t now, std::vector<std::string>& labels)
{
    for (int q = 0; q < count; ++q) {
        Name n;
        uint16_t type;
        if (!readQuestion(e, msg, length, pos, labels, n, type))
            return false;
        if (n.kind == NameKind::Foreign)
            continue;
        if (n.kind == NameKind::Host) {
            e.rows[0].pending |= kMdnsHost;
            continue;
        }
        const uint8_t bits = questionBits(n, type, e.ownAddr);
        if (!bits)
            continue;
        if (n.kind == NameKind::Service) {
            for (MdnsRow& r : e.rows)
                r.pending |= bits | kMdnsShared;
        } else {
            e.rows[n.row].pending |= bits;
        }
        if (type == kDnsPtr || (type == kDnsAny && n.kind == NameKind::Service)) {
            e.answerDueAt = now + MdnsEngine::kDelays[e.delayIndex];
            e.delayIndex = (e.delayIndex + 1) % 4;
        }
    }
    return true;
}

// A resource record of the answer or authority section.
struct ReadRecord {
    Name name;
    uint16_t type;
    uint32_t ttl;
    size_t rdata;  // offset of its data in the message
    size_t rdlen;
};

// Conflicts: our host name with another address, our instance with another
// SRV. A lost one (or one in an answer while probing) renames; one within
// 50 ticks of the last of its kind sends probing back; else probing starts
// again. True when the record is done with: a conflict, or an SRV whose
// target does not read.
bool recordConflicts(MdnsEngine& e, const uint8_t* msg, const ReadRecord& rec, bool answer,
                     int64_t now, MdnsEngine::Result& res)
{
    const Name& n = rec.name;
    std::vector<uint8_t> theirs, ours;
    bool host = false;
    if (n.kind == NameKind::Host && rec.type == kDnsA && rec.rdlen == 4) {
        theirs.assign(msg + rec.rdata, msg + rec.rdata + 4);
        const uint32_t w = e.ipAddr.ipv4();
        ours.assign(reinterpret_cast<const uint8_t*>(&w), reinterpret_cast<const uint8_t*>(&w) + 4);
        host = true;
    } else if (n.kind == NameKind::Instance && rec.type == kDnsSrv && rec.rdlen >= 7) {
        size_t t = rec.rdata + 6;
        std::vector<std::string> target;
        if (!mdnsReadName(msg, rec.rdata + rec.rdlen, t, target))
            return true;
        theirs.assign(msg + rec.rdata, msg + rec.rdata + 6);
        putLabels(theirs, target);
        ours = e.srvData(n.row);
        // Names compare without regard to case.
        if (theirs.size() == ours.size() &&
            std::equal(theirs.begin(), theirs.begin() + 6, ours.begin()) && target.size() == 2 &&
            sameLabel(target[0], e.hostLabel) && sameLabel(target[1], "local"))
            theirs = ours;
    }
    if (theirs.empty() || theirs == ours)
        return false;
    int64_t& last = host ? e.lastHostConflict : e.lastServiceConflict;
    if (compareBytes(ours, theirs) < 0 || (e.probeState < kMdnsRunning && answer)) {
        if (e.rename)
            e.rename();
        res.conflict = true;
    } else if (now - last < 50) {
        res.conflict = true;
    } else {
        last = now;
        e.probeState = kMdnsProbeRestart;
    }
    return true;
}

// Known answers: a record of ours the asker holds with more than half its
// time to live left is not answered.
void dropKnownAnswer(MdnsEngine& e, const uint8_t* msg, const ReadRecord& rec)
{
    const Name& n = rec.name;
    if (rec.type == kDnsPtr && n.kind == NameKind::Service) {
        size_t t = rec.rdata;
        std::vector<std::string> target;
        if (!mdnsReadName(msg, rec.rdata + rec.rdlen, t, target))
            return;
        const Name tn = classify(e, target);
        if (tn.kind == NameKind::Instance && rec.ttl > MdnsEngine::kTtlPtr / 2)
            e.rows[tn.row].pending &= uint8_t(~kMdnsPtr);
    } else if (n.kind == NameKind::Instance && rec.ttl > MdnsEngine::kTtl / 2) {
        if (rec.type == kDnsSrv)
            e.rows[n.row].pending &= uint8_t(~kMdnsSrv);
        else if (rec.type == kDnsTxt)
            e.rows[n.row].pending &= uint8_t(~kMdnsTxt);
    }
}

// One record of the answer (answer set) or authority section; false when
// it does not read whole.
bool readRecord(MdnsEngine& e, const uint8_t* msg, size_t length, size_t& pos, bool answer,
                int64_t now, std::vector<std::string>& labels, MdnsEngine::Result& res)
{
    if (!mdnsReadName(msg, length, pos, labels) || pos + 10 > length)
        return false;
    ReadRecord rec{Name(), be16(msg + pos), be32(msg + pos + 4), 0, be16(msg + pos + 8)};
    pos += 10;
    if (pos + rec.rdlen > length)
        return false;
    rec.rdata = pos;
    pos += rec.rdlen;
    rec.name = classify(e, labels);
    if (!recordConflicts(e, msg, rec, answer, now, res))
        dropKnownAnswer(e, msg, rec);
    return true;
}
}  // namespace

MdnsEngine::Result MdnsEngine::parse(const uint8_t* msg, size_t length, int64_t now)
{
    const Result res = parseSections(msg, length, now);
    // Until they are announced the names are not ours: whoever asks for
    // them while we probe (or probe again after a conflict) gets nothing,
    // or a browser would keep our records beside those of a host that
    // defends the name.
    if (probeState < kMdnsRunning) {
        clearBits();
        answerDueAt = 0;
    }
    return res;
}

MdnsEngine::Result MdnsEngine::parseSections(const uint8_t* msg, size_t length, int64_t now)
{
    Result res;
    if (!msg || length < kHeader) {
        res.dropped = true;
        return res;
    }
    res.id = be16(msg);
    res.flags = be16(msg + 2);
    int counts[4];
    int sum = 0;
    for (int s = 0; s < 4; ++s)
        sum += counts[s] = be16(msg + 4 + 2 * s);
    if (sum > kMaxCounts) {
        res.dropped = true;
        return res;
    }
    res.answerable = !(res.flags & 0x8000);
    size_t pos = kHeader;
    std::vector<std::string> labels;
    bool whole = readQuestions(*this, msg, length, pos, counts[0], now, labels);
    for (int s = 1; s <= 2 && whole; ++s)
        for (int k = 0; k < counts[s] && whole; ++k)
            whole = readRecord(*this, msg, length, pos, s == 1, now, labels, res);
    res.truncated = !whole;
    return res;
}

namespace {

constexpr int kRows = MdnsEngine::kRows;
constexpr uint32_t kTtl = MdnsEngine::kTtl;
constexpr uint32_t kTtlPtr = MdnsEngine::kTtlPtr;

// The records and questions of one message of the engine.
struct MessageWriter {
    MdnsEngine& e;
    Writer& w;
    uint16_t flushClass;  // the class of the unique records
    uint16_t addrType;    // A or AAAA, by the engine's address

    // One record; false when it did not fit.
    bool record(Writer::Section s, uint16_t type, int row, uint32_t ttl)
    {
        if (!w.begin(s))
            return false;
        NameKind owner = type == kDnsPtr          ? NameKind::Service
            : (type == kDnsA || type == kDnsAaaa) ? NameKind::Host
                                                  : NameKind::Instance;
        w.name(e, owner, row);
        w.u16(type);
        w.u16(type == kDnsPtr ? kClassIn : flushClass);
        w.u32(ttl);
        const size_t lenAt = w.pos();
        w.u16(0);
        const size_t start = w.pos();
        switch (type) {
        case kDnsA: {
            const uint32_t a = e.ownAddr.ipv4();
            w.put(&a, 4);
            break;
        }
        case kDnsAaaa:
            w.put(e.ownAddr.v6, 16);
            break;
        case kDnsSrv:
            w.u16(0);
            w.u16(0);
            w.u16(e.rows[row].port);
            w.name(e, NameKind::Host, 0);
            break;
        case kDnsTxt:
            w.u8(0);
            break;
        case kDnsPtr:
            w.name(e, NameKind::Instance, row);
            break;
        default:
            break;
        }
        w.patch16(lenAt, uint16_t(w.pos() - start));
        w.end();
        return true;
    }

    void question(NameKind k, int row, uint16_t type)
    {
        if (!w.begin(Writer::Question))
            return;
        w.name(e, k, row);
        w.u16(type);
        w.u16(kClassIn);
        w.end();
    }
};

// The host name's probe: the question, and the address as the record the
// name would have.
void writeHostProbe(MessageWriter& m)
{
    m.question(NameKind::Host, 0, kDnsAny);
    m.record(Writer::Authority, m.addrType, 0, kTtl);
}

// The instances' probe: every instance asked for, then its SRV record.
void writeServiceProbe(MessageWriter& m)
{
    for (int r = 0; r < kRows; ++r)
        if (m.e.rowUsed(r))
            m.question(NameKind::Instance, r, kDnsAny);
    for (int r = 0; r < kRows; ++r)
        if (m.e.rowUsed(r))
            m.record(Writer::Authority, kDnsSrv, r, kTtl);
}

// Every service pointer with time to live 0; none is due any more.
void writeGoodbye(MessageWriter& m)
{
    for (int r = 0; r < kRows; ++r)
        if (m.e.rowUsed(r))
            m.record(Writer::Answer, kDnsPtr, r, 0);
    for (MdnsRow& row : m.e.rows)
        row.pending &= uint8_t(~kMdnsPtr);
}

// Every record of every service, the address once; nothing stays due.
void writeAnnouncement(MessageWriter& m)
{
    bool hostDone = false;
    for (int r = 0; r < kRows; ++r) {
        if (!m.e.rowUsed(r))
            continue;
        m.record(Writer::Answer, kDnsSrv, r, kTtl);
        m.record(Writer::Answer, kDnsPtr, r, kTtlPtr);
        m.record(Writer::Answer, kDnsTxt, r, kTtl);
        if (!hostDone)
            m.record(Writer::Answer, m.addrType, 0, kTtl);
        hostDone = true;
        m.e.rows[r].pending = 0;
    }
}

// The records each row answers now: what is due, only what a unicast
// query asked (asked), and in an immediate answer neither shared records
// nor pointers.
void takeDue(MdnsEngine& e, int kind, const uint8_t* asked, uint8_t* take)
{
    for (int r = 0; r < kRows; ++r) {
        e.rows[r].additional = 0;
        if (!e.rowUsed(r))
            continue;
        uint8_t bits = e.rows[r].pending;
        if (kind == kMdnsLegacy)
            bits &= asked[r];
        if (kind == kMdnsImmediate) {
            if (bits & kMdnsShared)
                continue;
            bits &= uint8_t(~kMdnsPtr);
        }
        take[r] = bits;
    }
}

// The answers taken (the address once), each noting the records that
// should come with it; outside a unicast answer they are no longer due
// (a delayed answer settles the shared ones too). True when the address
// was answered.
bool writeAnswers(MessageWriter& m, int kind, const uint8_t* take, uint8_t* answered)
{
    const uint8_t ownHost = hostBit(m.e.ownAddr);
    bool hostAnswered = false;
    for (int r = 0; r < kRows; ++r) {
        const uint8_t bits = take[r];
        MdnsRow& row = m.e.rows[r];
        if (bits & kMdnsSrv) {
            m.record(Writer::Answer, kDnsSrv, r, kTtl);
            answered[r] |= kMdnsSrv;
            row.additional |= kMdnsHost;
        }
        if (bits & kMdnsPtr) {
            m.record(Writer::Answer, kDnsPtr, r, kTtlPtr);
            answered[r] |= kMdnsPtr;
            row.additional |= kMdnsSrv | kMdnsTxt | kMdnsHost;
        }
        if (bits & kMdnsTxt) {
            m.record(Writer::Answer, kDnsTxt, r, kTtl);
            answered[r] |= kMdnsTxt;
        }
        if ((bits & (kMdnsHost | ownHost)) != 0 && !hostAnswered) {
            m.record(Writer::Answer, m.addrType, 0, kTtl);
            hostAnswered = true;
        }
        if (kind != kMdnsLegacy)
            row.pending &= uint8_t(~(bits | (kind == kMdnsDelayed ? kMdnsShared : 0)));
    }
    return hostAnswered;
}

// The records the answers call for that are not answers themselves; the
// address once at most in the whole message.
void writeAdditionals(MessageWriter& m, const uint8_t* answered, bool hostAnswered)
{
    bool hostAdded = hostAnswered;
    for (int r = 0; r < kRows; ++r) {
        const uint8_t add = uint8_t(m.e.rows[r].additional & ~answered[r]);
        if (add & kMdnsSrv)
            m.record(Writer::Additional, kDnsSrv, r, kTtl);
        if (add & kMdnsTxt)
            m.record(Writer::Additional, kDnsTxt, r, kTtl);
        if ((add & kMdnsHost) && !hostAdded) {
            m.record(Writer::Additional, m.addrType, 0, kTtl);
            hostAdded = true;
        }
    }
}

}  // namespace

std::vector<std::vector<uint8_t>> MdnsEngine::build(int kind, const uint8_t* query,
                                                    size_t queryLength)
{
    uint16_t id = 0, flags = kFlagsResponse;
    // A unicast answer repeats the query's questions and answers only them.
    uint8_t asked[kRows] = {};
    size_t questionsEnd = 0;
    uint16_t questionCount = 0;
    if (kind == kMdnsLegacy) {
        if (!askedByQuery(*this, query, queryLength, questionsEnd, questionCount, asked))
            return {};
        id = be16(query);
        flags = uint16_t(be16(query + 2) | kFlagsResponse);
    }
    if (kind == kMdnsHostProbe || kind == kMdnsServiceProbe)
        flags = 0;
    Writer w(id, flags, splitAt);
    if (kind == kMdnsLegacy)
        w.repeatQuestions(query + kHeader, questionsEnd - kHeader, questionCount);
    const bool multicast =
        kind != kMdnsLegacy && kind != kMdnsHostProbe && kind != kMdnsServiceProbe;
    MessageWriter m{*this, w, multicast ? uint16_t(kClassIn | kCacheFlush) : kClassIn,
                    uint16_t(ownAddr.isV6() ? kDnsAaaa : kDnsA)};

    switch (kind) {
    case kMdnsHostProbe:
        writeHostProbe(m);
        break;
    case kMdnsServiceProbe:
        writeServiceProbe(m);
        break;
    case kMdnsGoodbye:
        writeGoodbye(m);
        break;
    case kMdnsAnnounce:
        writeAnnouncement(m);
        break;
    case kMdnsImmediate:
    case kMdnsLegacy:
    case kMdnsDelayed: {
        uint8_t take[kRows] = {};
        uint8_t answered[kRows] = {};
        takeDue(*this, kind, asked, take);
        const bool hostAnswered = writeAnswers(m, kind, take, answered);
        writeAdditionals(m, answered, hostAnswered);
        break;
    }
    default:
        break;
    }
    return w.finish();
}
