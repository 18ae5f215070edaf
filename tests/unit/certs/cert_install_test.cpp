// Installing uploads, deleting files and restoring them from the card.
#include "cert_fixture.h"

#include <sys/mount.h>
#include <sched.h>

#include <algorithm>

using CertStoreDelete = CertFixture;

// Each install writes the text to the work file "upload", opens it and passes the descriptor to
// CertRdWrite for the given slot. The helper closes the descriptor itself, so CertRdWrite's result
// is the only outcome a test sees.
class CertInstall : public CertFixture {
protected:
    // Returns openssl's subject-name hash of the PEM. Tests append ".0" to it to get the name a CA
    // upload is expected to be stored under.
    std::string hash(const std::string& pem) { return trim(ossl("openssl x509 -noout -hash -in " + pem)); }
    // The upload: pem padded in front to exactly size bytes.
    std::string padded(const std::string& pem, size_t size)
    {
        std::string body = slurp(w(pem));
        // The size must be at least the PEM's own length. For example, a 1200-byte PEM padded to
        // 20480 gets 19280 bytes of '#'.
        std::string pad(size - body.size(), '#');
        // The last padding byte becomes a newline so the PEM's BEGIN line starts on a line of its
        // own.
        pad.back() = '\n';
        return pad + body;
    }
    bool install(int index, const std::string& text)
    {
        spit(w("upload"), text);
        int fd = openRead(w("upload"));
        bool ok = CertRdWrite(index, fd);
        close(fd);
        return ok;
    }
};

TEST_F(CertInstall, SizeLimitAndHashName)
{
    ASSERT_TRUE(selfSigned("ca", "/CN=Upload CA", "-addext basicConstraints=critical,CA:TRUE"));
    const std::string name = hash(w("ca.pem")) + ".0";
    struct Row {
        size_t size;
        bool ok;
    };
    // The oversized row runs first. Its exists() check then shows that a refused upload writes
    // nothing before the accepted 20480-byte one lands.
    for (const Row& r : {Row{20481, false}, Row{20480, true}}) {
        EXPECT_EQ(install(kCertCaIndex, padded("ca.pem", r.size)), r.ok) << r.size;
        EXPECT_EQ(exists(at(name)), r.ok) << r.size;
    }
    // The stored file keeps the whole upload, padding included: exactly 20480 bytes.
    EXPECT_EQ(slurp(at(name)).size(), 20480u);
    EXPECT_EQ(mode(at(name)), 0700);
    // Only the 802.1x subdirectory and the new hash-named file are listed, so no temporary file is
    // left behind.
    EXPECT_EQ(trim(listing()), "802.1x\n" + name);
}

TEST_F(CertInstall, RefusedUploadsChangeNoFile)
{
    ASSERT_TRUE(selfSigned("mime", "/CN=recipient"));
    // Installs a valid recipient in slot 7 first, so every refused row below is compared against a
    // real file and listing.
    ASSERT_TRUE(install(7, slurp(w("mime.pem"))));
    const std::string before = slurp(at("cert_mime.pem"));
    const std::string list = listing();
    const std::string pem = before;
    struct Row {
        const char* name;
        int index;
        std::string text;
    };
    // Rows: text that is no certificate for the CA slot, a PEM frame with a broken body, half a
    // PEM, an empty upload, a private key offered to slot 3, and index 10, which is beyond the CA
    // slot.
    const Row rows[] = {
        {"not a CA certificate", kCertCaIndex, "hello\n"},
        {"garbage recipient", 7, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
        {"cut recipient", 7, pem.substr(0, pem.size() / 2)},
        {"empty recipient", 7, ""},
        {"key as certificate", 3, slurp(w("mime.key"))},
        {"index past the CA", 10, pem},
    };
    for (const Row& r : rows) {
        EXPECT_FALSE(install(r.index, r.text)) << r.name;
        EXPECT_EQ(slurp(at("cert_mime.pem")), before) << r.name;
        EXPECT_EQ(listing(), list) << r.name;
    }
    // A descriptor of -1 is refused as well.
    EXPECT_FALSE(CertRdWrite(7, -1));
}

// Installs one certificate into several slots and expects a mode per slot: 0700 for slot 7, 0744
// for the others. After each install the parsed "cn" attribute reads "installed", so the install
// also parses what it stored.
TEST_F(CertInstall, ModesAndTheParsedResult)
{
    ASSERT_TRUE(selfSigned("x", "/CN=installed"));
    struct Row {
        int index;
        int mode;
    };
    for (const Row& r : {Row{5, 0744}, Row{7, 0700}, Row{3, 0744}, Row{4, 0744}}) {
        ASSERT_TRUE(install(r.index, slurp(w("x.pem")))) << r.index;
        EXPECT_EQ(mode(sysPath(certFile[r.index])), r.mode) << r.index;
        EXPECT_EQ(attr("cn"), "installed");
    }
}

// For each card state and wdav_bupauto setting, the test expects card copies only in the
// SD_WRITABLE row. It expects one backup per install whenever backups are on, even in the
// SD_FAILED row where nothing is copied.
TEST_F(CertInstall, CardCopyOnlyWhenWritableAndBackupOnlyWhenAutomatic)
{
    ASSERT_TRUE(selfSigned("x", "/CN=copied", "-addext basicConstraints=critical,CA:TRUE"));
    const std::string name = hash(w("x.pem")) + ".0";
    struct Row {
        int state;
        const char* backup;
        bool copied;
        int backups;
    };
    const Row rows[] = {
        {SD_REMOVED, "off", false, 0}, {SD_FAILED, "on", false, 1}, {SD_READONLY, "off", false, 0},
        {SD_WRITABLE, "on", true, 1},
    };
    for (const Row& r : rows) {
        // Empties the card each row, so a copy left by an earlier row cannot satisfy a later
        // check.
        th::sh("rm -f " + card() + "/*");
        cardWritable(r.state);
        paramSet(pk::wdav_bupauto, r.backup);
        // Each row installs twice, so the expected count is doubled. For example, the SD_FAILED
        // row with "on" expects 2.
        effects.backups = 0;
        ASSERT_TRUE(install(7, slurp(w("x.pem"))));
        ASSERT_TRUE(install(kCertCaIndex, slurp(w("x.pem"))));
        // Checks the slot-7 copy and the CA's hash-named copy.
        EXPECT_EQ(exists(card() + "/cert_mime.pem"), r.copied) << r.state;
        EXPECT_EQ(exists(card() + "/" + name), r.copied) << r.state;
        EXPECT_EQ(effects.backups.load(), 2 * r.backups) << r.state;
    }
}

TEST_F(CertInstall, CopyCutShortByAFullDiskKeepsTheOldFile)
{
    // Root is needed for unshare and mount.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace";
    // The new mount namespace and the recursive private remount keep the tmpfs from being seen
    // outside this process.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    // A 32 KiB tmpfs over the certificate directory hides whatever the directory held before.
    ASSERT_EQ(mount("tmpfs", certs().c_str(), "tmpfs", 0, "size=32k,mode=0755"), 0);
    ASSERT_TRUE(selfSigned("x", "/CN=old recipient"));
    ASSERT_TRUE(install(7, slurp(w("x.pem"))));
    const std::string before = slurp(at("cert_mime.pem"));
    // Fill the volume to a few kilobytes short of a full upload.
    ASSERT_EQ(th::sh("dd if=/dev/zero of=" + at("filler") + " bs=1k count=24 2>/dev/null"), 0);
    ASSERT_TRUE(selfSigned("y", "/CN=new recipient"));
    // 32 KiB minus the 24 KiB filler minus the old file leaves less than the 20000-byte upload, so
    // the write must fail partway. The test expects false and the old file unchanged.
    EXPECT_FALSE(install(7, padded("y.pem", 20000)));
    EXPECT_EQ(slurp(at("cert_mime.pem")), before);
    // Only the old file and the filler remain, so the failed write left no partial file.
    EXPECT_EQ(trim(listing()), "cert_mime.pem\nfiller");  // the volume hides the subdirectory
    // MNT_DETACH detaches the tmpfs even if something still uses it.
    umount2(certs().c_str(), MNT_DETACH);
}

// certDelete with a fixed index removes that slot's file. With the CA index and a file name, it
// removes the named CA file both at the top level and under 802.1x. Card copies go too only when
// the card is in use. A parent path, an empty or null name, an upper-case name, and an index
// beyond the CA remove nothing.
TEST_F(CertStoreDelete, FixedFilesCaNamesAndCardCopies)
{
    const std::string ca = "0a1b2c3d.0";
    struct Row {
        const char* name;
        int index;
        const char* arg;
        bool card;       // card in use
        bool removed;    // the live files went
    };
    const Row rows[] = {
        {"fixed", 4, nullptr, false, true},
        {"fixed with card", 4, nullptr, true, true},
        {"ca", 9, "0a1b2c3d.0", false, true},
        {"ca with card", 9, "0a1b2c3d.0", true, true},
        {"parent path", 9, "../params.dat", true, false},
        {"empty name", 9, "", true, false},
        {"no name", 9, nullptr, true, false},
        {"upper case", 9, "0A1B2C3D.0", true, false},
        {"index past the CA", 10, "0a1b2c3d.0", true, false},
    };
    for (const Row& r : rows) {
        // Both params.dat files are sentinels: the "../params.dat" row must not reach either of
        // them.
        th::sh("mkdir -p " + card() + "/802.1x " + root + "/etc && echo p > " + root + "/etc/params.dat");
        for (const std::string& d : {certs(), card()}) {
            spit(d + "/cert_fsrv.pem", "x");
            spit(d + "/" + ca, "x");
            spit(d + "/802.1x/" + ca, "x");
            // The upper-case twin must survive every row, including the row that deletes the
            // lower-case name, so matching is exact.
            spit(d + "/0A1B2C3D.0", "x");
        }
        spit(card() + "/params.dat", "p");
        if (r.card)
            cardWritable();
        else
            SdCard::slots.state = SD_REMOVED;
        certDelete(r.index, r.arg);
        // In this table, indexes below 9 name fixed files and 9 names the CA. Index 4 therefore
        // drives the cert_fsrv.pem checks, and index 9 the CA-name checks.
        const bool fixed = r.index < 9;
        EXPECT_EQ(exists(at("cert_fsrv.pem")), !(r.removed && fixed)) << r.name;
        EXPECT_EQ(exists(at(ca)), !(r.removed && !fixed)) << r.name;
        EXPECT_EQ(exists(certs() + "/802.1x/" + ca), !(r.removed && !fixed)) << r.name;
        EXPECT_EQ(exists(card() + "/cert_fsrv.pem"), !(r.removed && fixed && r.card)) << r.name;
        EXPECT_EQ(exists(card() + "/" + ca), !(r.removed && !fixed && r.card)) << r.name;
        EXPECT_EQ(exists(card() + "/802.1x/" + ca), !(r.removed && !fixed && r.card)) << r.name;
        EXPECT_TRUE(exists(root + "/etc/params.dat")) << r.name;
        EXPECT_TRUE(exists(card() + "/params.dat")) << r.name;
        EXPECT_TRUE(exists(at("0A1B2C3D.0"))) << r.name;
    }
}

TEST_F(CertStoreDelete, EveryFixedIndex)
{
    // Creates every fixed file before any is deleted.
    for (int i = 0; i < CertsNumber; ++i)
        spit(sysPath(certFile[i]), "x");
    // After deleting index i, files 0 to i are gone and the rest remain. For example, at i = 2
    // files 0, 1 and 2 are gone and file 3 onward still exist.
    for (int i = 0; i < CertsNumber; ++i) {
        EXPECT_TRUE(certDelete(i));
        for (int j = 0; j < CertsNumber; ++j)
            EXPECT_EQ(exists(sysPath(certFile[j])), j > i) << i << " " << j;
    }
}

// SetUp makes a CA, two certificates it signs, and a request key, request and certificate issued
// from that request, all in the work directory. fillCard copies them to the card under the store's
// file names.
class CertRestore : public CertFixture {
protected:
    void SetUp() override
    {
        CertFixture::SetUp();
        ASSERT_TRUE(selfSigned("ca", "/CN=Card CA", "-addext basicConstraints=critical,CA:TRUE"));
        ASSERT_TRUE(signedBy("imp", "/CN=imported", "ca"));
        ASSERT_TRUE(signedBy("other", "/CN=other", "ca"));
        // The request key, the CSR and rq.pem all belong to one key, so the card holds a matching
        // request set.
        ASSERT_EQ(run("openssl req -new -newkey rsa:1024 -nodes -keyout rq.key -out rq.csr -subj /CN=req"), 0);
        ASSERT_EQ(run("openssl x509 -req -in rq.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 9 -out rq.pem"),
                  0);
        // Same naming as a CA upload: the subject hash plus ".0".
        caName = trim(ossl("openssl x509 -noout -hash -in ca.pem")) + ".0";
    }
    // The card holds a complete set.
    void fillCard()
    {
        th::sh("mkdir -p " + card() + "/802.1x");
        // Pairs of work file and card name. other.pem is used twice, as cert_mime.pem and as
        // cert.tmp.
        const std::pair<const char*, const char*> files[] = {
            {"imp.key", "cert_fpkey.pem"}, {"imp.pem", "cert_fsrv.pem"}, {"rq.key", "cert_rpriv.pem"},
            {"rq.pem", "cert_rcert.pem"},  {"rq.csr", "cert_req.pem"},   {"other.pem", "cert_mime.pem"},
            {"other.pem", "cert.tmp"},     {"ca.key", "cert_pkey.pem"},  {"ca.pem", "cert_srv.pem"},
        };
        // The CA goes to the card's top level and to its 802.1x subdirectory.
        std::string cmd = "cp ca.pem " + card() + "/" + caName + " && cp ca.pem " + card() + "/802.1x/" + caName;
        for (const auto& f : files)
            cmd += std::string(" && cp ") + f.first + " " + card() + "/" + f.second;
        ASSERT_EQ(run(cmd), 0);
    }
    std::string caName;
};

// Restoring is expected to copy slots 1, 2, 4, 5, 6, 7 and 8 and both CA copies. It leaves the
// device's own key as it was and does not bring cert_srv.pem over.
TEST_F(CertRestore, CopiesAllButTheDevicePair)
{
    fillCard();
    // A device key already present must survive the restore.
    spit(at("cert_pkey.pem"), "own key");
    EXPECT_TRUE(restoreCertsFromSd("/var/slot1"));
    for (int i : {1, 2, 4, 5, 6, 7, 8})
        EXPECT_EQ(slurp(sysPath(certFile[i])), slurp(card() + (certFile[i] + 10))) << i;
    EXPECT_EQ(slurp(at("cert_pkey.pem")), "own key");
    EXPECT_FALSE(exists(at("cert_srv.pem")));
    // The imported and request private keys come back with mode 0600.
    EXPECT_EQ(mode(at("cert_fpkey.pem")), 0600);
    EXPECT_EQ(mode(at("cert_rpriv.pem")), 0600);
    EXPECT_EQ(slurp(at(caName)), slurp(w("ca.pem")));
    EXPECT_EQ(slurp(certs() + "/802.1x/" + caName), slurp(w("ca.pem")));
}

// Each row damages one card file. The expected missing indexes show what is dropped together: a
// key that does not match its certificate loses both, a foreign request key drops the whole
// request set, and a mismatched issued certificate drops only itself. A bad or blocked CA still
// returns true. A failed 802.1x copy returns false, though the top-level CA is restored.
TEST_F(CertRestore, DamagedCardFilesAreSkipped)
{
    struct Row {
        const char* name;
        const char* damage;   // shell command in the card directory
        std::vector<int> missing;  // fixed indexes not restored
        bool ca;              // the CA file restored
        bool result;
    };
    const Row rows[] = {
        {"foreign imported key", "cp ../../work/other.key cert_fpkey.pem", {1, 4}, true, true},
        {"imported key alone", "rm cert_fsrv.pem", {1, 4}, true, true},
        {"foreign request key", "cp ../../work/other.key cert_rpriv.pem", {2, 5, 6}, true, true},
        {"issued certificate of another key", "cp ../../work/other.pem cert_rcert.pem", {5}, true, true},
        {"garbage CA", "echo junk > CA", {}, false, true},
        {"CA copy fails", "mkdir -p LIVECA", {}, false, true},
        {"802.1X copy fails", "mkdir -p LIVEEAP", {}, true, false},
    };
    for (const Row& r : rows) {
        // Rebuilds the card and the live directory from scratch each row, 802.1x subdirectory
        // included.
        th::sh("rm -rf " + card() + " " + certs() + " && mkdir -p " + certs() + "/802.1x");
        fillCard();
        std::string cmd = r.damage;
        // Replaces only the first occurrence and does nothing when the placeholder is absent.
        // LIVECA and LIVEEAP become the live CA paths, and " CA" becomes the CA's hash name.
        auto sub = [&](const std::string& from, const std::string& to) {
            size_t p = cmd.find(from);
            if (p != std::string::npos)
                cmd.replace(p, from.size(), to);
        };
        sub("LIVECA", at(caName));
        sub("LIVEEAP", certs() + "/802.1x/" + caName);
        sub(" CA", " " + caName);
        ASSERT_EQ(th::sh("cd " + card() + " && " + cmd), 0) << r.name;
        EXPECT_EQ(restoreCertsFromSd("/var/slot1"), r.result) << r.name;
        for (int i : {1, 2, 4, 5, 6, 7, 8}) {
            bool miss = std::find(r.missing.begin(), r.missing.end(), i) != r.missing.end();
            EXPECT_EQ(exists(sysPath(certFile[i])), !miss) << r.name << " " << i;
        }
        // Requires a regular file, since the "CA copy fails" row leaves a directory at that path.
        struct stat st{};
        bool caFile = stat(at(caName).c_str(), &st) == 0 && S_ISREG(st.st_mode);
        EXPECT_EQ(caFile, r.ca) << r.name;
    }
}

// The factory reset's part: nothing of the old identity, imported keys or
// CA certificates stays here, nor on a card that can be written.
class CertFactoryResetWipes : public CertFixture {};

// certDeleteAll is expected to remove every slot file and CA copy from the live directory in every
// row. The card's copies, including a CA that exists only on the card, go only when the card is
// writable and autoSync is on. params.dat on the card is kept.
TEST_F(CertFactoryResetWipes, EveryKeyAndCertificateAndTheirCardCopies)
{
    const std::string ca = "0a1b2c3d.0", cardOnly = "11223344.0";
    struct Row {
        const char* name;
        int card;          // slot state, -1 card not in use (autoSync off)
        bool cardCleared;  // the card's copies went
    };
    const Row rows[] = {
        {"no card", SD_REMOVED, false},
        {"writable card", SD_WRITABLE, true},
        {"write-protected card", SD_READONLY, false},
        {"card without automatic copies", -1, false},
    };
    for (const Row& r : rows) {
        // Starts each row with both directories rebuilt, 802.1x subdirectories included.
        th::sh("rm -rf " + certs() + " " + card() + " && mkdir -p " + certs() + "/802.1x " +
               card() + "/802.1x");
        for (const std::string& d : {certs(), card()}) {
            for (int i = 0; i < CertsNumber; ++i)
                spit(d + (certFile[i] + std::strlen(certDir)), "x");
            spit(d + "/" + ca, "x");
            spit(d + "/802.1x/" + ca, "x");
        }
        // This CA exists only on the card, so clearing the card must go by what the card holds.
        spit(card() + "/" + cardOnly, "x");
        spit(card() + "/802.1x/" + cardOnly, "x");
        spit(card() + "/params.dat", "p");
        // -1 means a writable card with autoSync off.
        if (r.card < 0) {
            cardWritable();
            paramSet(pk::autoSync, "off");
        } else if (r.card == SD_REMOVED) {
            SdCard::slots.state = SD_REMOVED;
        } else {
            cardWritable(r.card);
        }
        certDeleteAll();
        // Only the now-empty 802.1x directory stays.
        EXPECT_EQ(trim(listing()), "802.1x") << r.name;
        EXPECT_EQ(trim(th::out("ls -A " + certs() + "/802.1x")), "") << r.name;
        const std::string left = trim(th::out("cd " + card() + " && find . -type f | sort"));
        // A cleared card keeps just params.dat. Otherwise the imported key's copy is still there.
        if (r.cardCleared)
            EXPECT_EQ(left, "./params.dat") << r.name;
        else
            EXPECT_NE(left.find("cert_fpkey.pem"), std::string::npos) << r.name << left;
        // Turns autoSync back on, since the -1 row switched it off.
        paramSet(pk::autoSync, "on");
    }
}
