/*
 * Draws 1000 ids from platform::NewUuid and checks the layout of each, while one set kept across
 * all rounds exposes a repeated id.
 */
#include "platform/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Random (version 4, RFC 4122 variant), lower-case, and not repeating.
TEST(Uuid, RandomLowerCaseVersion4) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = platform::NewUuid();
        // Stops on a wrong length, since fixed positions are read below.
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t k = 0; k < id.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                ASSERT_EQ(id[k], '-') << id;
            } else {
                ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
            }
        }
        EXPECT_EQ(id[14], '4') << id;
        // The variant's top bits are 10, leaving 8 to b.
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        EXPECT_TRUE(seen.insert(id).second) << id;
    }
}

}  // namespace
