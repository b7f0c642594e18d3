// LegacyCommands::getCommander's fields across commands, in-process: what a command
// that parses replaces, what one that does not parse leaves, and the shapes
// of JSON that are no command object.
#include <string>

#include <gtest/gtest.h>

#include "broker/legacy/legacy_commands.h"

namespace {

using nlohmann::json;

TEST(Commander, FieldsFollowTheLastCommandThatParsed) {
    LegacyCommands commands;
    EXPECT_EQ(commands.getCommander(R"({"funType":"getVersion","addOpt":{"addDot":1},"callback":"cb","x":[1]})"), 0);
    EXPECT_EQ(commands.funType, "getVersion");
    EXPECT_EQ(commands.addOpt, json({{"addDot", 1}}));
    EXPECT_EQ(commands.callback, "cb");
    EXPECT_EQ(commands.command["x"], json({1}));

    // Not JSON: every field stays.
    for (const char* text : {"", "not json", "{\"funType\":\"getClientInfo\"", "{} {}", "{\"a\":\"\xff\"}"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(commands.getCommander(text), LegacyCommands::kJsonParseError);
        EXPECT_EQ(commands.funType, "getVersion");
        EXPECT_EQ(commands.addOpt, json({{"addDot", 1}}));
        EXPECT_EQ(commands.callback, "cb");
    }

    // A command without "callback", or with one that is not a text, keeps
    // the earlier callback; funType and addOpt are always replaced.
    struct Case {
        std::string text;
        std::string funType;
        json addOpt;
        std::string callback;
    };
    const Case cases[] = {
        {R"({"funType":"a","addOpt":"s"})", "a", nullptr, "cb"},
        {R"({"funType":7,"addOpt":[1],"callback":5})", "", nullptr, "cb"},
        {R"({"addOpt":{},"callback":"next"})", "", json::object(), "next"},
        {R"([{"funType":"getClientInfo","callback":"x"}])", "", nullptr, "next"},
        {R"("getClientInfo")", "", nullptr, "next"},
        {"null", "", nullptr, "next"},
        {R"({"funType":"b\u0000c","callback":""})", std::string("b\0c", 3), nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(commands.getCommander(c.text), 0);
        EXPECT_EQ(commands.funType, c.funType);
        EXPECT_EQ(commands.addOpt, c.addOpt);
        EXPECT_EQ(commands.callback, c.callback);
        EXPECT_EQ(commands.command, json::parse(c.text));
    }
}

TEST(Commander, ErrCodeIsResetBeforeEachCommand) {
    LegacyCommands commands;
    ASSERT_EQ(commands.getCommander(R"({"funType":"getClientInfo"})"), 0);
    json result = "left over";
    commands.Dispatcher(result);
    EXPECT_EQ(result, json({{"errCode", -6000}}));

    ASSERT_EQ(commands.getCommander(R"({"funType":"nothing"})"), 0);
    commands.Dispatcher(result);
    EXPECT_EQ(result, json({{"errCode", 0}}));
}

TEST(Commander, CopiesAddOptOfAnyDepth) {
    // As deep as a command in one message can nest: far more levels than a
    // recursive copy could take on the service thread's stack.
    const std::string deep = std::string(25000, '[') + "7" + std::string(25000, ']');
    LegacyCommands commands;
    ASSERT_EQ(commands.getCommander(R"({"addOpt":{"addDot":1,"deep":)" + deep + R"(,"o":{"k":[true,null,"s",1.5]}}})"), 0);
    EXPECT_EQ(commands.addOpt["addDot"], 1);
    EXPECT_EQ(commands.addOpt["o"], json::parse(R"({"k":[true,null,"s",1.5]})"));
    const json* level = &commands.addOpt["deep"];
    int depth = 0;
    while (level->is_array() && level->size() == 1) {
        level = &(*level)[0];
        ++depth;
    }
    EXPECT_EQ(depth, 25000);
    EXPECT_EQ(*level, 7);
}

}  // namespace
