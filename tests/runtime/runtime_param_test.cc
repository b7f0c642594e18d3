// The stand-in runtime's reading of the parameter the broker gives it.
#include "tools/zelmora-rt/runtime_param.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// "\\.\pipe\DvZelBroker_x" in base64.
const std::string kPipe = "\\\\.\\pipe\\DvZelBroker_x";
// Has to remain the encoding of kPipe, because ReadsEveryPart compares the decoded name with that
// constant.
const std::string kEncodedPipe = "XFwuXHBpcGVcRHZaZWxCcm9rZXJfeA==";

TEST(RuntimeParamTest, ReadsEveryPart) {
    struct Case {
        std::string line;
        std::string addParam;
        std::vector<std::string> documents;
        std::string host;
    };
    // Three '^' part the script, documents, pipe and host. The second case shows that the script
    // text stays encoded, a space does not end a document's path, '|' divides documents, and an
    // empty host is accepted.
    const Case cases[] = {
        {"\"/p/ZelmoraRT.exe\" dvpagorix://?localfile^/t/a.pdf^" + kEncodedPipe + "^app.example", "", {"/t/a.pdf"},
         "app.example"},
        {"rt dvpagorix://?localfileU2NyaXB0^/t/a b.pdf|/t/c.pdf^" + kEncodedPipe + "^", "U2NyaXB0",
         {"/t/a b.pdf", "/t/c.pdf"}, ""},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto param = zelmora::ParseCommandLine(c.line, error);
        // Stops the test here on a refusal, since the lines below dereference param.
        ASSERT_TRUE(param) << c.line << ": " << error;
        EXPECT_EQ(param->addParam, c.addParam);
        EXPECT_EQ(param->documents, c.documents);
        EXPECT_EQ(param->pipeName, kPipe);
        EXPECT_EQ(param->host, c.host);
    }
}

TEST(RuntimeParamTest, RefusesOtherShapes) {
    // In order: no text, no parameter, no parts, one part too few, no document, no pipe name, and
    // a pipe name that is not base64.
    const std::string refused[] = {
        "",
        "rt",
        "rt dvpagorix://?localfile",
        "rt dvpagorix://?localfile^/a^host",
        "rt dvpagorix://?localfile^^" + kEncodedPipe + "^host",
        "rt dvpagorix://?localfile^/a^^host",
        "rt dvpagorix://?localfile^/a^!!!!^host",
    };
    for (const std::string& line : refused) {
        // Fresh for each line, so a message left from an earlier refusal cannot satisfy the check
        // below.
        std::string error;
        EXPECT_FALSE(zelmora::ParseCommandLine(line, error)) << line;
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
