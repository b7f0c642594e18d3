// The origin comparison form of session_init.
#include "broker/session/origin.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(NormalizeOrigin, FoldsCaseTrailingSlashesAndDefaultPorts) {
    struct Case {
        std::string origin;
        std::string normal;
    };
    const Case cases[] = {
        {"HTTPS://App.Example.TEST", "https://app.example.test"},
        {"https://app.example.test///", "https://app.example.test"},
        {"https://app.example.test:443", "https://app.example.test"},
        {"https://app.example.test:443/", "https://app.example.test"},  // "/" goes first, then the port
        {"HTTP://App.Example.Test:80//", "http://app.example.test"},
        {"https://app.example.test:8443", "https://app.example.test:8443"},
        {"https://app.example.test:80", "https://app.example.test:80"},  // https keeps ":80"
        {"http://app.example.test:443", "http://app.example.test:443"},  // http keeps ":443"
        {"http://app.example.test:8080", "http://app.example.test:8080"},
        {"ftp://app.example.test:80", "ftp://app.example.test:80"},
        {"https://\xC3\x89.test", "https://\xC3\x89.test"},  // only ASCII letters fold
        // Short texts: the length bounds decide.
        {"https:443", "https"},  // 9 characters
        {"https:80", "https"},   // 8: too short for the https rule, so the http rule applies
        {"http:80", "http:80"},  // 7
        {":443", ":443"},
        {"/", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NormalizeOrigin(c.origin), c.normal) << c.origin;
    }
}

}  // namespace
