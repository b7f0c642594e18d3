// The export iDVGetPrinterList of the real DvPrtCheck_Broker.dll, installed
// in a test prefix and loaded with dlopen, over printers of the prefix's
// registry.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/platform/capture_fd.h"
#include "tests/prtcheck/prtcheck_fixture.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_prefix.h"

namespace prtcheck_test {
namespace {

constexpr const char* kDatFile = "drive_c/ProgramData/Dovrane/PrtDAT/prt.dat";

class PrinterList : public ::testing::Test {
protected:
    // Writes the registry, installs the library and loads it.
    LoadedPrtCheck& Load(const SystemReg& reg, const std::vector<Printer>& connections = {}) {
        // The registry has to be complete before the library is loaded, because the log level is
        // taken from it at load time; EveryLoadStartsAfreshAndUnloads depends on that.
        reg.WriteTo(prefix_);
        WriteUserReg(prefix_, -1, connections);
        // The new object is built before the assignment destroys the old one. A test that needs a
        // real unload in between must call loaded_.reset() first, as
        // ModelLibraryMissingOrWithoutItsExport does.
        loaded_ = std::make_unique<LoadedPrtCheck>(InstallPrtCheck(prefix_));
        return *loaded_;
    }
    // Needs an earlier Load, since loaded_ is null until then.
    ListResult Call(int mode, const char* datFile = "prt.dat") {
        return CallExport(loaded_->function(), datFile, mode);
    }

    dvtest::TempPrefix prefix_;
    // Declared after prefix_ and so destroyed before it: the library is unloaded while its prefix
    // still exists.
    std::unique_ptr<LoadedPrtCheck> loaded_;
};

// One printer for each way a record can turn out: listed model, unlisted model, virtual by driver
// name, virtual by port, two ports, no port, and separators in all three text fields.
SystemReg OfficeRegistry() {
    SystemReg reg;
    reg.AddPrinter({"Office", "Acme Laser 7", "USB001"})
        .AddPrinter({"X^Y|Z", "Acme Laser 8", "USB002"})
        .AddPrinter({"Viewer", "Acme xPs Printer", "USB003"})
        .AddPrinter({"Capture", "Acme Laser 7", "FILE:"})
        .AddPrinter({"Twin", "Acme Laser 7", "USB001,USB002"})
        .AddPrinter({"Portless", "Acme Laser 7", ""})
        .AddPrinter({"Odd^Driver", "Dri^ver|x", "Po|rt^y"});
    return reg;
}

TEST_F(PrinterList, RecordsInEveryMode) {
    // The connection's key name has commas for backslashes: ",,server,queue" comes out as
    // \\server\queue.
    Load(OfficeRegistry(), {{",,server,queue", "Acme Laser 7", "USB009"}});
    MakeDatFile(prefix_.Path(kDatFile), {"ACMELASER7", "OTHER"});

    // The fourth field is 0 when the model was found or not looked up for the mode, and 1
    // otherwise. The fifth is 0 for an ordinary printer, 1 for a connection, 2 for a virtual one
    // and 3 for several ports or none. Capture has a listed model yet gets 1 in mode 0, as its
    // port makes it virtual. Mode 1 differs from mode 0 in looking up the connection too. Only the
    // name field is escaped; driver and port keep their ^ and |.
    const struct {
        int mode;
        const char* expected;
    } cases[] = {
        {0,
         "Office^Acme Laser 7^USB001^0^0^NULL|"
         "X&#94;Y&#124;Z^Acme Laser 8^USB002^1^0^NULL|"
         "Viewer^Acme xPs Printer^USB003^1^2^NULL|"
         "Capture^Acme Laser 7^FILE:^1^2^NULL|"
         "Twin^Acme Laser 7^USB001,USB002^1^3^NULL|"
         "Portless^Acme Laser 7^^1^3^NULL|"
         "Odd&#94;Driver^Dri^ver|x^Po|rt^y^1^0^NULL|"
         "\\\\server\\queue^Acme Laser 7^USB009^1^1^NULL|"},
        {1,
         "Office^Acme Laser 7^USB001^0^0^NULL|"
         "X&#94;Y&#124;Z^Acme Laser 8^USB002^1^0^NULL|"
         "Viewer^Acme xPs Printer^USB003^1^2^NULL|"
         "Capture^Acme Laser 7^FILE:^1^2^NULL|"
         "Twin^Acme Laser 7^USB001,USB002^1^3^NULL|"
         "Portless^Acme Laser 7^^1^3^NULL|"
         "Odd&#94;Driver^Dri^ver|x^Po|rt^y^1^0^NULL|"
         "\\\\server\\queue^Acme Laser 7^USB009^0^0^NULL|"},
        {2,
         "Office^Acme Laser 7^USB001^0^0^NULL|"
         "X&#94;Y&#124;Z^Acme Laser 8^USB002^0^0^NULL|"
         "Viewer^Acme xPs Printer^USB003^0^2^NULL|"
         "Capture^Acme Laser 7^FILE:^0^2^NULL|"
         "Twin^Acme Laser 7^USB001,USB002^0^3^NULL|"
         "Portless^Acme Laser 7^^0^3^NULL|"
         "Odd&#94;Driver^Dri^ver|x^Po|rt^y^0^0^NULL|"
         "\\\\server\\queue^Acme Laser 7^USB009^0^1^NULL|"},
    };
    for (const auto& c : cases) {
        const ListResult result = Call(c.mode);
        EXPECT_EQ(result.code, kPrinterListDone) << "mode " << c.mode;
        EXPECT_EQ(result.text, c.expected) << "mode " << c.mode;
    }

    // Without the data file: the modes without the lookup do not notice.
    const std::string withFile = Call(2).text;
    prefix_.WriteFile(kDatFile, "");
    std::remove(prefix_.Path(kDatFile).c_str());
    for (int mode : {2, 3, 31, 32}) {
        const ListResult result = Call(mode);
        EXPECT_EQ(result.code, kPrinterListDone) << mode;
    }
    // The text must match the one taken while the file existed, so mode 2 neither needs the file
    // nor changes its answer without it. Mode 0 then fails on the same registry.
    EXPECT_EQ(Call(2).text, withFile);
    EXPECT_EQ(Call(0).code, kPrinterListDataFileFailed);
}

TEST_F(PrinterList, FailuresKeepEarlierRecords) {
    SystemReg reg;
    // The order matters: the virtual printer needs no lookup, so its record is already written
    // when the ordinary printer's lookup fails.
    reg.AddPrinter({"Virtual", "Acme Writer", "USB001"}).AddPrinter({"Office", "Acme Laser 7", "USB001"});
    Load(reg);

    // No data file: the ordinary printer fails the call after the virtual one.
    ListResult result = Call(0);
    EXPECT_EQ(result.code, kPrinterListDataFileFailed);
    EXPECT_EQ(result.text, "Virtual^Acme Writer^USB001^1^2^NULL|");

    // A damaged file: the same.
    prefix_.WriteFile(kDatFile, DatCount(1) + DatRecord(66, "ACMELASER7", "%8.8x"));
    // Mode 5 takes the lookup path as mode 0 does, or the damaged file would go unnoticed.
    result = Call(5);
    EXPECT_EQ(result.code, kPrinterListDataFileFailed);
    EXPECT_EQ(result.text, "Virtual^Acme Writer^USB001^1^2^NULL|");

    std::vector<char> area(kPrinterListResultSize, '\0');
    EXPECT_EQ(loaded_->function()(nullptr, "prt.dat", 0, 0, 0), kPrinterListNullArgument);
    EXPECT_EQ(loaded_->function()(area.data(), nullptr, 0, 0, 0), kPrinterListNullArgument);
}

TEST_F(PrinterList, NoPrinterLeavesTheAreaAlone) {
    Load(SystemReg());
    std::vector<char> area(kPrinterListResultSize, '\0');
    // Marker text: with no printer the call must neither clear the area nor add to it.
    std::strcpy(area.data(), "kept");
    EXPECT_EQ(loaded_->function()(area.data(), "prt.dat", 0, 0, 0), kPrinterListNoPrinter);
    EXPECT_STREQ(area.data(), "kept");
}

TEST_F(PrinterList, NameFieldCutAndEscaped) {
    const std::string a127(127, 'a');
    // Six bytes, ea b0 80 eb 82 98, which the cut rule pairs as ea b0, 80 eb and so on. After 126
    // letters the pair ea b0 just fits into 128 bytes; after 127 only ea would fit, so the whole
    // pair is dropped.
    const std::string hangul = "\xea\xb0\x80\xeb\x82\x98";  // two UTF-8 characters
    const struct {
        std::string name;
        std::string field;
    } cases[] = {
        {std::string(200, 'n'), std::string(128, 'n')},
        {std::string(300, 'n'), std::string(128, 'n')},
        // A double-byte character (code page 949) on bytes 127 and 128.
        {a127 + "\xb0\xa1" + "zz", a127},
        {std::string(126, 'a') + "\xb0\xa1" + "zz", std::string(126, 'a') + "\xb0\xa1"},
        // Escaping may grow the name past 128 bytes; it is cut after, even
        // inside an escape.
        {std::string(120, 'e') + "|", std::string(120, 'e') + "&#124;"},
        {std::string(125, 'e') + "|x", std::string(125, 'e') + "&#1"},
        {std::string(40, '^'), [] {
             std::string s;
             // Forty carets grow to 200 bytes. 25 whole escapes take 125 of the 128, which leaves
             // three bytes for the start of the next one.
             for (int i = 0; i < 25; ++i) s += "&#94;";
             return s + "&#9";
         }()},
        // UTF-8 read by the cut rule as code page 949: the cut may leave an
        // incomplete UTF-8 character, as the broker expects.
        {std::string(127, 'k') + hangul, std::string(127, 'k')},
        {std::string(126, 'k') + hangul, std::string(126, 'k') + "\xea\xb0"},
    };
    SystemReg reg;
    for (const auto& c : cases) reg.AddPrinter({c.name, "Acme Laser 7", "USB001"});
    Load(reg);
    // Mode 3 does no lookup, so this test needs no data file.
    const ListResult result = Call(3);
    ASSERT_EQ(result.code, kPrinterListDone);
    // Splitting on the separators works because the names' own ^ and | are escaped, and a cut
    // escape contains neither.
    const auto records = SplitRecords(result.text);
    ASSERT_EQ(records.size(), std::size(cases));
    for (std::size_t i = 0; i < records.size(); ++i) {
        ASSERT_EQ(records[i].size(), 6u) << i;
        EXPECT_EQ(records[i][0], cases[i].field) << "case " << i;
        EXPECT_LE(records[i][0].size(), 128u);
        EXPECT_EQ(records[i][5], "NULL");
    }
}

TEST_F(PrinterList, UniversalDriverModels) {
    InstallUpdInfo(prefix_);
    SystemReg reg;
    // The driver name decides whether a model is asked for, and the answer replaces the driver in
    // the second field. Short and Empty yield no usable model and keep the driver name, and so
    // does Virtual, although its name has a model after the @.
    reg.AddPrinter({"Lab@HP LaserJet P2055dn", "HP Universal Printing PCL 6", "USB001"})
        .AddPrinter({"Short@AB", "Samsung Universal Print Driver 3", "USB001"})
        .AddPrinter({"Empty", "Canon Generic Plus UFR II", "USB001"})
        .AddPrinter({"K0@?", "samsung universal print driver", "USB001"})
        .AddPrinter({"K1@?", "Multi-model Print Driver 2", "USB001"})
        .AddPrinter({"K2@?", "HP Universal Printing PCL 6 (v6)", "USB001"})
        .AddPrinter({"K3@?", "Canon Generic Plus PCL6", "USB001"})
        .AddPrinter({"Virtual@Model", "HP Universal Printing PCL 6", "FILE:"});
    Load(reg);
    // The lookup uses the model, not the driver: "HP LaserJet P2055dn" matches by its prefix
    // HPLASERJETP2055, and "kind 0 scratch 1" normalises to KIND0SCRATCH1. The other kinds are not
    // listed and get 1.
    MakeDatFile(prefix_.Path(kDatFile), {"HPLASERJETP2055", "KIND0SCRATCH1"});
    const ListResult result = Call(0);
    ASSERT_EQ(result.code, kPrinterListDone);
    EXPECT_EQ(result.text,
              "Lab@HP LaserJet P2055dn^HP LaserJet P2055dn^USB001^0^0^NULL|"
              "Short@AB^Samsung Universal Print Driver 3^USB001^1^0^NULL|"
              "Empty^Canon Generic Plus UFR II^USB001^1^0^NULL|"
              "K0@?^kind 0 scratch 1^USB001^0^0^NULL|"
              "K1@?^kind 1 scratch 1^USB001^1^0^NULL|"
              "K2@?^kind 2 scratch 1^USB001^1^0^NULL|"
              "K3@?^kind 2 scratch 1^USB001^1^0^NULL|"
              "Virtual@Model^HP Universal Printing PCL 6^FILE:^1^2^NULL|");
    // Without the lookup the model library is not asked.
    EXPECT_EQ(SplitRecords(Call(2).text)[0][1], "HP Universal Printing PCL 6");
}

TEST_F(PrinterList, ModelLibraryMissingOrWithoutItsExport) {
    SystemReg reg;
    reg.AddPrinter({"Lab@HP LaserJet P2055dn", "HP Universal Printing PCL 6", "USB001"});
    // Without a model the driver name is both reported and looked up. It is not in the data file,
    // hence the 1, although the model after the @ would have matched.
    const std::string expected = "Lab@HP LaserJet P2055dn^HP Universal Printing PCL 6^USB001^1^0^NULL|";
    Load(reg);
    MakeDatFile(prefix_.Path(kDatFile), {"HPLASERJETP2055"});
    EXPECT_EQ(Call(0).text, expected);

    // Unloads first, so that the next Load starts with a fresh library that meets the newly
    // installed model library, this time one without the export.
    loaded_.reset();
    InstallUpdInfo(prefix_, false);
    Load(reg);
    EXPECT_EQ(Call(0).text, expected);
}

// More printers than the area holds: whole records only, within the area.
TEST_F(PrinterList, ResultStopsAtTheEndOfTheCallersArea) {
    SystemReg reg;
    // The long port makes a record 932 bytes: 6 for the name, 13 for the driver, 903 for the port
    // and 10 for the rest, separators included. 1200 of them come to 1,118,400 bytes, and the
    // check on fits below makes sure that this is more than the area holds.
    const std::string port = "USB" + std::string(900, 'p');
    for (int i = 0; i < 1200; ++i) {
        char name[16];
        // Four digits cover 0 to 1199, so all records have the same length and the division below
        // is exact.
        std::snprintf(name, sizeof name, "P%04d", i);
        reg.AddPrinter({name, "Acme Laser 7", port});
    }
    Load(reg);
    const std::string before = "earlier text|";
    // Exactly the documented size, so that a write past it is caught.
    std::vector<char> area(kPrinterListResultSize, '\0');
    // Copied without a NUL; the zeroed area supplies it. The call must append after this text, not
    // overwrite it.
    std::memcpy(area.data(), before.data(), before.size());
    ASSERT_EQ(loaded_->function()(area.data(), "prt.dat", 0, 0, 3), kPrinterListDone);
    // strnlen stops at the end of the area even if the terminating NUL is missing, and the next
    // check then fails instead of the test reading on.
    const std::string text(area.data(), strnlen(area.data(), area.size()));
    ASSERT_LT(text.size(), kPrinterListResultSize);
    ASSERT_EQ(text.substr(0, before.size()), before);
    const std::string record0 = "P0000^Acme Laser 7^" + port + "^0^0^NULL|";
    // One byte is kept back for the NUL. The division rounds down, which is the rule under test: a
    // record that does not fit whole is left out.
    const std::size_t fits = (kPrinterListResultSize - 1 - before.size()) / record0.size();
    ASSERT_LT(fits, 1200u);
    EXPECT_EQ(text.size(), before.size() + fits * record0.size());
    const auto records = SplitRecords(text.substr(before.size()));
    ASSERT_EQ(records.size(), fits);
    char last[16];
    std::snprintf(last, sizeof last, "P%04zu", fits - 1);
    // Names count from 0, so the last record that fits is number fits - 1; this shows that the
    // records kept are the first ones, in order.
    EXPECT_EQ(records.back()[0], last);
    EXPECT_EQ(records.back().size(), 6u);
}

// Each load starts from the registry's level again; within a load it only
// rises. Unloading really unloads.
TEST_F(PrinterList, EveryLoadStartsAfreshAndUnloads) {
    SystemReg reg;
    reg.AddPrinter({"Office", "Acme Laser 7", "USB001"});
    reg.WriteTo(prefix_);
    // Placed only in the system folder, so that a lookup finds it after missing the programdata
    // copy. That miss is logged at level 4 and makes the level visible from outside.
    MakeDatFile(prefix_.Path("drive_c/windows/system32/prt.dat"), {"ACMELASER7"});
    const std::string path = InstallPrtCheck(prefix_);
    const char* kMessage = "programdata";

    WriteUserReg(prefix_, 4);
    auto loaded = std::make_unique<LoadedPrtCheck>(path);
    {
        dvtest::CaptureFd capture(2);
        EXPECT_EQ(CallExport(loaded->function(), "prt.dat", 0).code, kPrinterListDone);
        EXPECT_NE(capture.Text().find(kMessage), std::string::npos);
    }
    // Lowers the level in the registry while the library stays loaded; the message must still
    // appear in the next call.
    WriteUserReg(prefix_, 0);
    {
        dvtest::CaptureFd capture(2);
        EXPECT_EQ(CallExport(loaded->function(), "prt.dat", 0).text, "Office^Acme Laser 7^USB001^0^0^NULL|");
        EXPECT_NE(capture.Text().find(kMessage), std::string::npos) << "the level does not fall within a load";
    }
    loaded.reset();
    // RTLD_NOLOAD returns a handle only if the library is already in the process, so null proves
    // that the reset above removed it.
    EXPECT_EQ(::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stayed loaded";

    loaded = std::make_unique<LoadedPrtCheck>(path);
    {
        dvtest::CaptureFd capture(2);
        EXPECT_EQ(CallExport(loaded->function(), "prt.dat", 0).code, kPrinterListDone);
        EXPECT_EQ(capture.Text().find(kMessage), std::string::npos) << "a new load starts from level 0";
    }
}

TEST(PrtCheckLibrary, ExportsOnlyTheOneFunction) {
    const dvtest::ProcessResult defined = dvtest::RunProcess({DVZEL_NM_BINARY, "-D", "--defined-only", DVZEL_PRTCHECK_LIBRARY});
    ASSERT_EQ(defined.status, 0) << defined.errors;
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < defined.out.size()) {
        const std::size_t end = defined.out.find('\n', at);
        lines.push_back(defined.out.substr(at, end - at));
        // A last line without a line feed ends the loop here; substr has already clamped the
        // oversized length to the end of the text.
        at = end == std::string::npos ? defined.out.size() : end + 1;
    }
    ASSERT_EQ(lines.size(), 1u) << defined.out;
    // nm marks a global function in the code section with T.
    EXPECT_NE(lines[0].find(" T iDVGetPrinterList"), std::string::npos) << lines[0];

    // No GNU unique symbol, which would keep the library loaded for good.
    const dvtest::ProcessResult all = dvtest::RunProcess({DVZEL_NM_BINARY, "-D", DVZEL_PRTCHECK_LIBRARY});
    ASSERT_EQ(all.status, 0);
    EXPECT_EQ(all.out.find(" u "), std::string::npos) << all.out;
}

// The name lists are in the library only in their stored form.
TEST(PrtCheckLibrary, NameListsAreNotStoredAsPlainText) {
    platform::Result<std::string> contentRead = platform::ReadFile(DVZEL_PRTCHECK_LIBRARY, 256u << 20);
    ASSERT_TRUE(contentRead) << contentRead.error().text();
    const std::string content = std::move(contentRead).value();
    // A sample of entries, spelled as the lists hold them. Finding one would mean that a list got
    // into the binary without being encoded.
    for (const char* entry : {"SNAGIT", "GHOSTSCRIPT", "SENDTOKINDLE", "PRIMOPDF", "RASTER-XCHANGE", "STANDARDLOCALPORT",
                              "DOCUMENTCAPTUREPORT"}) {
        EXPECT_EQ(content.find(entry), std::string::npos) << entry;
    }
}

}  // namespace
}  // namespace prtcheck_test
