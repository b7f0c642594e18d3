// getPrintInfo end to end: the broker loads the real printer-check library
// from the test prefix for each command and reports the printers of the
// prefix's system.reg, then those of the user's print server, in both result
// forms, and every refusal with its code.
#include <filesystem>
#include <string>

#include "tests/prtcheck/prtcheck_fixture.h"
#include "tests/session/broker_fixture.h"
#include "tests/session/legacy_commands.h"
#include "tests/support/cups_server.h"

namespace dvtest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using prtcheck_test::Printer;

const std::string kDataFolder = "drive_c/ProgramData/Dovrane/PrtDAT";

// Two ordinary printers, one with a non-ASCII name; the data file knows the
// first one's driver.
class PrintInfoTest : public BrokerTest {
protected:
    void SetUp() override {
        libraryPath_ = prtcheck_test::InstallPrtCheck(prefix_);
        prtcheck_test::SystemReg()
            .AddPrinter({"Office", "Known Laser 100", "USB001"})
            .AddPrinter({"Büro Drucker", "Unknown Model", "USB002"})
            .WriteTo(prefix_);
        fs::create_directories(prefix_.Path(kDataFolder));
        // Data files hold models in their normalised form.
        prtcheck_test::MakeDatFile(prefix_.Path(kDataFolder + "/printers.dat"), {"KNOWNLASER100"});
        BrokerTest::SetUp();
        if (!HasFatalFailure()) OpenClient(client_);
    }

    static json Command(const json& printInfo, int returnType = 0) {
        return {{"funType", "getPrintInfo"}, {"printInfo", printInfo}, {"addOpt", {{"returnType", returnType}}}};
    }

    static json PrintInfo(const std::string& name, int supportRange) {
        return {{"csidl", 35}, {"addPath", Encrypt("Dovrane\\PrtDAT")}, {"name", Encrypt(name)},
                {"supportRange", supportRange}};
    }

    json Run(const json& command) { return json::parse(RunCommand(client_, command), nullptr, false); }

    WssClient client_;
    std::string libraryPath_;
};

TEST_F(PrintInfoTest, TextFormHoldsEveryRecord) {
    const json reply = Run(Command(PrintInfo("printers.dat", 2)));
    ASSERT_EQ(reply.value("errCode", -1), 0) << reply;
    EXPECT_EQ(reply.value("printResult", ""),
              Base64("Office^Known Laser 100^USB001^0^0^NULL|Büro Drucker^Unknown Model^USB002^0^0^NULL|"));
}

TEST_F(PrintInfoTest, ArrayFormHasOneObjectPerPrinter) {
    // Mode 0 looks the models up: the first is in the data file, the second not.
    const json reply = Run(Command(PrintInfo("printers.dat", 0), 1));
    ASSERT_EQ(reply.value("errCode", -1), 0) << reply;
    const json expected = json::array({
        {{"name", Base64("Office")}, {"driver", Base64("Known Laser 100")}, {"prot", Base64("USB001")},
         {"port", Base64("USB001")}, {"regFlag", "0"}, {"reason", "0"}, {"addInfo", Base64("NULL")}},
        {{"name", Base64("Büro Drucker")}, {"driver", Base64("Unknown Model")}, {"prot", Base64("USB002")},
         {"port", Base64("USB002")}, {"regFlag", "1"}, {"reason", "0"}, {"addInfo", Base64("NULL")}},
    });
    EXPECT_EQ(reply["printResult"], expected) << reply;
}

TEST_F(PrintInfoTest, RefusalsCarryTheirCodes) {
    struct Case {
        const char* name;
        json command;
        int errCode;
    };
    const Case cases[] = {
        {"no printInfo", {{"funType", "getPrintInfo"}}, -5000},
        {"data file absent", Command(PrintInfo("missing.dat", 2)), -5001},
        {"unknown folder", Command({{"csidl", 999}, {"name", Encrypt("printers.dat")}}), -5001},
        {"printInfo not an object", Command(5), -5001},
        {"data file path leaving drive_c", Command({{"csidl", 35}, {"addPath", Encrypt("..\\..\\..")},
                                                    {"name", Encrypt("user.reg")}}),
         -5001},
        // The library is given the bare name: a ".." or a folder in it would
        // aim the reader at any file below drive_c.
        {"data file name climbing", Command(PrintInfo("..\\PrtDAT\\printers.dat", 2)), -5001},
        {"data file name with a folder",
         Command({{"csidl", 35}, {"addPath", Encrypt("Dovrane")}, {"name", Encrypt("PrtDAT/printers.dat")},
                  {"supportRange", 2}}),
         -5001},
        {"data file name ..", Command({{"csidl", 35}, {"addPath", Encrypt("Dovrane\\PrtDAT\\x")},
                                       {"name", Encrypt("..")}, {"supportRange", 2}}),
         -5001},
    };
    for (const Case& c : cases) {
        const json reply = Run(c.command);
        EXPECT_EQ(reply, json({{"errCode", c.errCode}})) << c.name;
    }
}

TEST_F(PrintInfoTest, DamagedDataFileIsTheLibrarysCode) {
    prefix_.WriteFile(kDataFolder + "/damaged.dat", "not a data file");
    EXPECT_EQ(Run(Command(PrintInfo("damaged.dat", 0))), json({{"errCode", 1002}}));
}

TEST_F(PrintInfoTest, LibraryMissingOrWithoutItsExport) {
    fs::remove(libraryPath_);
    EXPECT_EQ(Run(Command(PrintInfo("printers.dat", 2))), json({{"errCode", -5002}}));

    fs::copy_file(DVZEL_UPDINFO_WITHOUT_EXPORT, libraryPath_);
    EXPECT_EQ(Run(Command(PrintInfo("printers.dat", 2))), json({{"errCode", -5002}}));

    // Each command loads the library afresh: put back, it answers again.
    fs::remove(libraryPath_);
    prtcheck_test::InstallPrtCheck(prefix_);
    EXPECT_EQ(Run(Command(PrintInfo("printers.dat", 2))).value("errCode", -1), 0);
}

// The broker asks the user's print server (CUPS_SERVER): its queues follow
// the registry's printers in both result forms.
class PrintInfoWithPrintServerTest : public PrintInfoTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(cups_.running()) << cups_.ErrorLog();
        ASSERT_EQ(cups_.AddQueue("Office", "usb://Acme/Same"), "");  // the registry's printer: listed once
        ASSERT_EQ(cups_.AddQueue("Loop", "socket://127.0.0.1:9100"), "");
        ASSERT_EQ(cups_.AddQueue("Shared", "ipp://192.0.2.5/printers/Floor3"), "");
        PrintInfoTest::SetUp();
    }
    std::vector<std::string> BrokerEnvironment() const override { return {"CUPS_SERVER=" + cups_.socket()}; }

    CupsServer cups_;
};

TEST_F(PrintInfoWithPrintServerTest, ServerQueuesInBothForms) {
    const std::string registry = "Office^Known Laser 100^USB001^0^0^NULL|Büro Drucker^Unknown Model^USB002^0^0^NULL|";
    const json text = Run(Command(PrintInfo("printers.dat", 2)));
    ASSERT_EQ(text.value("errCode", -1), 0) << text;
    EXPECT_EQ(text.value("printResult", ""),
              Base64(registry + "Loop^Local Raw Printer^IP_127.0.0.1^0^3^NULL|"
                                "\\\\192.0.2.5\\Floor3^Remote Printer^IP_192.0.2.5^0^1^NULL|"));

    const json array = Run(Command(PrintInfo("printers.dat", 2), 1));
    ASSERT_EQ(array.value("errCode", -1), 0) << array;
    ASSERT_EQ(array["printResult"].size(), 4u) << array;
    EXPECT_EQ(array["printResult"][2]["name"], Base64("Loop"));
    EXPECT_EQ(array["printResult"][2]["reason"], "3");
    EXPECT_EQ(array["printResult"][3]["name"], Base64("\\\\192.0.2.5\\Floor3"));
    EXPECT_EQ(array["printResult"][3]["port"], Base64("IP_192.0.2.5"));
    EXPECT_EQ(array["printResult"][3]["reason"], "1");

    // Stopped, the server's printers are gone at the next command.
    cups_.Stop();
    EXPECT_EQ(Run(Command(PrintInfo("printers.dat", 2))).value("printResult", ""), Base64(registry));
}

}  // namespace
}  // namespace dvtest
