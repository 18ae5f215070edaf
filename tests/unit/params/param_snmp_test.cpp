/*
 * Exercises the SNMP side of parameters across their classes. RESERVE1 answers a status for type,
 * length and value without touching the value, and hidden or non-SNMP parameters answer
 * kNoSuchName. ACTION stores a value, and UNDO restores each object's own prior value. COMMIT
 * commits, logs once and saves the file. getBySnmp returns each class's byte form. Each test
 * builds a fresh FixtureTable.
 */
#include "fixture.h"
#include <gtest/gtest.h>
#include <cstring>

namespace {
using namespace psnmp;

struct SnmpCase {
    const char* key;
    int type;
    std::string bytes;  // the value as the agent hands it
    // A nonzero length overrides bytes.size(), so a row can send a real long while stating a wrong
    // length.
    size_t length;      // 0 = bytes.size()
    int expected;
};

// Packs a long in host byte order into a string, the form in which integer values are handed to
// setBySnmp.
std::string asLong(long v)
{
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

void PrintTo(const SnmpCase& c, std::ostream* os)
{
    *os << c.key << "_type" << c.type << "_len" << (c.length ? c.length : c.bytes.size()) << "_gives"
        << c.expected;
}

class ParamSnmpReserve : public ::testing::TestWithParam<SnmpCase> {};

TEST_P(ParamSnmpReserve, AnswersTheStatus)
{
    FixtureTable t;
    const SnmpCase& c = GetParam();
    Param* p = t[c.key];
    std::string before = p->stored();
    EXPECT_EQ(p->setBySnmp(kReserve1, c.bytes.data(), c.type, c.length ? c.length : c.bytes.size()),
              c.expected);
    // The stored text is compared with the text captured before the call, so even accepted rows
    // must leave it alone.
    EXPECT_EQ(p->stored(), before) << "RESERVE1 never changes the value";
}

// Integers accept kInteger or kGauge32 but refuse octet text, and a stated length of 33 gives
// kWrongLength. Values outside the range and 1L<<32, which exceeds 32 bits, give kWrongValue. The
// boolean takes 1 but not 2. The secret needs octet text of 8 or more characters without a
// newline. dsv_accctrl_1 takes an integer row index, where 3 passes and -1 and 4 are refused.
// ntp_tzone takes its key as text. deltaload and moniflags answer kNoSuchName.
INSTANTIATE_TEST_SUITE_P(
    Param, ParamSnmpReserve,
    ::testing::Values(
        SnmpCase{"dsv_port", kOctetStr, "9300", 0, kWrongType},
        SnmpCase{"dsv_port", kInteger, asLong(9300), 33, kWrongLength},
        SnmpCase{"dsv_port", kInteger, asLong(0), 0, kWrongValue},
        SnmpCase{"dsv_port", kInteger, asLong(65536), 0, kWrongValue},
        SnmpCase{"dsv_port", kGauge32, asLong(9300), 0, 0},
        SnmpCase{"sw_features", kInteger, asLong(1L << 32), 0, kWrongValue},
        SnmpCase{"ipvlan_id_2", kInteger, asLong(1L << 32), 0, kWrongValue},
        SnmpCase{"ipvlan_id_2", kInteger, asLong(4094), 0, 0},
        SnmpCase{"monitoring", kInteger, asLong(2), 0, kWrongValue},
        SnmpCase{"monitoring", kInteger, asLong(1), 0, 0},
        SnmpCase{"admin_pwd", kInteger, asLong(1), 0, kWrongType},
        SnmpCase{"admin_pwd", kOctetStr, "abc", 0, kWrongLength},
        SnmpCase{"admin_pwd", kOctetStr, "abcdefg\n", 0, kWrongValue},
        SnmpCase{"admin_pwd", kOctetStr, "abcdefgh", 0, 0},
        SnmpCase{"disp_def", kOctetStr, "E1", 0, kWrongValue},
        SnmpCase{"disp_def", kOctetStr, "A1", 0, 0},
        SnmpCase{"ip_filter_1", kOctetStr, "10.0.0.0/40", 0, kWrongValue},
        SnmpCase{"ip_filter_1", kOctetStr, "10.0.0.0/8", 0, 0},
        SnmpCase{"fx_text", kOctetStr, std::string("a\0b", 3), 0, kWrongValue},
        SnmpCase{"trapcommu_1", kOctetStr, "public", 0, 0},
        SnmpCase{"dsv_accctrl_1", kInteger, asLong(4), 0, kWrongValue},
        SnmpCase{"dsv_accctrl_1", kInteger, asLong(-1), 0, kWrongValue},
        SnmpCase{"dsv_accctrl_1", kInteger, asLong(3), 0, 0},
        SnmpCase{"dsv_accctrl_1", kOctetStr, "key", 0, kWrongType},
        SnmpCase{"ntp_tzone", kOctetStr, "CST", 0, 0},
        SnmpCase{"ntp_tzone", kOctetStr, "XYZ", 0, kWrongValue},
        SnmpCase{"ntp_tzone", kInteger, asLong(1), 0, kWrongType},
        SnmpCase{"deltaload", kInteger, asLong(1), 0, kNoSuchName},
        SnmpCase{"moniflags", kInteger, asLong(1), 0, kNoSuchName}));

// Each row holds a value that the object would take if it were not hidden.
class ParamSnmpHidden : public ::testing::TestWithParam<SnmpCase> {};

TEST_P(ParamSnmpHidden, AnswersNoSuchName)
{
    FixtureTable t;
    const SnmpCase& c = GetParam();
    Param* p = t[c.key];
    // Adding PF_HIDDEN makes both RESERVE1 and getBySnmp refuse, even for values the parameter
    // would otherwise accept.
    p->addFlags(PF_HIDDEN);
    EXPECT_EQ(p->setBySnmp(kReserve1, c.bytes.data(), c.type, c.bytes.size()), c.expected);
    char out[64];
    size_t len;
    EXPECT_FALSE(p->getBySnmp(out, sizeof out, &len));
}

INSTANTIATE_TEST_SUITE_P(
    Param, ParamSnmpHidden,
    ::testing::Values(SnmpCase{"dsv_port", kInteger, asLong(9300), 0, kNoSuchName},
                      SnmpCase{"hw_filter_1", kOctetStr, std::string("\x00\x1a\x2b\x3c\x4d\x5e", 6), 0, kNoSuchName},
                      SnmpCase{"ip_addr", kIpAddress, std::string("\xc6\x12\x00\x01", 4), 0, kNoSuchName},
                      SnmpCase{"dns_primary", kOctetStr, "198.18.0.1", 0, kNoSuchName},
                      SnmpCase{"ipv6_addr", kOctetStr, "2001:db8::1", 0, kNoSuchName}));

TEST(ParamSnmp, ActionThenUndoRestoresAndClearsTheMark)
{
    FixtureTable t;
    long port = 9300, row = 2;
    Param* i = t["dsv_port"];
    Param* s = t["trapcommu_1"];
    Param* l = t["dsv_accctrl_1"];
    Param* k = t["ntp_tzone"];
    EXPECT_EQ(i->setBySnmp(kAction, &port, kInteger, sizeof port), 0);
    EXPECT_EQ(s->setBySnmp(kAction, "public", kOctetStr, 6), 0);
    // The list takes a row index by integer, and index 2 is stored as its key "ids".
    EXPECT_EQ(l->setBySnmp(kAction, &row, kInteger, sizeof row), 0);
    EXPECT_EQ(k->setBySnmp(kAction, "CST", kOctetStr, 3), 0);
    EXPECT_EQ(i->stored(), "9300");
    EXPECT_EQ(s->stored(), "public");
    EXPECT_EQ(l->stored(), "ids");
    EXPECT_EQ(k->stored(), "CST");
    for (Param* p : {i, s, l, k}) {
        EXPECT_TRUE(p->isChanged());
        // UNDO restores each class to its fixture value and clears the mark, so the text parameter
        // counts as default again.
        EXPECT_EQ(p->setBySnmp(kUndo, nullptr, 0, 0), 0);
        EXPECT_FALSE(p->isChanged());
    }
    EXPECT_EQ(i->stored(), "9200");
    EXPECT_EQ(s->stored(), "gorsel");
    EXPECT_EQ(l->stored(), "---");
    EXPECT_EQ(k->stored(), "CET/CEST (EU)");
    EXPECT_TRUE(static_cast<PCharP*>(s)->isDefault());
}

// The agent runs every ACTION of a request, then every UNDO: each object
// must get its own old value back.
TEST(ParamSnmp, TwoObjectsOfOneClassUndoIndependently)
{
    FixtureTable t;
    Param* a = t["dsv_port"];
    Param* b = t["ipvlan_id_2"];
    long va = 9300, vb = 7;
    a->setBySnmp(kAction, &va, kInteger, sizeof va);
    b->setBySnmp(kAction, &vb, kInteger, sizeof vb);
    a->setBySnmp(kUndo, nullptr, 0, 0);
    b->setBySnmp(kUndo, nullptr, 0, 0);
    // Each object's UNDO restores its own prior value: 9200 for a and 2 for b, although both are
    // integers handled in one request.
    EXPECT_EQ(a->stored(), "9200");
    EXPECT_EQ(b->stored(), "2");
}

TEST(ParamSnmp, CommitCommitsAndSavesOncePerObject)
{
    TempRoot root;
    FixtureTable t;
    t["monitoring"]->setFromString("on");
    t["moniflags"]->setFromString("4");
    // Committing and resetting the fixture's log first makes the dsv_port commit the only entry
    // counted.
    t.table.commit();
    t.fx.reset();
    long port = 9300;
    Param* p = t["dsv_port"];
    ASSERT_EQ(p->setBySnmp(kReserve1, &port, kInteger, sizeof port), 0);
    ASSERT_EQ(p->setBySnmp(kAction, &port, kInteger, sizeof port), 0);
    ASSERT_EQ(p->setBySnmp(kCommit, &port, kInteger, sizeof port), 0);
    EXPECT_FALSE(p->isChanged());
    ASSERT_EQ(t.fx.logs.size(), 1u);
    EXPECT_EQ(t.fx.logs[0], "4:286:Parameter: dsv_port was changed:\"9300\".");
    EXPECT_NE(root.read("/etc/params.dat").find(" = 9300\n"), std::string::npos);

    Param* s = t["trapcommu_1"];
    ASSERT_EQ(s->setBySnmp(kAction, "public", kOctetStr, 6), 0);
    ASSERT_EQ(s->setBySnmp(kCommit, "public", kOctetStr, 6), 0);
    // After COMMIT there is no saved old value, so UNDO still answers 0 but leaves "public" in
    // place.
    EXPECT_EQ(s->setBySnmp(kUndo, nullptr, 0, 0), 0) << "nothing saved after commit";
    EXPECT_EQ(s->stored(), "public");
}

TEST(ParamSnmp, GetForms)
{
    FixtureTable t;
    char buf[64];
    size_t len = 0;
    // Integers come back as 4 bytes, text as its bytes without a terminator, and a 3-byte buffer
    // is too small for "gorsel". A set secret reads as "****", while an empty one reads as empty.
    // The list dsv_accctrl_2 reads as its row index, 3 for "keyids". ntp_tzone reads as its key
    // text, and deltaload cannot be read at all.
    ASSERT_TRUE(t["dsv_port"]->getBySnmp(buf, sizeof buf, &len));
    int32_t v;
    std::memcpy(&v, buf, 4);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(v, 9200);

    ASSERT_TRUE(t["trapcommu_1"]->getBySnmp(buf, sizeof buf, &len));
    EXPECT_EQ(std::string(buf, len), "gorsel");
    EXPECT_FALSE(t["trapcommu_1"]->getBySnmp(buf, 3, &len)) << "buffer too small";

    ASSERT_TRUE(t["admin_pwd"]->getBySnmp(buf, sizeof buf, &len));
    EXPECT_EQ(len, 0u) << "an empty secret is empty";
    t["admin_pwd"]->setFromString("password1");
    ASSERT_TRUE(t["admin_pwd"]->getBySnmp(buf, sizeof buf, &len));
    EXPECT_EQ(std::string(buf, len), "****");

    t["dsv_accctrl_2"]->setFromString("keyids");
    ASSERT_TRUE(t["dsv_accctrl_2"]->getBySnmp(buf, sizeof buf, &len));
    std::memcpy(&v, buf, 4);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(v, 3);

    t["ntp_tzone"]->setFromString("CST");
    ASSERT_TRUE(t["ntp_tzone"]->getBySnmp(buf, sizeof buf, &len));
    EXPECT_EQ(std::string(buf, len), "CST");

    EXPECT_FALSE(t["deltaload"]->getBySnmp(buf, sizeof buf, &len));
}

// Overrides only the pure virtual pieces and leaves setBySnmp to Param, so the base behaviour can
// be observed.
class BareParam : public Param {
public:
    BareParam() : Param("fx_bare", 0, nullptr, 0) {}
    bool check(const char*) override { return true; }
    int toString(char*, size_t, bool) override { return 0; }
    int print(FILE*) override { return 0; }
    bool set(const char*, int) override { return true; }
    bool hasValue() override { return false; }
    bool getBySnmp(void*, size_t, size_t*) override { return false; }
};

TEST(ParamSnmp, BaseClassAnswersNoAccess)
{
    BareParam p;
    testing::internal::CaptureStdout();
    // The base setBySnmp prints an error line and answers kNoAccess.
    EXPECT_EQ(p.setBySnmp(kReserve1, nullptr, 0, 0), kNoAccess);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: Call base Param class setBySnmp function ?!\n");
}

}  // namespace
