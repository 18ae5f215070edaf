// Writing form fields into parameters, the generic form and the
// maintenance actions, on the real parameter table.
#include "form_keys.h"
#include "bootp.h"
#include "form_labels.h"
#include "form_pages.h"
#include "net_pages.h"
#include "pages_fixture.h"
#include "paramdefs.h"
#include "ptable.h"
#include "recording_task.h"
#include "web_service.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>

namespace {

using pages::PagesTest;
using pages::var;

// Restart requests recorded instead of ending the test process.
std::vector<int> g_restarts;
// Installed as the restart hook. Each restart request appends its delay to g_restarts, and the
// test process keeps running.
void recordRestart(int delay)
{
    g_restarts.push_back(delay);
}

// Uses the real parameter table with a fixed set of starting values. It builds POST requests whose
// form body and rights are set directly.
class WebForm : public PagesTest {
protected:
    // Also called at the top of each case in the table-driven tests, to restore the baseline
    // between cases without TearDown.
    void SetUp() override
    {
        PagesTest::SetUp();
        // Clearing here means every expectation on g_restarts covers only the current case.
        g_restarts.clear();
        webService().restart = recordRestart;
        // global_return carries the exit code a restart chose. Zeroing it lets each case see its
        // own code (0 warm, 2 cold).
        Task::global_return = 0;
        const char* const settings[][2] = {
            {"moniflags", "1"},       {"ip_addr", "198.18.0.2"}, {"sys_name", "box"}, {"dsv_tag_3", ""},
            {"dsv_tag_4", ""},        {"dsv_pkkey_3", ""},       {"smtp_pwd", "mailpw"},
            {"dns_primary", "0.0.0.0"},
        };
        // paramSet can give false when the value is already held, so equal current text is
        // accepted.
        for (const auto& kv : settings)
            ASSERT_TRUE(paramSet(kv[0], kv[1]) || paramText(kv[0]) == kv[1]) << kv[0];
        // commit clears the changed marks, so a later form is judged only by what it changes
        // itself.
        paramTable().commit();
        // crashes is a read-only status value. The tests compare it afterwards to show that no
        // form wrote it.
        crashes_ = paramText(pk::crashes);
    }
    void TearDown() override
    {
        webService().restart = nullptr;
        Task::global_return = 0;
    }
    // A request for path with the form (a POST body) and the rights of a
    // session; page row and number resolved as the routing does.
    std::unique_ptr<HttpRequest> request(const std::string& path, const std::string& form, int rights = 4)
    {
        // The form text lives in the fixture, so formStart and formEnd still point at valid bytes
        // after this function returns.
        form_ = form;
        std::unique_ptr<HttpRequest> r = pages::request(path, nullptr, HttpRequest::POST);
        r->formStart = &form_[0];
        r->formEnd = r->formStart + form_.size();
        // Finds the page row and page number as the routing would, so rights checks see the same
        // row as a real request.
        r->pageIndex = custom->findPage(path.c_str(), &r->pageNumber);
        // rights default to 4, the level the administrator rows use. -1 stands for no session.
        r->userLevel = rights;
        return r;
    }
    std::string form_;
    std::string crashes_;
};

// One form application: sessKeys state, the caller's rights, the page, the encoded form, the
// expected count of accepted fields and the stored texts expected afterwards.
struct ApplyCase {
    const char* what;
    bool logins;       // sessKeys
    int rights;
    const char* page;
    std::string form;
    int accepted;
    std::map<std::string, std::string> after;  // parameter texts afterwards
};

// The stored text of a parameter ("" when missing).
std::string stored(const std::string& key)
{
    // Missing keys give "" instead of failing, so a row can check a key the table may not hold.
    Param* p = paramTable().find(key.c_str());
    return p ? p->stored() : "";
}

// applyFormParams returns the number of fields it wrote. Unknown, misspelled, refused and
// forbidden fields are skipped without stopping the rest. No row may change crashes, admin_pwd or
// sessKeys.
TEST_F(WebForm, ApplyingFieldsWritesWhatTheRequestMayWrite)
{
    // Port keys are numbered after the ports. With 4 ports, port 3's key is dsv_pkkey_7 and port
    // 4's is dsv_pkkey_8.
    const int ports = product_params.usb_port_count;
    // At least 4 ports are needed so that port 4 exists for the other-port rows.
    ASSERT_GT(ports, 3);
    const std::string keyOfPort3 = "dsv_pkkey_" + std::to_string(3 + ports);
    const std::string keyOfPort4 = "dsv_pkkey_" + std::to_string(4 + ports);
    // Level 3, the USB manager with logins on, may write only the settings of the port its page is
    // numbered for, that port's key, and any port's tag on /security/usb.html. It may not write
    // sys_name, admin_pwd, sessKeys, other ports or network rows that carry the same number. Level
    // 4 writes all; level 2 and -1 write nothing. In the five-field row, dsv_2vlan_3 is counted
    // but not checked afterwards.
    const ApplyCase cases[] = {
        {"unknown key skipped", false, 4, "/network/dns.html", "nosuchkey=1&sys_name=a", 1, {{"sys_name", "a"}}},
        {"__ prefix dropped", false, 4, "/network/dns.html", "__ip_addr=198.18.0.7", 1, {{"ip_addr", "198.18.0.7"}}},
        {"upper-case first letter skipped", false, 4, "/network/dns.html", "Ip_addr=198.18.0.8", 0,
         {{"ip_addr", "198.18.0.2"}}},
        {"trailing blanks ignored", false, 4, "/network/dns.html", "sys_name=name%20%20%09", 1,
         {{"sys_name", "name"}}},
        {"refused value skipped", false, 4, "/network/dns.html", "ip_addr=300.1.1.1&sys_name=b", 1,
         {{"ip_addr", "198.18.0.2"}, {"sys_name", "b"}}},
        {"read-only status not written", false, 4, "/network/dns.html", "crashes=5", 0, {}},
        {"secret kept by ****", false, 4, "/network/dns.html", "smtp_pwd=****", 1, {{"smtp_pwd", "mailpw"}}},
        {"USB manager: admin_pwd refused", true, 3, "/security/usbport3.html", "admin_pwd=newpassword1", 0, {}},
        {"USB manager: own port", true, 3, "/security/usbport3.html", "dsv_tag_3=mine", 1, {{"dsv_tag_3", "mine"}}},
        {"USB manager: other port", true, 3, "/security/usbport3.html", "dsv_tag_4=other", 0, {{"dsv_tag_4", ""}}},
        {"USB manager: every setting of its port page", true, 3, "/security/usbport3.html",
         "dsv_poffdura_3=20&dsv_hid_3=off&dsv_prereset_3=on&dsv_ppwr_3=off&dsv_2vlan_3=0", 5,
         {{"dsv_poffdura_3", "20"}, {"dsv_hid_3", "off"}, {"dsv_prereset_3", "on"}, {"dsv_ppwr_3", "off"}}},
        {"USB manager: network rows numbered as its port", true, 3, "/security/usbport3.html",
         "ipvlan_id_3=7&ip_filter_on_3=on", 0, {}},
        {"USB manager: key of its port", true, 3, "/security/usbpsec3.html", keyOfPort3 + "=k3", 1,
         {{keyOfPort3, "k3"}}},
        {"USB manager: key of another port", true, 3, "/security/usbpsec3.html", keyOfPort4 + "=k4", 0, {}},
        {"USB manager: any port on the port list", true, 3, "/security/usb.html", "dsv_tag_4=all&sys_name=x", 1,
         {{"dsv_tag_4", "all"}, {"sys_name", "box"}}},
        {"USB manager: not the session switch", true, 3, "/security/usb.html", "sessKeys=off", 0, {}},
        {"administrator with logins", true, 4, "/security/usbport3.html", "sys_name=adm&dsv_tag_4=t", 2,
         {{"sys_name", "adm"}, {"dsv_tag_4", "t"}}},
        {"user: nothing", true, 2, "/security/usbport3.html", "sys_name=open&dsv_tag_3=u", 0,
         {{"sys_name", "box"}, {"dsv_tag_3", ""}}},
        {"no session: nothing", true, -1, "/security/usb.html", "dsv_tag_3=u", 0, {{"dsv_tag_3", ""}}},
    };
    for (const ApplyCase& c : cases) {
        // Each row starts from the baseline, so values written by one row do not leak into the
        // next.
        SetUp();
        // Read per row, so the check below shows the form left the administrator password as it
        // found it.
        const std::string adminPwd = stored("admin_pwd");
        ASSERT_TRUE(paramSet(pk::sessKeys, c.logins ? "on" : "off"));
        std::unique_ptr<HttpRequest> r = request(c.page, c.form, c.rights);
        EXPECT_EQ(r->applyFormParams(), c.accepted) << c.what;
        for (const auto& kv : c.after)
            EXPECT_EQ(stored(kv.first), kv.second) << c.what << ": " << kv.first;
        EXPECT_EQ(paramText(pk::crashes), crashes_) << c.what;
        EXPECT_EQ(stored("admin_pwd"), adminPwd) << c.what;
        EXPECT_EQ(paramText(pk::sessKeys), c.logins ? "on" : "off") << c.what;
        // Logins go off again, so the next row's SetUp and paramSet start from the no-login state.
        ASSERT_TRUE(paramSet(pk::sessKeys, "off"));
    }
}

// The rights are the access check's, decided before any field is applied:
// a form that turns logins on still writes the fields after the switch.
TEST_F(WebForm, TurningLoginsOnKeepsTheRightsTheFormCameWith)
{
    // Logins start off and are committed, so the access check below sees no login requirement.
    ASSERT_TRUE(paramSet(pk::sessKeys, "off"));
    paramTable().commit();
    // Rights are -1, no session. The form turns logins on in its first field and sets both
    // passwords after it.
    std::unique_ptr<HttpRequest> r =
        request("/security/http.html", "sessKeys=on&admin_pwd=first-pass-1&usbMg_pwd=second-pass-2", -1);
    // The access check passes because logins are still off when it runs.
    ASSERT_TRUE(custom->checkAccess(r->pageIndex, r.get()));
    // All three fields count. The rights decided at the check are not reduced once sessKeys turns
    // on partway through the form.
    EXPECT_EQ(r->applyFormParams(), 3);
    EXPECT_TRUE(r->refusedFields.empty());
    EXPECT_EQ(stored("admin_pwd"), "first-pass-1");
    EXPECT_EQ(stored("usbMg_pwd"), "second-pass-2");
    // Logins are turned off and committed, so later tests start without them.
    ASSERT_TRUE(paramSet(pk::sessKeys, "off"));
    paramTable().commit();
}

// A form that could not write every field says which it did not.
TEST_F(WebForm, RefusedFieldsAreNamed)
{
    // Logins are on, so level 3 is limited to its port page's own settings.
    ASSERT_TRUE(paramSet(pk::sessKeys, "on"));
    std::unique_ptr<HttpRequest> r =
        request("/security/usbport3.html", "action=set&dsv_tag_3=mine&sys_name=x&admin_pwd=newpassword1", 3);
    // With action=set the generic form applies the fields and returns 1. The port's tag is
    // written, while sys_name and admin_pwd are refused.
    EXPECT_EQ(param_form_page(r.get()), 1);
    EXPECT_EQ(stored("dsv_tag_3"), "mine");
    EXPECT_EQ(stored("sys_name"), "box");
    EXPECT_EQ(var(*r, "HeadInfo"), "Parameters have been changed.");
    // The refused names follow form order, separated by ", ".
    EXPECT_EQ(var(*r, "ErrMsg"), "Not saved (not permitted): sys_name, admin_pwd");
    // Everything refused: nothing saved, still named.
    r = request("/security/usbport3.html", "action=set&sys_name=y", 3);
    EXPECT_EQ(param_form_page(r.get()), 1);
    EXPECT_EQ(var(*r, "HeadInfo"), "(unset)");
    EXPECT_EQ(var(*r, "ErrMsg"), "Not saved (not permitted): sys_name");
    ASSERT_TRUE(paramSet(pk::sessKeys, "off"));
}

// With a prefix and mask, the check boxes named prefix plus a bit number build the mask. The mask
// starts as 0xffff yet ends as 1 + 16 = 17, so unchecked bits are cleared. MoniFlag_40 is past 32
// bits and sets nothing; Moni=1 is not a check box. The return is 0, so no parameter counts as
// written.
TEST_F(WebForm, CheckBoxesCollectTheirBits)
{
    std::unique_ptr<HttpRequest> r = request("/device/monitor.html", "MoniFlag_0=on&MoniFlag_4=on&MoniFlag_40=on&Moni=1");
    uint32_t mask = 0xffff;
    EXPECT_EQ(r->applyFormParams("MoniFlag_", &mask), 0);
    EXPECT_EQ(mask, 17u);
}

TEST_F(WebForm, HashedValuesKeepTheirStarsAndRefuseHighBytes)
{
    Param* p = paramTable().find(pk::sys_name);
    ASSERT_TRUE(p);
    // The hashed flag is added only for this test and removed at the end, so other tests see
    // sys_name as usual.
    p->addFlags(PF_HASHED);
    const std::string before = paramText(pk::sys_name);
    const struct {
        const char* form;
        int accepted;
    } cases[] = {{"sys_name=****", 0}, {"sys_name=caf%C3%A9", 0}, {"sys_name=plain", 1}};
    for (const auto& c : cases) {
        std::unique_ptr<HttpRequest> r = request("/network/dns.html", c.form);
        EXPECT_EQ(r->applyFormParams(), c.accepted) << c.form;
        if (c.accepted == 0) {
            EXPECT_EQ(paramText(pk::sys_name), before) << c.form;
        }
    }
    // The flag is removed even after a failed EXPECT, because EXPECT does not end the test.
    p->removeFlags(PF_HASHED);
}

// A boundary marks the request as a multipart upload. The POST body is then not read as form
// fields, so nothing is written and sys_name stays "box".
TEST_F(WebForm, AnUploadHasNoFormFields)
{
    std::unique_ptr<HttpRequest> r = request("/network/dns.html", "sys_name=upl");
    char boundary[] = "--xyz";
    // The request frees the strdup'd boundary, like the host text.
    r->boundary = strdup(boundary);
    EXPECT_EQ(r->applyFormParams(), 0);
    EXPECT_EQ(paramText(pk::sys_name), "box");
}

TEST_F(WebForm, GenericFormSavesAndReportsTheChange)
{
    const std::string file = pages::rootPath("/etc/params.dat");
    // The file is removed first, so its presence afterwards proves that the generic form saved.
    unlink(file.c_str());
    std::unique_ptr<HttpRequest> r = request("/network/dns.html", "action=set&dns_primary=198.18.0.53");
    EXPECT_EQ(param_form_page(r.get()), 1);
    EXPECT_NE(pages::readFile(file).find("198.18.0.53"), std::string::npos);
    EXPECT_EQ(var(*r, "HeadInfo"), "Parameters have been changed.");
    // After the change the page is reloaded, so refreshPath is the page itself.
    EXPECT_STREQ(r->refreshPath, "/network/dns.html");
    // A DNS change needs no restart.
    EXPECT_TRUE(g_restarts.empty());
}

// A read-only field, action=show, a missing action and a key with a capital first letter all
// accept nothing. In each case the page still returns 1 but saves no file and sets no HeadInfo.
TEST_F(WebForm, NothingAcceptedSavesNothing)
{
    const std::string file = pages::rootPath("/etc/params.dat");
    const struct {
        const char* form;
    } cases[] = {{"action=set&crashes=9"}, {"action=show&dns_primary=198.18.0.54"}, {"dns_primary=198.18.0.54"},
                 {"action=set&Dns_primary=198.18.0.54"}};
    for (const auto& c : cases) {
        // The file is removed before each case, so any save would bring it back and fail the
        // access check.
        unlink(file.c_str());
        std::unique_ptr<HttpRequest> r = request("/network/dns.html", c.form);
        EXPECT_EQ(param_form_page(r.get()), 1) << c.form;
        EXPECT_NE(access(file.c_str(), F_OK), 0) << c.form;
        EXPECT_EQ(var(*r, "HeadInfo"), "(unset)") << c.form;
        EXPECT_EQ(paramText(pk::dns_primary), "0.0.0.0") << c.form;
    }
}

// A network restart and the device's own duties write run-time values
// (never saved) that keep their changed mark until the next commit. A form
// that then changes nothing reports nothing and reloads nothing; a real
// change next to such a mark is still reported.
TEST_F(WebForm, RunTimeValuesLeftMarkedAreNoFormChange)
{
    // A run-time value, the value written to it outside the form, the form and the HeadInfo
    // expected.
    struct Case {
        const char* key;  // a run-time value
        const char* value;
        const char* form;
        const char* headInfo;
    };
    // The first three forms set sys_name to its current "box", so they change nothing, and the
    // marked run-time value must not count as a change. The last form really changes dns_primary
    // and is reported.
    const Case cases[] = {
        {"ip_mask", "255.255.255.0", "action=set&sys_name=box", "(unset)"},
        {"button_cnt", "3", "action=set&sys_name=box", "(unset)"},
        {"relay_eves", "2", "action=set&sys_name=box", "(unset)"},
        {"ip_mask", "255.255.0.0", "action=set&dns_primary=198.18.0.56", "Parameters have been changed."},
    };
    const std::string file = pages::rootPath("/etc/params.dat");
    for (const Case& c : cases) {
        ASSERT_TRUE(paramSet(pk::dns_primary, "0.0.0.0") || paramText(pk::dns_primary) == "0.0.0.0");
        // Restores dns_primary, then commits and saves, so each case starts with a clean file and
        // no changed marks.
        paramTable().commitAndSave();
        Param* p = paramTable().ref(c.key);
        ASSERT_NE(p, nullptr) << c.key;
        // Written with -1 so the value is marked changed, as a network restart or the device's
        // duties would leave it.
        p->set(c.value, -1);
        ASSERT_TRUE(p->isChanged()) << c.key;
        std::unique_ptr<HttpRequest> r = request("/network/dns.html", c.form);
        EXPECT_EQ(param_form_page(r.get()), 1) << c.key << " " << c.form;
        EXPECT_EQ(var(*r, "HeadInfo"), c.headInfo) << c.key << " " << c.form;
        EXPECT_TRUE(g_restarts.empty()) << c.key;
        // The saved file must not hold a " key " line, so the run-time value is never written out.
        EXPECT_EQ(pages::readFile(file).find(std::string(" ") + c.key + " "), std::string::npos) << c.key;
    }
}

// Saving a DNS change sends a message with PM_HUP to running tasks. A recording task receives it,
// and no restart follows.
TEST_F(WebForm, ANetworkChangeReloadsEveryTask)
{
    // It outlives the task, which ends on its own time.
    static SeenMessages seen;
    RecordingTask* t = new RecordingTask("FormSeen", &seen);
    const int id = t->start(0);
    ASSERT_GE(id, 0);
    std::unique_ptr<HttpRequest> r = request("/network/dns.html", "action=set&dns_primary=198.18.0.55");
    EXPECT_EQ(param_form_page(r.get()), 1);
    bool hup = false;
    // Waits up to 5000 ms for at least one message, then looks for the HUP flag in any of them.
    for (const PipeMsg& m : seen.waitFor(1, 5000))
        hup = hup || (m.flags & PM_HUP);
    EXPECT_TRUE(hup);
    EXPECT_TRUE(g_restarts.empty());
    // pmFIN asks the task to end. The test does not wait for it.
    Task::postById(id, &pmFIN);
}

// An ip_addr change on the SNMP page asks for a restart with delay 4. It returns above 255 and
// sets a restart notice with HowLong "10". global_return stays 0, so the restart is warm.
TEST_F(WebForm, AChangeThatNeedsARestartRestarts)
{
    // ip_addr neither reloads the network nor takes effect at once.
    auto w = pages::wired("/security/snmp.html", HttpRequest::POST);
    form_ = "action=set&ip_addr=198.18.0.9";
    w->req->formStart = &form_[0];
    w->req->formEnd = w->req->formStart + form_.size();
    w->req->pageIndex = custom->findPage("/security/snmp.html", &w->req->pageNumber);
    w->req->userLevel = LEVEL_ADMIN;
    const int result = param_form_page(w->req.get());
    EXPECT_GT(result, 255);
    ASSERT_EQ(g_restarts.size(), 1u);
    EXPECT_EQ(g_restarts[0], 4);
    EXPECT_STREQ(w->req->refreshPath, "/security/snmp.html");
    EXPECT_EQ(var(*w->req, "DisplayMsg"), "The device is restarting.");
    EXPECT_EQ(var(*w->req, "HowLong"), "10");
    EXPECT_EQ(Task::global_return, 0);
}

// Maintenance actions on the same fixture.
class WebMaint : public WebForm {};

// Without "cold" the restart is warm (exit code 0, HowLong 10). Any "cold" field, even with an
// empty value, makes it cold (exit code 2, HowLong 20). Every case asks for exactly one restart
// with delay 4.
TEST_F(WebMaint, RestartWarmOrCold)
{
    const struct {
        const char* form;
        int exitCode;
        const char* howLong;
    } cases[] = {{"", 0, "10"}, {"cold=1", 2, "20"}, {"cold=", 2, "20"}};
    for (const auto& c : cases) {
        Task::global_return = 0;
        g_restarts.clear();
        std::unique_ptr<HttpRequest> r = request("/maintenance/restart.cgi", c.form);
        EXPECT_GT(restart_cgi(r.get(), nullptr), 255) << c.form;
        EXPECT_EQ(g_restarts, std::vector<int>{4}) << c.form;
        EXPECT_EQ(Task::global_return, c.exitCode) << c.form;
        EXPECT_EQ(var(*r, "HowLong"), c.howLong) << c.form;
        EXPECT_EQ(var(*r, "DisplayMsg"), "The device is restarting.") << c.form;
    }
}

// The reset runs inside EXPECT_EXIT's child process. Its lasting effect on the parameter table
// then ends with that process.
TEST_F(WebMaint, FactoryResetRemovesTheFileAndRestarts)
{
    // A reset holds for the rest of the process: it runs in a child.
    const std::string file = pages::rootPath("/etc/params.dat");
    // The file is saved first, so its absence afterwards shows the reset removed it.
    ASSERT_EQ(paramTable().save(), 0);
    ASSERT_EQ(access(file.c_str(), F_OK), 0);
    EXPECT_EXIT(
        {
            std::unique_ptr<HttpRequest> r = request("/maintenance/reset.cgi", "");
            bool ok = reset_cgi(r.get(), nullptr) > 255;
            ok = ok && access(file.c_str(), F_OK) != 0 && g_restarts == std::vector<int>{4};
            // No later save brings the file back in this run.
            ASSERT_TRUE(paramSet(pk::sys_name, "after-reset"));
            paramTable().commitAndSave();
            ok = ok && access(file.c_str(), F_OK) != 0;
            // Not exit(): the fixture's exit handler would remove the
            // test root under the parent's feet.
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// An uploaded file as the engine leaves it: an open descriptor at its end.
int uploadFile(const std::string& text)
{
    // mkstemp replaces the X's with a unique name in place. The array must be writable, which a
    // string literal is not.
    char name[] = "/tmp/formupload.XXXXXX";
    const int fd = mkstemp(name);
    // The name is removed at once. The file lives only through the descriptor and disappears when
    // it is closed.
    unlink(name);
    // A short write closes the descriptor and gives -1. Otherwise the descriptor stays open at the
    // end of the text, as the engine leaves an upload.
    if (fd >= 0 && write(fd, text.data(), text.size()) != ssize_t(text.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// An upload with at least one valid line applies its valid lines and skips unknown keys. A file
// with no valid line, an empty file or no file at all changes nothing and says the file is
// invalid. None of them restarts.
TEST_F(WebMaint, ParameterUpload)
{
    const struct {
        const char* what;
        const char* file;  // null: no upload
        const char* message;
        const char* dns;
    } cases[] = {
        {"valid lines applied", "dns_primary = 198.18.0.60\r\nnosuch = 1\r\n", "Parameters are changed. Please wait.",
         "198.18.0.60"},
        {"no valid line", "garbage\nnosuch = 3\n\x01\x02\n", "Invalid parameter file. No parameters have been changed.",
         "0.0.0.0"},
        {"empty file", "", "Invalid parameter file. No parameters have been changed.", "0.0.0.0"},
        {"no file", nullptr, "Invalid parameter file. No parameters have been changed.", "0.0.0.0"},
    };
    for (const auto& c : cases) {
        SetUp();
        std::unique_ptr<HttpRequest> r = request("/maintenance/setparams.cgi", "");
        // The boundary marks the request as an upload. Without uploadFd the "no file" case has
        // nothing to read.
        r->boundary = strdup("--b");
        if (c.file)
            r->uploadFd = uploadFile(c.file);
        EXPECT_GT(setparams_cgi(r.get(), nullptr), 255) << c.what;
        EXPECT_EQ(var(*r, "DisplayMsg"), c.message) << c.what;
        EXPECT_EQ(paramText(pk::dns_primary), c.dns) << c.what;
        EXPECT_TRUE(g_restarts.empty()) << c.what;
    }
}

// Logins never go on without an administrator password, whichever web
// path writes them; the other fields count, and the page says what was
// kept.
class WebFormSessKeysGuardEveryPath : public WebMaint {};

// Shown when a request would turn logins on while admin_pwd is empty. Logins then stay off.
const char* const kKeptOff = "Login cannot be turned on while the administrator password is empty.";
// Shown when a request would empty admin_pwd while logins are on. The old password is then kept.
const char* const kPwdKept =
    "The administrator password cannot be emptied while login is required.";

// Both the upload and page forms keep the administrator able to log in. Other fields in the same
// input are still applied: dns_primary changes in every case whose input sets it. The web access
// page form holds no dns field, so dns stays 0.0.0.0.
TEST_F(WebFormSessKeysGuardEveryPath, NoWebPathLocksTheAdministratorOut)
{
    // The web access page's fields in its order, logins on, the
    // administrator's password field emptied.
    const std::string httpForm =
        "action=set&sessKeys=on&sessKeyTimer=on&sessKeyTimeout=10&sessKeyUList=on&http_allowed=on"
        "&admin_name=Admin&admin_pwd=&usbMg_name=USB+Manager&usbMg_pwd=****&any_name=User&any_pwd=*"
        "***";
    const struct {
        const char* what;
        bool loginsBefore;
        const char* pwdBefore;
        const char* page;   // the upload when null
        std::string input;  // the form, or the uploaded file
        const char* errMsg;
        bool loginsAfter;
        const char* pwdAfter;
        const char* dns;  // the other field's value afterwards
    } cases[] = {
        {"upload turns logins on", false, "", nullptr, "sessKeys = on\ndns_primary = 198.18.0.60\n",
         kKeptOff, false, "", "198.18.0.60"},
        {"upload with the password", false, "", nullptr,
         "sessKeys = on\nadmin_pwd = newadmin1\ndns_primary = 198.18.0.60\n", "(unset)", true,
         "newadmin1", "198.18.0.60"},
        {"upload empties the password", true, "adminpass1", nullptr,
         "admin_pwd = \ndns_primary = 198.18.0.60\n", kPwdKept, true, "adminpass1", "198.18.0.60"},
        {"another page's form", false, "", "/network/dns.html",
         "action=set&dns_primary=198.18.0.61&sessKeys=on", kKeptOff, false, "", "198.18.0.61"},
        {"web access page empties the password", true, "adminpass1", "/security/http.html",
         httpForm, kPwdKept, true, "adminpass1", "0.0.0.0"},
    };
    for (const auto& c : cases) {
        SetUp();
        // The starting password and login state are set and then committed, so the guard judges
        // only the change made by this input.
        ASSERT_TRUE(paramSet(pk::admin_pwd, c.pwdBefore) || paramText(pk::admin_pwd) == c.pwdBefore)
            << c.what;
        ASSERT_TRUE(paramSet(pk::sessKeys, c.loginsBefore ? "on" : "off") ||
                    paramOn(pk::sessKeys) == c.loginsBefore);
        paramTable().commit();
        std::unique_ptr<HttpRequest> r;
        // A null page means the input is an uploaded parameter file. That path reports success in
        // DisplayMsg even when the guard kept a value.
        if (!c.page) {
            r = request("/maintenance/setparams.cgi", "");
            r->boundary = strdup("--b");
            r->uploadFd = uploadFile(c.input);
            EXPECT_GT(setparams_cgi(r.get(), nullptr), 255) << c.what;
            EXPECT_EQ(var(*r, "DisplayMsg"), "Parameters are changed. Please wait.") << c.what;
        } else {
            r = request(c.page, c.input);
            // The page's own handler from its row is called, as the routing would call it, instead
            // of the generic form.
            const PageEntry& row = my_pages[r->pageIndex];
            ASSERT_NE(row.handler, nullptr) << c.what;
            // The handler takes a non-const row pointer, hence the const_cast of the table entry.
            EXPECT_EQ(row.handler(r.get(), const_cast<PageEntry*>(&row)), 1) << c.what;
        }
        EXPECT_EQ(var(*r, "ErrMsg"), c.errMsg) << c.what;
        EXPECT_EQ(paramOn(pk::sessKeys), c.loginsAfter) << c.what;
        EXPECT_EQ(paramText(pk::admin_pwd), c.pwdAfter) << c.what;
        EXPECT_EQ(paramText(pk::dns_primary), c.dns) << c.what;
    }
    // Logins are left off for later tests. The check also accepts a value that is already off.
    ASSERT_TRUE(paramSet(pk::sessKeys, "off") || !paramOn(pk::sessKeys));
}

}  // namespace

namespace {

// Adds cleanup of the DHCP lease globals that the IPv4 tests set.
class WebNetPages : public WebForm {
protected:
    void TearDown() override
    {
        // -1 lease and time 0 mean no lease, so later tests do not see one left over.
        Bootp::lease = -1;
        Bootp::leaseAt = 0;
        WebForm::TearDown();
    }
};

// Saving a new address with DHCP off records "http" as its source, moves the request's host text
// to the new address and restarts. Saving the same address keeps "zconf" while DHCP stays on, and
// gives "http" once DHCP is already off, without a restart. A form without action changes nothing.
TEST_F(WebNetPages, Ipv4AddressSourceAndHost)
{
    const struct {
        const char* what;
        const char* setByBefore;
        const char* dhcpBefore;
        const char* form;
        const char* setByAfter;
        const char* host;  // the request's host text afterwards
        bool restarts;
    } cases[] = {
        {"new address", "dhcp", "on", "action=set&ip_addr=198.18.0.20&ip_dhcp=off", "http", "198.18.0.20", true},
        {"same address", "zconf", "on", "action=set&ip_addr=198.18.0.2", "zconf", "198.18.0.2", false},
        {"dhcp switched off before", "dhcp", "off", "action=set&ip_addr=198.18.0.2", "http", "198.18.0.2", false},
        {"no action", "dhcp", "off", "ip_addr=198.18.0.21", "dhcp", "198.18.0.2", false},
    };
    for (const auto& c : cases) {
        SetUp();
        Param* setBy = paramTable().find(pk::ip_setby);
        ASSERT_TRUE(setBy);
        // ip_setby is set from its text directly to the "before" source for the case.
        setBy->setFromString(c.setByBefore);
        ASSERT_TRUE(paramSet(pk::ip_dhcp, c.dhcpBefore));
        paramTable().commit();
        // wired is used because the restarting case writes its own reply.
        auto w = pages::wired("/network/ipv4.html", HttpRequest::POST);
        form_ = c.form;
        w->req->formStart = &form_[0];
        w->req->formEnd = w->req->formStart + form_.size();
        w->req->pageIndex = custom->findPage("/network/ipv4.html", &w->req->pageNumber);
        w->req->userLevel = LEVEL_ADMIN;
        // The request owns its host text and frees it.
        w->req->host = strdup("198.18.0.2");
        // The return value is not checked here. The results are read from ip_setby, the host and
        // g_restarts.
        ipv4_page(w->req.get(), nullptr);
        EXPECT_EQ(stored("ip_setby"), c.setByAfter) << c.what;
        EXPECT_STREQ(w->req->host, c.host) << c.what;
        EXPECT_EQ(!g_restarts.empty(), c.restarts) << c.what;
    }
}

// The expected texts count 100 ticks as one second. A lease of 93900 s is 1 day 2 h 5 min, shown "
// 1/02/05"; an age of 366000 ticks is 3660 s, shown "  0/01/01". A lease of 0 shows zeros. A
// negative lease leaves all three variables unset.
TEST_F(WebNetPages, Ipv4LeaseTimes)
{
    ASSERT_TRUE(paramSet(pk::ip_dhcp, "on"));
    const struct {
        int64_t lease, age;  // seconds, ticks; age < 0: no lease
        const char* have;
        const char* length;
        const char* got;
    } cases[] = {
        {3600 * 26 + 60 * 5, 100 * 60 * 61, "1", "  1/02/05", "  0/01/01"},
        {0, 100 * 60, "1", "  0/00/00", "  0/00/01"},
        {-1, -1, "(unset)", "(unset)", "(unset)"},
    };
    for (const auto& c : cases) {
        // The clock is past the lease's start.
        while (getTicks() < 100 * 3600 * 3)
            SimGpioBoard::get().advanceTicks(100 * 3600 * 3);
        // Lease length in seconds. -1 in the third case stands for no lease.
        Bootp::lease = c.lease;
        // The lease start is placed age ticks before now. It is 0 when the case has no lease.
        Bootp::leaseAt = c.age < 0 ? 0 : getTicks() - c.age;
        std::unique_ptr<HttpRequest> r = request("/network/ipv4.html", "");
        EXPECT_EQ(ipv4_page(r.get(), nullptr), 1);
        EXPECT_EQ(var(*r, "DhcpHaveLease"), c.have);
        EXPECT_EQ(var(*r, "DhcpLease"), c.length);
        EXPECT_EQ(var(*r, "DhcpGotLease"), c.got);
    }
}

}  // namespace

namespace {

// Each pair is a signal level and its class: -44 and above gives 1, -45 to -64 gives 8, -65 to -74
// gives 6, -75 to -84 gives 4, -85 to -89 gives 2, and -90 or below gives 0. The strongest signals
// get class 1, not the highest number.
TEST(WebFormWifiLevel, LevelClassBoundaries)
{
    const int cases[][2] = {{-20, 1}, {-44, 1}, {-45, 8}, {-64, 8}, {-65, 6}, {-74, 6}, {-75, 4},
                            {-84, 4}, {-85, 2}, {-89, 2}, {-90, 0}, {-120, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(wifiLevelClass(c[0]), c[1]) << c[0];
}

}  // namespace

namespace {

// A refused value is named with its reason; the form's other fields are
// saved as ever.
class FormRefusalShown : public WebForm {};

TEST_F(FormRefusalShown, EachRefusedFieldIsNamedWithWhy)
{
    // 65 characters, one over the 64 allowed for sys_name.
    const std::string longName(65, 'n');
    // Each case pairs one refused field with the message that must name it. The valid dsv_tag_3
    // field after it is still saved, and HeadInfo still reports a change.
    const struct {
        const char* what;
        std::string field;  // key=value as the page sends it (encoded)
        const char* key;
        const char* errMsg;
    } cases[] = {
        {"number out of range", "dsv_heartbeat=1801", "dsv_heartbeat",
         "Not saved: dsv_heartbeat needs a number from 0 to 1800."},
        {"not a number", "dsv_heartbeat=soon", "dsv_heartbeat",
         "Not saved: dsv_heartbeat needs a number from 0 to 1800."},
        {"address", "dns_primary=999.1.1.1", "dns_primary",
         "Not saved: dns_primary is not a valid address."},
        {"password too short", "admin_pwd=abc", "admin_pwd",
         "Not saved: admin_pwd needs 8 to 64 characters."},
        {"text too long", "sys_name=" + longName, "sys_name",
         "Not saved: sys_name needs 0 to 64 characters."},
        {"control character", "sys_name=a%01b", "sys_name",
         "Not saved: sys_name holds a control character or text that is not UTF-8."},
        {"switch", "snmpv1=maybe", "snmpv1", "Not saved: snmpv1 is not a valid value."},
    };
    for (const auto& c : cases) {
        SetUp();
        // Captured per case, since the refused field must keep exactly its previous stored text.
        const std::string before = stored(c.key);
        std::unique_ptr<HttpRequest> r =
            request("/network/dns.html", "action=set&" + c.field + "&dsv_tag_3=kept");
        EXPECT_EQ(param_form_page(r.get()), 1) << c.what;
        EXPECT_EQ(stored(c.key), before) << c.what;
        EXPECT_EQ(stored("dsv_tag_3"), "kept") << c.what;
        EXPECT_EQ(var(*r, "HeadInfo"), "Parameters have been changed.") << c.what;
        EXPECT_EQ(var(*r, "ErrMsg"), c.errMsg) << c.what;
    }
}

// With logins on at level 3, the not-permitted line comes first. It is followed by each refused
// value in form order, joined by "<br>\n". All three fields fail, so nothing is saved and HeadInfo
// stays unset.
TEST_F(FormRefusalShown, RefusalsAndNotPermittedFieldsShareTheMessage)
{
    ASSERT_TRUE(paramSet(pk::sessKeys, "on"));
    std::unique_ptr<HttpRequest> r = request(
        "/security/usbport3.html", "action=set&dsv_tag_3=a%0Ab&sys_name=x&dsv_accctrl_3=maybe", 3);
    EXPECT_EQ(param_form_page(r.get()), 1);
    EXPECT_EQ(var(*r, "HeadInfo"), "(unset)");
    EXPECT_EQ(var(*r, "ErrMsg"),
              "Not saved (not permitted): sys_name<br>\n"
              "Not saved: dsv_tag_3 holds a control character or text that is not UTF-8.<br>\n"
              "Not saved: dsv_accctrl_3 is not a valid value.");
    ASSERT_TRUE(paramSet(pk::sessKeys, "off"));
}

// A parameter file that cannot be written: the page says so, shows no
// success and restarts nothing (a restart would lose the changes).
TEST_F(FormRefusalShown, UnwrittenSaveIsNoSuccess)
{
    // The save's temporary file cannot be made, whoever runs the test.
    const std::string tmp = pages::rootPath("/etc/params.dat.tmp");
    // A directory named like the save's temporary file keeps the save from creating it, whatever
    // the user's rights.
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    const char* const failed = "The parameters could not be saved: the changes are not stored yet.";
    // Whether the change would reload (DNS) or restart (ip_addr), a failed save returns 1, shows
    // the error instead of success and asks for no restart.
    const struct {
        const char* what;
        const char* page;
        const char* form;
    } cases[] = {
        {"reload", "/network/dns.html", "action=set&dns_primary=198.18.0.61"},
        {"restart", "/security/snmp.html", "action=set&ip_addr=198.18.0.9"},
    };
    for (const auto& c : cases) {
        g_restarts.clear();
        std::unique_ptr<HttpRequest> r = request(c.page, c.form);
        EXPECT_EQ(param_form_page(r.get()), 1) << c.what;
        EXPECT_EQ(var(*r, "HeadInfo"), "(unset)") << c.what;
        EXPECT_EQ(var(*r, "ErrMsg"), failed) << c.what;
        EXPECT_TRUE(g_restarts.empty()) << c.what;
    }
    // The upload says the same.
    std::unique_ptr<HttpRequest> r = request("/maintenance/setparams.cgi", "");
    r->boundary = strdup("--b");
    r->uploadFd = uploadFile("dns_primary = 198.18.0.62\n");
    EXPECT_GT(setparams_cgi(r.get(), nullptr), 255);
    EXPECT_EQ(var(*r, "DisplayMsg"), failed);
    EXPECT_TRUE(g_restarts.empty());
    // Once the directory is gone the next save succeeds, and the new value reaches the file.
    ASSERT_EQ(rmdir(tmp.c_str()), 0);
    // Written at the next save.
    r = request("/network/dns.html", "action=set&dns_primary=198.18.0.63");
    EXPECT_EQ(param_form_page(r.get()), 1);
    EXPECT_EQ(var(*r, "ErrMsg"), "(unset)");
    EXPECT_NE(pages::readFile(pages::rootPath("/etc/params.dat")).find("198.18.0.63"),
              std::string::npos);
}

// Text that is not UTF-8 is refused by the form as a control character is.
class Utf8RefusedForm : public WebForm {};

// Valid two-byte and three-byte UTF-8 is stored. Invalid bytes (FF FE), an overlong '/', an
// encoded surrogate and a sequence cut short are refused with the same message as a control
// character.
TEST_F(Utf8RefusedForm, RefusedAndNamedLikeAControlCharacter)
{
    const struct {
        const char* value;
        bool taken;
    } cases[] = {
        {"B%C3%BCro", true},                              // "Büro"
        {"%E6%97%A5%E6%9C%AC", true},                     // two CJK characters
        {"Box%FF%FE%C3%28x", false},  {"%C0%AF", false},  // overlong '/'
        {"%ED%A0%80", false},                             // a surrogate
        {"x%E6%97", false},                               // cut short
    };
    for (const auto& c : cases) {
        SetUp();
        std::unique_ptr<HttpRequest> r =
            request("/network/bonjour.html", std::string("action=set&bonjour_name=") + c.value);
        EXPECT_EQ(param_form_page(r.get()), 1) << c.value;
        EXPECT_EQ(stored("bonjour_name").empty(), !c.taken) << c.value;
        EXPECT_EQ(
            var(*r, "ErrMsg"),
            c.taken
                ? "(unset)"
                : "Not saved: bonjour_name holds a control character or text that is not UTF-8.")
            << c.value;
        // bonjour_name is emptied again, so the next case's stored check starts from "".
        ASSERT_TRUE(paramSet(pk::bonjour_name, "") || stored("bonjour_name").empty());
    }
}

// An IP-VLAN address that does not parse: an upload is refused whole, as
// the IP-VLAN page refuses its form.
class VlanAddressEveryPathUpload : public WebForm {};

// A bad IP-VLAN address or router in an upload refuses the whole file. The other lines, even
// sys_name and the VLAN switches, are not applied. The old key ip4vlan_addr_1 is reported under
// the name ipvlan_addr_1.
TEST_F(VlanAddressEveryPathUpload, RefusedWholeOthersNamed)
{
    const struct {
        const char* what;
        const char* file;
        const char* errMsg;
    } cases[] = {
        {"address", "sys_name = up\nipvlan_on_1 = on\nipvlan_addr_1 = 198.18.300.2\n",
         "Not saved: ipvlan_addr_1 is not a valid address."},
        {"router", "ipvlan_router_2 = vlan-router\nipvlan_on_2 = on\nsys_name = up\n",
         "Not saved: ipvlan_router_2 is not a valid address."},
        {"legacy key", "ip4vlan_addr_1 = 2001:db8::zz\nipvlan_on_1 = on\n",
         "Not saved: ipvlan_addr_1 is not a valid address."},
    };
    for (const auto& c : cases) {
        SetUp();
        std::unique_ptr<HttpRequest> r = request("/maintenance/setparams.cgi", "");
        r->boundary = strdup("--b");
        r->uploadFd = uploadFile(c.file);
        EXPECT_GT(setparams_cgi(r.get(), nullptr), 255) << c.what;
        EXPECT_EQ(var(*r, "DisplayMsg"), "Invalid parameter file. No parameters have been changed.")
            << c.what;
        EXPECT_EQ(var(*r, "ErrMsg"), c.errMsg) << c.what;
        EXPECT_EQ(stored("sys_name"), "box") << c.what;
        EXPECT_EQ(stored("ipvlan_on_1"), "off") << c.what;
        EXPECT_EQ(stored("ipvlan_on_2"), "off") << c.what;
        EXPECT_TRUE(g_restarts.empty()) << c.what;
    }
    // Other refused lines do not refuse the file; they are named.
    std::unique_ptr<HttpRequest> r = request("/maintenance/setparams.cgi", "");
    r->boundary = strdup("--b");
    // A refused heartbeat value does not refuse the file. The DNS line is applied, and the
    // heartbeat is named in ErrMsg.
    r->uploadFd = uploadFile("dns_primary = 198.18.0.64\ndsv_heartbeat = 1801\n");
    EXPECT_GT(setparams_cgi(r.get(), nullptr), 255);
    EXPECT_EQ(var(*r, "DisplayMsg"), "Parameters are changed. Please wait.");
    EXPECT_EQ(var(*r, "ErrMsg"), "Not saved: dsv_heartbeat needs a number from 0 to 1800.");
    EXPECT_EQ(paramText(pk::dns_primary), "198.18.0.64");
}

}  // namespace

namespace {

// A page in the style of the box's forms: a labelled field, a switch
// labelled by its row, a port page's field, a loop's row field, a field
// from an include, and a field without a label.
const char kLabelPage[] =
    "<form method=\"post\">{./inc/labels_part.inc}\n"
    "<div class=\"row\"><label for=\"f_sys_name\">Ml(\"Device name\")</label>"
    "<input id=\"f_sys_name\" name=\"sys_name\" value=\"{sys_name}\"></div>\n"
    "<div class=\"row\"><span class=\"lbl\" id=\"l_snmpv1\">Ml(\"SNMPv1\")</span><div class=\"seg\" "
    "aria-labelledby=\"l_snmpv1\"><label><input type=\"radio\" name=\"snmpv1\" value=\"on\">Ml(\"On\")</label>"
    "</div></div>\n"
    "<div class=\"row\"><label for=\"f_dscr\">Ml(\"Description\")</label><input id=\"f_dscr\" "
    "name=\"dsv_dscr_{Slot}\" value=\"\"></div>\n"
    "{[ip_filter_+1]<tr><td><input name=\"ip_filter_{$_}\" value=\"{ip_filter_}\" "
    "aria-label=ML(\"Address or network\")></td></tr>}\n"
    "<input type=\"hidden\" name=\"action\" value=\"set\"><input name=\"sys_contact\">\n"
    "</form>\n";

// A form field name and the label pageFieldLabel must find for it. "" means no label.
struct LabelCase {
    const char* key;
    const char* label;
};

}  // namespace

// Labels come from a label for= element, an aria-labelledby group, a {Slot} field matched by its
// number, and a loop row's aria-label followed by " (n)" with the row number. They also come from
// an included file. A field with no label, a name with no number or a non-numeric suffix, and a
// missing page all give "".
TEST_F(WebForm, FieldLabelsFromThePage)
{
    const std::string dir = pages::rootPath("/romfs/templates");
    ASSERT_EQ(std::system(("mkdir -p " + dir + "/labels " + dir + "/inc").c_str()), 0);
    // Other tests name fields from the fixture's pages alone.
    struct Gone {
        std::string dir;
        // The destructor removes the page and the include when the test ends, even after an early
        // ASSERT return. (void)! discards the shell status.
        ~Gone() { (void)!std::system(("rm -rf " + dir + "/labels " + dir + "/inc/labels_part.inc").c_str()); }
    } gone{dir};
    pages::writeFile(dir + "/labels/form.html", kLabelPage);
    pages::writeFile(dir + "/inc/labels_part.inc",
                     "<div class=\"row\"><label for=\"f_pwd\">Ml(\"User password\")</label>"
                     "<input type=\"password\" id=\"f_pwd\" name=\"any_pwd\" value=\"****\"></div>\n");
    const LabelCase cases[] = {
        {"sys_name", "Device name"},
        {"snmpv1", "SNMPv1"},
        {"dsv_dscr_3", "Description"},
        {"ip_filter_3", "Address or network (3)"},
        {"ip_filter_12", "Address or network (12)"},
        {"any_pwd", "User password"},
        {"sys_contact", ""},
        {"ip_filter_on_3", ""},
        {"ip_filter_", ""},
        {"dsv_dscr_x", ""},
    };
    for (const LabelCase& c : cases)
        EXPECT_EQ(pageFieldLabel("/labels/form.html", c.key), c.label) << c.key;
    // A page without the field, or no page: no label.
    EXPECT_EQ(pageFieldLabel("/labels/none.html", "sys_name"), "");
    // An empty page path gives no label.
    EXPECT_EQ(pageFieldLabel("", "sys_name"), "");
}
