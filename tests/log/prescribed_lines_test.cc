// The log lines the broker is required to write, each checked once here
// against a real broker on a prefix of its own with the console log on
// ("DbgLog" 3): one row per line, with the action that makes it and the
// exact text, function tag and source marker included. Rows run in order on
// one broker and may share an action; lines that need a broker of their own
// (a taken port, a full disk) have tests of their own below.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/listening_sockets.h"
#include "platform/pipe.h"
#include "tests/platform/pe_fixture.h"
#include "tests/prtcheck/prtcheck_fixture.h"
#include "tests/session/broker_fixture.h"
#include "tests/session/launch_support.h"
#include "tests/session/legacy_commands.h"
#include "tests/session/session_tokens.h"
#include "tests/session/uploads.h"
#include "tests/support/small_file_system.h"
#include "tests/support/wait_until.h"

namespace dvtest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Upper bound for waits on the broker, not a fixed pause: a wait that is satisfied ends early, so
// the full 20 seconds are spent only when something is missing.
constexpr auto kHangGuard = 20s;
const std::string kOrigin = "https://app.example.test";
// Path relative to the prefix. The printInfo request below has to lead to this same folder through
// its csidl and addPath, so a change here needs the matching change there.
const std::string kDataFolder = "drive_c/ProgramData/Dovrane/PrtDAT";
constexpr int kProgramFiles = 0x26;

// A console line as the log writes it, up to the source line number:
// "[DvZelBroker]::<function> message     [source (". Where the message ends
// in what the test cannot know (a folder's random name), only its start,
// without the trailer: `whole` false.
std::string Line(const std::string& function, const std::string& source, const std::string& message,
                 bool whole = true) {
    // The trailer does more than check the source name: it pins the end of the message. Wss("Sent:
    // exe_terminated") gives "[DvZelBroker]::<callback_wss> Sent: exe_terminated     [main (",
    // which the longer line "Sent: exe_terminated (from pipe)" does not satisfy. With `whole`
    // false a longer message matches too. The five spaces are part of the text looked for.
    std::string line = "[DvZelBroker]::<" + function + "> " + message;
    if (whole) line += "     [" + source + " (";
    return line;
}
std::string Wss(const std::string& message, bool whole = true) { return Line("callback_wss", "main", message, whole); }
std::string Main(const std::string& message, bool whole = true) { return Line("main", "main", message, whole); }
std::string Legacy(const std::string& function, const std::string& message) {
    // Only the function tag gets the "Broker::" prefix; the message is taken as given, so a caller
    // whose message repeats the function name writes it out.
    return Line("Broker::" + function, "Broker", message);
}
// The lines of the classes that repeat their function's name in the message.
std::string OfClass(const std::string& className, const std::string& function, const std::string& message,
                    bool whole) {
    // With an empty message the tag stands alone, without a trailing space: Pipe("Stop", "") looks
    // for "<DvPipeServer::Stop> DvPipeServer::Stop" followed directly by the trailer.
    const std::string tag = className + "::" + function;
    return Line(tag, className, message.empty() ? tag : tag + " " + message, whole);
}
std::string Receiver(const std::string& function, const std::string& message, bool whole = true) {
    return OfClass("DvFileReceiver", function, message, whole);
}
std::string Proxy(const std::string& function, const std::string& message) {
    return OfClass("DvCallbackProxy", function, message, true);
}
std::string Pipe(const std::string& function, const std::string& message, bool whole = true) {
    return OfClass("DvPipeServer", function, message, whole);
}

// One row: what to do (nothing: the row before's action made this line
// too) and the line that must follow it. The line is made after the action,
// so that it can name what the action learnt (a request id, a folder).
struct Row {
    // Shown through SCOPED_TRACE when a check fails while the row runs, including checks inside
    // the action itself.
    std::string label;
    // Empty for a row that shares the action before it. An ASSERT inside an action returns from
    // that action only; the row's line is still looked for and the later rows still run.
    std::function<void()> action;
    // Called once, after the action and before the waiting starts, so whatever it reads must be
    // set by the time the action returns.
    std::function<std::string()> line;
    // Makes the search start where the row before's match ended, which proves the order of two
    // lines. Without it, rows that share an action may find their lines in either order.
    bool afterTheRowBefore = false;  // and not only after the action
};

// A broker with the signed runtime, the printer-check library and its data
// file, a PE file with a version and an unsigned program in its prefix.
class PrescribedLinesTest : public BrokerTest {
protected:
    // The prefix is filled before the base SetUp runs, so the runtime, the library and the data
    // files are already in place when the broker of the base fixture comes up.
    void SetUp() override {
        InstallSignedRuntime(prefix_);
        libraryPath_ = prtcheck_test::InstallPrtCheck(prefix_);
        // The printer's driver name, "Known Laser 100", and the data file's entry,
        // "KNOWNLASER100", belong together: the row that expects val=[Office] needs this printer
        // to come out of the check as a listed one.
        prtcheck_test::SystemReg().AddPrinter({"Office", "Known Laser 100", "USB001"}).WriteTo(prefix_);
        fs::create_directories(prefix_.Path(kDataFolder));
        prtcheck_test::MakeDatFile(prefix_.Path(kDataFolder + "/printers.dat"), {"KNOWNLASER100"});
        // The two version sets differ on purpose: the getVersion row expects the digits of the
        // first, so a reading of the second would show up as nines.
        prefix_.WriteFile("drive_c/Program Files/Dovrane/App/App.exe",
                          petest::MakePeImage(petest::PeFormat::Pe32, {10, 0, 19041, 1}, {9, 9, 9, 9}));
        // A plain script without a signature, for the row in which executeBinary has to be
        // refused.
        prefix_.WriteFile("drive_c/Program Files/Dovrane/Tools/Unsigned.exe", "#!/bin/sh\nexit 0\n");
        BrokerTest::SetUp();
    }

    // Runs the rows in order; each line must appear in the broker's output
    // after what was there before its action (or after the line of the row
    // before, when the row says so).
    void RunRows(const std::vector<Row>& rows) {
        // Zero until the first action, so the start-up rows search the broker's output from its
        // very beginning.
        std::size_t mark = 0;
        std::size_t lastFound = 0;
        for (const Row& row : rows) {
            SCOPED_TRACE(row.label);
            if (row.action) {
                // Taken before the action, not after it, because the broker may write the line
                // while the action is still running. It also hides equal lines from earlier rows:
                // "meta_wait received", for example, is expected from two separate actions.
                mark = broker_->Stdout().size();
                row.action();
            }
            // Built only now, since a request id or a file path may have been learnt by the action
            // just run. It is not built again while waiting.
            const std::string line = row.line();
            // The end of the last match, or the output's size before the latest action. If the row
            // before was not found, lastFound still points behind an older match, so the search
            // then starts earlier than intended.
            const std::size_t from = row.afterTheRowBefore ? lastFound : mark;
            std::size_t at = std::string::npos;
            // The broker is a process of its own and its output arrives with a delay, so the
            // search is repeated over the grown output until it hits or the guard runs out. The
            // lambda leaves the position in `at` for use below.
            const bool found = WaitUntil([&] { return (at = broker_->Stdout().find(line, from)) != std::string::npos; },
                                         kHangGuard);
            // EXPECT and not ASSERT, so one missing line does not hide the results of the rows
            // after it. The output since `from` is printed to show what the broker wrote instead.
            EXPECT_TRUE(found) << "missing: " << line << "\nafter:\n" << broker_->Stdout().substr(from);
            if (found) lastFound = at + line.size();
        }
    }

    // Returns the next text the client receives, whatever it answers. A message left unread by an
    // earlier step would be taken for the reply, so each action has to read all that it causes to
    // be sent to its client.
    std::string Exchange(WssClient& client, const std::string& text) {
        EXPECT_TRUE(client.SendText(text));
        return client.ReadText(kHangGuard).value_or("(no reply)");
    }

    // Blocks until the pipe answers or the guard runs out. A request that needs the page's answer
    // must therefore run on another thread, while this one plays the page. pipeName_ is empty
    // until a session has been accepted, so no row before that may call this.
    std::string CallPipe(const std::string& request) {
        std::string reply;
        EXPECT_EQ(platform::CallPipe(pipeName_, request, reply, kHangGuard), platform::PipeStatus::Ok) << request;
        return reply;
    }

    std::string RuntimePath() const { return prefix_.Path(kRuntimeInPrefix); }
    // The start-up lines name the size of each key file in bytes. Taking it from the file keeps
    // the expected text right when the test keys are made anew with another length.
    std::string SecretLength(const char* file) const {
        return std::to_string(ReadWholeFile(std::string(DVZEL_TEST_SECRETS_DIR) + "/" + file).size());
    }
    // The first line of the list, without its line end; later entries are ignored. If there is no
    // line end at all, find_first_of gives npos and the whole text is taken.
    std::string SignerThumbprint() const {
        const std::string pinned = ReadWholeFile(std::string(DVZEL_TEST_SECRETS_DIR) + "/pinned-thumbprints.txt");
        return pinned.substr(0, pinned.find_first_of("\r\n"));
    }

    // Path of the installed library as the test sees it. The rows for getPrintInfo move the file
    // away and put others in its place.
    std::string libraryPath_;
    // Taken from the answer to the first accepted session_init and kept for all pipe calls after
    // it, also those made once another session has been opened.
    std::string pipeName_;
};

// The table only builds the rows; nothing is done until RunRows at the end. The locals declared
// before it are captured by reference and filled by the actions, so a row may use only what a row
// above it has set. Moving a row can break later ones, since sessions, files and the runtime keep
// the state that earlier rows left.
TEST_F(PrescribedLinesTest, EachLineFollowsItsAction) {
    WssClient plain;
    WssClient page;
    WssClient launcher;
    const std::string token = TokenFor("sid", kOrigin);
    WssClient bare;  // a session that names no origin
    std::future<std::string> metaWait;
    std::string metaPath;
    // Signed with another sid, so that its signature is a well-formed one that belongs to a
    // different payload. With tokens "p1.s1" and "p2.s2" the swapped one is "p1.s2", which is
    // refused for its signature and not for its shape.
    const std::string otherToken = TokenFor("sid-b", kOrigin);
    // The payload of one token with the signature of another.
    const std::string swapped = token.substr(0, token.find('.')) + otherToken.substr(otherToken.find('.'));
    std::string folder;       // the page's session folder
    std::string docPath;      // its verified file
    std::string requestId;    // the relayed request
    std::string launchedFile;
    const std::string allowedUrl = kOrigin + "/api/print";
    const std::string allowedRequest = json{{"url", allowedUrl}}.dump();
    const std::string otherOrigin = "https://evil.example.test/api/x";
    const std::string notListed = kOrigin + "/admin";
    // Sent both as the expected hash and in file_end, and compared with the hash the broker
    // prints, so it must be in the very form the log uses.
    const std::string docHash = Sha256Hex("doc", true);
    std::future<std::string> relayed;

    // Sends a legacy command through `plain` and waits for one answer, which it does not look at:
    // the rows judge the log. Reading it keeps the next exchange on this client from picking up an
    // old reply.
    const auto command = [&](const json& c, const std::string& callback = "") {
        EXPECT_TRUE(plain.SendText(Envelope(c.dump(), callback)));
        EXPECT_TRUE(plain.ReadText(kHangGuard).has_value());
    };
    // Sends a whole file in one block and gives back the answer to file_end. The hash is left
    // empty in file_start, so only the one sent at the end can decide. A successful start and
    // block are taken to bring no reply of their own.
    const auto upload = [&](WssClient& client, const std::string& name, const std::string& data,
                            const std::string& hash) {
        EXPECT_TRUE(client.SendText(
            json{{"type", "file_start"}, {"fileName", name}, {"fileSize", data.size()}, {"expectedHash", ""}}.dump()));
        EXPECT_TRUE(client.SendBinary(data));
        return json::parse(Exchange(client, json{{"type", "file_end"}, {"fileName", name}, {"sha256", hash}}.dump()),
                           nullptr, false);
    };
    // For lines known while the table is being built. The string is fixed at that moment, so a
    // line that names requestId, docPath or another value learnt by an action needs a [&] lambda;
    // given to text(), it would hold the empty value.
    const auto text = [](std::string value) { return [value] { return value; }; };
    // Folder and file name travel encrypted, the parameter in the clear. The argument `folder`
    // hides the outer variable of that name, which is the page's session folder.
    const auto executeBinary = [&](const std::string& parameter, const std::string& folder, const std::string& name) {
        command({{"funType", "executeBinary"},
                 {"executeBinaryInfo", json::array({{{"parameter", parameter},
                                                     {"csidl", kProgramFiles},
                                                     {"addPath", Encrypt(folder)},
                                                     {"name", Encrypt(name)}}})}});
    };
    // Names the printers.dat that SetUp wrote. Rows that need another field copy this object and
    // change the copy, so it stays valid for the rows after them.
    const json printInfo = {{"csidl", 35}, {"addPath", Encrypt("Dovrane\\PrtDAT")}, {"name", Encrypt("printers.dat")}};
    // Reads whatever `client` has been sent until the answer to "hello".
    const auto Drain = [&](WssClient& client) {
        // "hello" has no envelope marker and is answered with -2002, so once that code is read,
        // everything sent before it has been read as well. The loop also ends when no message
        // arrives in time.
        EXPECT_TRUE(client.SendText("hello"));
        for (std::optional<std::string> reply; (reply = client.ReadText(kHangGuard)) && *reply != "-2002";) {
        }
    };

    // Rows without an action look for their lines in what followed the latest action above them.
    // The first group has none above it and so searches the start-up output.
    const std::vector<Row> rows = {
        // Start-up.
        {"certificate", nullptr, [&] { return Main("Certificate decrypted (" + SecretLength("server.crt") + " bytes)"); }},
        {"key", nullptr, [&] { return Main("Private key decrypted (" + SecretLength("server.key") + " bytes)"); }},
        {"pipe server", nullptr, text(Pipe("Start", "pipe=[\\\\.\\pipe\\DvZelBroker_", false))},
        {"pipe listening", nullptr, text(Pipe("ListenThread", "started"))},
        {"pipe started", nullptr, text(Main("Pipe server started: \\\\.\\pipe\\DvZelBroker_", false))},
        {"token verifier", nullptr,
         [&] {
             return Line("DvTokenVerifier::LoadPublicKeyFromString", "DvTokenVerifier",
                         "DvTokenVerifier::LoadPublicKeyFromString OK (" + SecretLength("token-signing.pub") + " bytes)");
         }},
        {"token key", nullptr, text(Main("Token verifier: RSA public key loaded (embedded)"))},
        {"listening", nullptr, text(Main("WSS server listening on wss://127.0.0.1:19877"))},

        // The connection and the legacy envelope.
        {"connected", [&] { ASSERT_TRUE(plain.Open({.origin = "https://shop.example.test:8443"})); },
         text(Wss("Client connected (origin: https://shop.example.test:8443)"))},
        {"received", [&] { EXPECT_EQ(Exchange(plain, "hello"), "-2002"); },
         text(Wss("[origin: https://shop.example.test:8443] Received: hello"))},
        {"no marker", nullptr, text(Wss("[DVZEL] signature not found"))},
        {"sent", nullptr, text(Wss("Sent: -2002"))},
        {"decoded", [&] { command({{"funType", "nothing"}}, "cb"); },
         text(Wss("Decoded JSON=[{\"funType\":\"nothing\"}]"))},
        {"commander", nullptr, text(Legacy("getCommander", "getCommander start"))},
        {"function type", nullptr, text(Legacy("getCommander", "str_fun_type=[nothing]"))},
        {"response data", nullptr, text(Wss("ResponseData=[cb({\"errCode\":0})]"))},
        {"sent reply", nullptr, text(Wss("Sent: cb({\"errCode\":0})"))},
        {"not json", [&] { EXPECT_EQ(Exchange(plain, "[DVZEL]" + Base64("not json") + "[DVZELEOF]Type=json"), "-2003"); },
         text(Legacy("getCommander", "BROKER::getCommander RETCODE_REQDATA_JSONPARSER_ERR"))},
        {"parse error", nullptr, text(Wss("Json Parse Err"))},
        {"sent code", nullptr, text(Wss("Sent: -2003"))},
        {"getClientInfo", [&] { command({{"funType", "getClientInfo"}}); },
         text(Legacy("Dispatcher", "getClientInfo: not implemented yet"))},
        {"updatePrinterDAT", [&] { command({{"funType", "updatePrinterDAT"}}); },
         text(Legacy("Dispatcher", "updatePrinterDAT: not implemented yet"))},
        {"getUseWebSocket", [&] { command({{"funType", "getUseWebSocket"}}); },
         text(Legacy("Dispatcher", "getUseWebSocket: 0"))},
        {"getVersion",
         [&] {
             command({{"funType", "getVersion"},
                      {"chkFileInfo", json::array({{{"csidl", kProgramFiles},
                                                    {"addPath", Encrypt("Dovrane\\App")},
                                                    {"name", Encrypt("App.exe")}}})}});
         },
         [&] {
             // The four parts of the version are written one after the other without dots: 10, 0,
             // 19041 and 1 become 100190411.
             return Legacy("getCheckFileVersion", "[0]_fileName[" + prefix_.Path("drive_c/Program Files/Dovrane/App/App.exe") +
                                                      "] fileVersion=[100190411]");
         }},

        // getPrintInfo, then its refusals.
        {"print info",
         [&] {
             // The 2 set here comes back in the row for the export call as inPrtOpt=[2].
             json info = printInfo;
             info["supportRange"] = 2;
             command({{"funType", "getPrintInfo"}, {"printInfo", info}, {"addOpt", {{"returnType", 1}}}});
         },
         text(Legacy("getPrintInfo", "getPrintInfo start"))},
        {"library path", nullptr, [&] { return Legacy("getPrintInfo", "szPrtDllFilePath=[" + libraryPath_ + "]"); }},
        {"export called", nullptr,
         text(Legacy("getPrintInfo", "iDVGetPrinterList iRet=[0] szDatFileName=[printers.dat] inPrtOpt=[2] iflag=[0]"))},
        {"array form", nullptr, text(Legacy("getPrintInfo", "key=[name] val=[Office]"))},
        {"no data file folder",
         [&] { command({{"funType", "getPrintInfo"}, {"printInfo", {{"csidl", 999}, {"name", Encrypt("printers.dat")}}}}); },
         text(Legacy("getPrintInfo", "PrinterDataFile Not Found=[printers.dat]"))},
        {"no library",
         [&] {
             // From here on the real library is gone and is not put back, so rows that need a
             // working printer check belong above this one. The next row still expects the message
             // about the data file, which means that the data file is looked for before the
             // library.
             fs::rename(libraryPath_, libraryPath_ + ".away");
             command({{"funType", "getPrintInfo"}, {"printInfo", printInfo}});
         },
         [&] { return Legacy("getPrintInfo", "PrinterCheckDllFile Not Found=[" + libraryPath_ + "]"); }},
        {"no data file",
         [&] {
             // The folder exists and only the file is missing, so the line names the full path. In
             // the row with csidl 999 there is no folder to name and the line has the bare file
             // name.
             json info = printInfo;
             info["name"] = Encrypt("missing.dat");
             command({{"funType", "getPrintInfo"}, {"printInfo", info}});
         },
         [&] {
             return Legacy("getPrintInfo", "PrinterDataFile Not Found=[" + prefix_.Path(kDataFolder + "/missing.dat") + "]");
         }},
        {"library without export",
         [&] {
             // copy_file without options fails if the target exists; it works here because an
             // earlier row has renamed the real library.
             fs::copy_file(DVZEL_UPDINFO_WITHOUT_EXPORT, libraryPath_);
             command({{"funType", "getPrintInfo"}, {"printInfo", printInfo}});
         },
         text(Legacy("getPrintInfo", "GetProcAddress iDVGetPrinterList failed"))},

        {"library that does not load",
         [&] {
             // Removing the file first gives the text a new file of its own, so a library the
             // broker may still have mapped is not overwritten in place.
             fs::remove(libraryPath_);
             // WriteFile takes a path inside the prefix while libraryPath_ is a full one, hence
             // the conversion.
             prefix_.WriteFile(fs::relative(libraryPath_, prefix_.root()).string(), "not a library");
             command({{"funType", "getPrintInfo"}, {"printInfo", printInfo}});
         },
         text(Line("Broker::getPrintInfo", "Broker", "PrinterCheck LoadLibrary Fail=[", false))},

        // executeBinary and the signature check.
        {"unsigned program", [&] { executeBinary("abc", "Dovrane\\Tools", "Unsigned.exe"); },
         text(Legacy("executeBinary", "executeBinary start"))},
        {"signature refused", nullptr,
         [&] {
             // The line names the program by its full path on the host, put together from the
             // encrypted folder and name of the command.
             return Legacy("verifySignature", "verifySignature failed for [" +
                                                  prefix_.Path("drive_c/Program Files/Dovrane/Tools/Unsigned.exe") + "]");
         }},
        {"signed program", [&] { executeBinary("dvtest://?x", "Dovrane\\dvzelrt", "ZelmoraRT.exe"); },
         [&] { return Legacy("executeBinary", "executeBinary szExePath " + RuntimePath()); }},
        {"thumbprint", nullptr, [&] { return Legacy("GetAndHashCertificate", "SHA-256 Hash: [" + SignerThumbprint() + "]"); }},

        // session_init.
        {"refused token", [&] { ASSERT_TRUE(page.Open({.origin = kOrigin})); Exchange(page, SessionInitText("")); },
         text(Wss("session_init FAILED: empty token"))},
        {"bad signature", [&] { Exchange(page, SessionInitText(swapped)); },
         text(Line("DvTokenVerifier::VerifySigned", "DvTokenVerifier", "DvTokenVerifier::VerifySigned: signature INVALID"))},
        {"expired",
         [&] {
             // A properly signed token whose end has long passed, so it gets through the signature
             // check and fails on its time. The line goes on with the current time, which the test
             // cannot know, so only its start is compared.
             Exchange(page, SessionInitText(MakeToken({"--sid", "old", "--origin", kOrigin, "--ts", "1000", "--exp", "2000"})));
         },
         text(Line("DvTokenVerifier::VerifySigned", "DvTokenVerifier", "DvTokenVerifier::VerifySigned: expired (now=",
                   false))},
        {"origin mismatch", [&] { Exchange(page, SessionInitText(TokenFor("sid", "https://other.example.test"))); },
         text(Wss("session_init: origin mismatch token=[https://other.example.test] actual=[" + kOrigin + "]"))},
        {"accepted",
         [&] {
             // This is the same connection that was refused four times above, so a refused
             // session_init must leave it usable. The path is sent as "/API/" and expected in the
             // log as "/api/".
             const json ack = json::parse(Exchange(page, SessionInitText(token, kOrigin, json::array({"/API/"}))),
                                          nullptr, false);
             // All later pipe calls depend on this name; if the session is not accepted, they fail
             // as well.
             pipeName_ = ack.value("pipeName", "");
         },
         [&] { return Wss("session_init OK token=[" + token.substr(0, 8) + "...] type=[SIGNED]"); }},
        {"token accepted", nullptr,
         text(Line("DvTokenVerifier::VerifySigned", "DvTokenVerifier",
                   "DvTokenVerifier::VerifySigned OK sid=[sid...] origin=[" + kOrigin + "]"))},
        {"allowed origin", nullptr, text(Proxy("SetAllowedOrigin", "[" + kOrigin + "]"))},
        {"allowed path", nullptr, text(Proxy("AddAllowedPath", "[/api/]"))},
        {"origin in normal form",
         [&] {
             // A second session_init on an open session. The origin loses its capitals and its
             // trailing slashes, and the paths are expected in the order of their keys, a, m, z,
             // which gives /alpha, /mu, /zeta. The rows for the session folder look behind this
             // action too, so the new session must log a folder again.
             EXPECT_TRUE(IsAcceptedSessionAck(Exchange(
                 page, SessionInitText(token, "HTTPS://App.Example.Test//", {{"z", "/Zeta"}, {"a", "/alpha"}, {"m", "/mu"}}))));
         },
         text(Proxy("SetAllowedOrigin", "[" + kOrigin + "]"))},
        {"object paths by name", nullptr, text(Proxy("AddAllowedPath", "[/alpha]")), true},
        {"object paths by name, second", nullptr, text(Proxy("AddAllowedPath", "[/mu]")), true},
        {"object paths by name, third", nullptr, text(Proxy("AddAllowedPath", "[/zeta]")), true},
        {"session folder", nullptr, [&] { return Receiver("Initialize", "tempDir=[" + TempFolder().string() + "/dv_", false); }},
        {"folder rights", nullptr, [&] { return Receiver("SetTempDirACL", "OK [" + TempFolder().string() + "/dv_", false); }},

        // set_add_param.
        {"parameter", [&] { page.SendText(json{{"type", "set_add_param"}, {"data", "abc"}}.dump()); },
         text(Wss("set_add_param len=[3]"))},
        {"too long", [&] { Exchange(page, json{{"type", "set_add_param"}, {"data", std::string(8193, '-')}}.dump()); },
         text(Wss("set_add_param REJECTED: too long (8193)"))},
        {"invalidated", nullptr, text(Wss("set_add_param: session invalidated (param validation failed)"))},
        {"bad characters", [&] { Exchange(page, json{{"type", "set_add_param"}, {"data", "abc-def"}}.dump()); },
         text(Wss("set_add_param REJECTED: invalid chars in [abc-def...]"))},

        {"character check", nullptr,
         text(Line("strValidationCheck", "DvHtmlUtile", "strValidationPolic=[00000000143] / strValidationRet=[", false))},

        // Uploads, on a session opened again.
        {"file start",
         [&] {
             // The refused parameters above have invalidated the session, and uploads need a valid
             // one.
             EXPECT_TRUE(IsAcceptedSessionAck(Exchange(page, SessionInitText(token, kOrigin))));
             // Not an Exchange: an accepted file_start is not answered, and waiting for a reply
             // would use up the guard.
             page.SendText(json{{"type", "file_start"}, {"fileName", "doc.txt"}, {"fileSize", 3}, {"expectedHash", docHash}}
                               .dump());
         },
         text(Wss("file_start [doc.txt] size=[3]"))},
        {"receiver start", nullptr, text(Receiver("StartFile", "[doc.txt] size=[3] hash=[" + docHash + "]"))},
        {"file end",
         [&] {
             page.SendBinary("doc");
             const json reply =
                 json::parse(Exchange(page, json{{"type", "file_end"}, {"fileName", "doc.txt"}, {"sha256", docHash}}.dump()),
                             nullptr, false);
             // The path the broker stored the file under. The later meta_wait row still expects
             // it, although other uploads have failed by then.
             docPath = reply.value("localPath", "");
             // Kept for the row near the end that expects this folder to be removed once the page
             // disconnects.
             folder = fs::path(docPath).parent_path().string();
         },
         text(Receiver("EndFile", "computed=[" + docHash + "] expected=[" + docHash + "]"))},
        {"verified", nullptr, [&] { return Receiver("EndFile", "verified OK [" + docPath + "]"); }},
        {"file end ok", nullptr, text(Wss("file_end OK [doc.txt]"))},
        {"phase2", [&] { Exchange(page, R"({"type":"phase2_complete"})"); },
         text(Wss("phase2_complete: additional meta file received"))},
        {"meta path", nullptr, [&] { return Wss("phase2_complete: metaPath=[" + docPath + "]"); }},
        {"size as 32 bits",
         [&] {
             // Accepted or refused for room, it ends unverified.
             page.SendText(json{{"type", "file_start"}, {"fileName", "big.txt"}, {"fileSize", -1}}.dump());
             // The size -1 sent above is read as an unsigned 32-bit number, 2^32 - 1, which is the
             // 4294967295 the row expects.
             page.SendText(json{{"type", "file_end"}, {"fileName", "big.txt"}, {"sha256", ""}}.dump());
             // How many replies come depends on whether the start was refused for lack of room, so
             // a single read could leave one behind for the next row to mistake for its own.
             Drain(page);
         },
         text(Wss("file_start [big.txt] size=[4294967295]"))},
        {"file end failed", [&] { upload(page, "bad.txt", "abc", Sha256Hex("abd", true)); },
         text(Wss("file_end FAILED [bad.txt]: SHA256 mismatch (file_end)"))},
        {"no verified file", [&] { Exchange(page, R"({"type":"phase2_complete"})"); },
         text(Wss("phase2_complete: no verified file"))},

        // The page's answer to a request nobody waits for.
        {"response", [&] { page.SendText(R"({"type":"callback_response","requestId":"r-1","httpStatus":200})"); },
         text(Wss("callback_response id=[r-1] status=[200]"))},

        // The pipe server and the callback proxy.
        {"relayed",
         [&] {
             // The call returns only when the page has answered, and the page is played by this
             // thread, so it has to run beside it. It stays open across the following rows until
             // the "answered" row.
             relayed = std::async(std::launch::async, [&] { return CallPipe(allowedRequest); });
             const json request = json::parse(page.ReadText(kHangGuard).value_or(""), nullptr, false);
             // The broker chooses the id; the rows below name it in their lines, and the page must
             // send it back for the answer to find its request.
             requestId = request.value("requestId", "");
         },
         text(Pipe("ListenThread", "client connected"))},
        {"pipe message", nullptr, text(Pipe("HandleClient", "received: " + allowedRequest))},
        {"allowed", nullptr, text(Proxy("IsUrlAllowed", "ALLOWED path=[/api/]"))},
        {"enqueued", nullptr, [&] { return Proxy("EnqueueRequest", "id=[" + requestId + "] url=[" + allowedUrl + "]"); }},
        {"dequeued", nullptr, [&] { return Proxy("DequeueRequest", "id=[" + requestId + "]"); }},
        {"request sent", nullptr, [&] { return Wss("Sent: callback_request id=[" + requestId + "]"); }},
        {"answered",
         [&] {
             // 201 and not the usual 200, so the status in the log must have come from this
             // answer.
             page.SendText(json{{"type", "callback_response"}, {"requestId", requestId}, {"httpStatus", 201}}.dump());
             // Waits for the pipe call to end and checks that its reply carries the same id. A
             // future gives its value once, so no later row can ask for it again.
             EXPECT_NE(relayed.get().find(requestId), std::string::npos);
         },
         [&] { return Proxy("SetResponse", "id=[" + requestId + "] status=[201]"); }},
        {"response taken", nullptr, [&] { return Proxy("WaitForResponse", "id=[" + requestId + "] OK"); }},
        {"reply written", nullptr, [&] { return Pipe("HandleClient", "response sent id=[" + requestId + "]"); }},
        {"other origin", [&] { CallPipe(json{{"url", otherOrigin}}.dump()); },
         text(Proxy("IsUrlAllowed", "DENIED origin mismatch url=[" + otherOrigin + "] origin=[" + kOrigin + "]"))},
        {"not allowed", nullptr, text(Pipe("HandleClient", "URL not allowed: " + otherOrigin))},
        {"path not listed", [&] { CallPipe(json{{"url", notListed}}.dump()); },
         text(Proxy("IsUrlAllowed", "DENIED path not in whitelist url=[" + notListed + "]"))},
        {"pipe not json", [&] { CallPipe("not json"); }, text(Pipe("HandleClient", "JSON parse failed"))},
        {"empty pipe message",
         [&] {
             // Closed at the end of this action without a byte written, which the broker sees as a
             // read of 0 bytes.
             platform::PipeConnection connection;
             ASSERT_EQ(platform::ConnectPipe(pipeName_, connection), platform::PipeStatus::Ok);
         },
         text(Pipe("HandleClient", "ReadFile 0 bytes"))},
        {"meta wait", [&] { CallPipe(R"({"type":"meta_wait"})"); }, text(Pipe("HandleClient", "meta_wait received"))},
        {"meta ready", nullptr, [&] { return Pipe("HandleClient", "meta_wait already ready path=[" + docPath + "]"); }},
        {"closing notice",
         [&] {
             CallPipe(R"({"type":"exe_closing"})");
             // Reads the notice off the page's connection as well as checking it, so that it does
             // not wait there as an unread message.
             EXPECT_EQ(page.ReadText(kHangGuard), R"({"type":"exe_terminated"})");
         },
         text(Pipe("HandleClient", "exe_closing received"))},
        {"notice sent", nullptr, text(Wss("Sent: exe_terminated (from pipe)"))},

        // A session without an allowed origin, and a runtime waiting for
        // the metadata file before the page has it.
        {"no origin set",
         [&] {
             // The connection has an origin, but the session_init that follows names none, and it
             // is the latter that the row is about.
             ASSERT_TRUE(bare.Open({.origin = kOrigin}));
             EXPECT_TRUE(IsAcceptedSessionAck(Exchange(bare, SessionInitText(token))));
             // Goes through the pipe name learnt from the page's session, yet is expected to be
             // judged by the session just opened: the pipe follows the latest session. That is why
             // the rows that need the page's origin and paths come before this one.
             CallPipe(allowedRequest);
         },
         text(Proxy("IsUrlAllowed", "DENIED (no origin set)"))},
        {"meta wait first", [&] { metaWait = std::async(std::launch::async, [&] { return CallPipe(R"({"type":"meta_wait"})"); }); },
         text(Pipe("HandleClient", "meta_wait received"))},
        {"meta wait done",
         [&] {
             // Runs only after the row above has seen "meta_wait received", so the runtime's
             // request is already waiting when the file arrives.
             metaPath = UploadFile(bare, "meta.json", "{}");
             // The upload alone does not end the wait; this message tells the broker that the
             // metadata file is complete.
             Exchange(bare, R"({"type":"phase2_complete"})");
             // Blocks until the waiting call has returned, so the line of this row has been caused
             // before it is looked for.
             EXPECT_NE(metaWait.get().find("\"result\":\"ok\""), std::string::npos);
         },
         [&] { return Pipe("HandleClient", "meta_wait done path=[" + metaPath + "]"); }},

        // A launch, its watch, and a second transfer_complete.
        {"launch",
         [&] {
             OpenSession(launcher, kOrigin, json::array({"/api/"}));
             // The parameter carries a script for the test runtime: once started, it sends
             // exe_closing through the pipe. It has to be set before transfer_complete, which
             // starts the runtime. A good parameter is not answered, so nothing is read here.
             launcher.SendText(json{{"type", "set_add_param"}, {"data", RuntimeScript({{{"do", "exe_closing"}}})}}.dump());
             launchedFile = UploadFile(launcher, "run.pdf", "run");
             EXPECT_EQ(json::parse(Exchange(launcher, R"({"type":"transfer_complete"})"), nullptr, false)
                           .value("result", ""),
                       "ok");
             // The runtime's closing notice, then its watch's.
             EXPECT_EQ(launcher.ReadText(kHangGuard), R"({"type":"exe_terminated"})");
             // Waiting for the second notice means that the runtime has ended before the rows for
             // its watch are checked.
             EXPECT_EQ(launcher.ReadText(kHangGuard), R"({"type":"exe_terminated"})");
         },
         text(Wss("transfer_complete: file transfer done, launching exe"))},
        {"file paths", nullptr, [&] { return Wss("transfer_complete: filePaths=[" + launchedFile + "]"); }},
        {"domain", nullptr, text(Wss("transfer_complete: domainOnly=[app.example.test]"))},
        {"parameter length", nullptr, text(Wss("transfer_complete: exeParam len=[", false))},
        {"parameter text", nullptr, text(Wss("transfer_complete: exeParam=[", false))},
        {"command line", nullptr, text(Wss("transfer_complete: cmdLine len=[", false))},
        {"launched", nullptr, text(Wss("transfer_complete: exe launched OK"))},
        {"watch", nullptr, text(Line("ExeWatchThread", "main", "ExeWatchThread: exe terminated"))},
        {"watch notice", nullptr, text(Wss("Sent: exe_terminated"))},
        {"launch once", [&] { Exchange(launcher, R"({"type":"transfer_complete"})"); },
         text(Wss("transfer_complete: IGNORED (already completed, preventing duplicate exe launch)"))},
        {"runtime not executable",
         [&] {
             // Replaces all permission bits and leaves none to execute, so starting the program
             // fails with EACCES, even for root. The file stays readable and unchanged, so the
             // signature check before the start still passes.
             fs::permissions(RuntimePath(), fs::perms::owner_read | fs::perms::owner_write);
             // A new session is needed because the launcher's transfer is already complete and a
             // further transfer_complete on it is ignored.
             WssClient other;
             OpenSession(other, kOrigin);
             UploadFile(other, "x.pdf", "x");
             Exchange(other, R"({"type":"transfer_complete"})");
         },
         text(Wss("transfer_complete: CreateProcess failed: " + std::to_string(EACCES)))},
        {"runtime missing",
         [&] {
             // Neither the name nor the permissions are restored, so this has to stay the last row
             // that launches anything.
             fs::rename(RuntimePath(), RuntimePath() + ".away");
             WssClient other;
             OpenSession(other, kOrigin);
             UploadFile(other, "x.pdf", "x");
             Exchange(other, R"({"type":"transfer_complete"})");
         },
         [&] { return Wss("transfer_complete: exe not found or signature invalid [" + RuntimePath() + "]"); }},

        // The end of a session and of the broker.
        {"disconnected", [&] { page.Close(); }, text(Wss("Client disconnected (origin: " + kOrigin + ")"))},
        {"cleaned up", nullptr, [&] { return Receiver("Cleanup", "removed [" + folder + "]"); }},
        {"pipe stopped", [&] { EXPECT_EQ(broker_->Stop(SIGTERM), 0) << broker_->Stderr(); },
         text(Pipe("Stop", ""))},
        {"pipe listener ended", nullptr, text(Pipe("ListenThread", "ended"))},
    };
    // The last action stops the broker, so the final lines are looked for in the output kept from
    // a process that has already ended.
    RunRows(rows);
}

// The port is taken before the broker starts: it cannot make its context.
TEST(PrescribedStartupLinesTest, ATakenPortFailsTheContext) {
    // Works without the broker fixture because the port has to be taken before the broker starts.
    TempPrefix prefix;
    prefix.SetDbgLog(3);
    // Makes a foreign process on the port show up under its own message, before the test tries to
    // take the port itself.
    ASSERT_FALSE(PortAcceptsConnections(kBrokerPort)) << "port 19877 is already in use";
    // Must live until the broker has given up: closing the descriptor would free the port.
    const platform::Result<platform::UniqueFd> holder = platform::ListenLoopbackTcp(kBrokerPort);
    ASSERT_TRUE(holder) << holder.error().text();
    BrokerProcess broker(prefix);
    // libwebsockets leaks a little when it fails to create a context.
    ASSERT_TRUE(broker.Start({"ASAN_OPTIONS=detect_leaks=0"}));
    // The broker has to end by itself with code 1; no signal is sent to it.
    EXPECT_EQ(broker.WaitForExit(kHangGuard), 1);
    EXPECT_NE(broker.Stdout().find(Main("Failed to create lws context")), std::string::npos) << broker.Stdout();
}

// A prefix so deep that the pipe's socket path cannot be made: start-up goes
// on without the pipe server.
TEST(PrescribedStartupLinesTest, APipeServerThatCannotStartIsReported) {
    TempPrefix prefix;
    prefix.SetDbgLog(3);
    // A Unix socket path has room for 108 bytes on Linux. The prefix, these 60 characters and the
    // socket's own name have to exceed that together; a shorter folder could let the pipe server
    // start.
    const std::string deepFolder(60, 'd');
    // The broker is pointed at the deep folder, so the registry file has to be there. It is copied
    // after SetDbgLog so that the log setting comes with it; the expected line depends on the
    // console log.
    prefix.WriteFile(deepFolder + "/user.reg", prefix.ReadFile("user.reg"));
    ASSERT_FALSE(PortAcceptsConnections(kBrokerPort)) << "port 19877 is already in use";
    BrokerProcess broker(prefix);
    ASSERT_TRUE(broker.Start({"DVZEL_PREFIX=" + prefix.Path(deepFolder)}));
    ASSERT_TRUE(broker.WaitUntilListening()) << broker.Stderr();
    WssClient page;
    ASSERT_TRUE(page.Open());
    ASSERT_TRUE(page.SendText("hello"));
    // An answer to plain text shows that the broker still serves its clients without the pipe
    // server.
    EXPECT_EQ(page.ReadText(kHangGuard), "-2002");
    EXPECT_NE(broker.Stdout().find(Main("Failed to start Pipe server")), std::string::npos) << broker.Stdout();
    EXPECT_EQ(broker.Stop(SIGTERM), 0) << broker.Stderr();
}

// The session folder on a file system of 4 MiB: a file larger than its room
// fails at the write that crosses the reserve. Skipped where mounting is
// not permitted.
class PrescribedDiskLinesTest : public BrokerTest {
protected:
    // The small file system is mounted before the base SetUp, so that what is written under
    // drive_c from then on lands on it.
    void SetUp() override {
        drive_.emplace(prefix_.Path("drive_c"), "4m");
        // A skipped test still gets its TearDown, so that has to cope with a base SetUp that never
        // ran.
        DVZEL_MOUNT_OR_SKIP(*drive_);
        BrokerTest::SetUp();
    }
    void TearDown() override {
        // The base comes first, so that the broker is done with its files before the file system
        // under them is taken away; one in use cannot be unmounted.
        BrokerTest::TearDown();
        drive_.reset();
    }

    // Optional so that TearDown can choose the moment of unmounting instead of leaving it to the
    // destructor.
    std::optional<SmallFileSystem> drive_;
};

TEST_F(PrescribedDiskLinesTest, AFailedWriteIsLogged) {
    WssClient page;
    OpenSession(page, kOrigin);
    // A declared size of 0 gives no hint of the real amount, so the start is not refused for lack
    // of room and the failure comes at a write.
    ASSERT_TRUE(page.SendText(json{{"type", "file_start"}, {"fileName", "big.bin"}, {"fileSize", 0}}.dump()));
    const std::string block(256 * 1024, 'b');
    std::optional<std::string> reply;
    // 16 blocks of 256 KiB make up the 4 MiB of the file system; 32 are twice that, so the loop
    // has an end even if no failure is ever reported.
    for (int i = 0; i < 32 && !reply; ++i) {
        ASSERT_TRUE(page.SendBinary(block));
        // A block that was written brings no answer, so a short wait is enough. A failure reported
        // later than 50 ms is picked up in the next round.
        reply = page.ReadText(50ms);
    }
    ASSERT_TRUE(reply.has_value()) << "the disk never filled";
    const std::string error = json::parse(*reply, nullptr, false).value("error", "");
    // With an empty error the comparison below would check no more than the fixed part of the
    // message.
    EXPECT_FALSE(error.empty()) << *reply;
    // The log and the page must be given the same error text, so the reply supplies what is looked
    // for here.
    EXPECT_TRUE(broker_->WaitForStdout(Wss("Binary chunk write failed: " + error))) << broker_->Stdout();
}

}  // namespace
}  // namespace dvtest
