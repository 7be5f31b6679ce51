// Which model-file versions load silently, with a warning, or not at all.
#include "version.h"

#include <gtest/gtest.h>

#include "ThrownMessage.h"

#include <initializer_list>
#include <stdexcept>
#include <string>

namespace
{
std::string unsupported(const std::string& version) { return "Model config is an unsupported version " + version + "."; }

// The pointer type returns nothing, which ParseVersion does not match, so verify and parse below
// adapt the calls. The template argument sets the exception type expected.
template <typename Exception>
std::string message_of(void (*call)(const std::string&), const std::string& text)
{
    return morvek::test::thrownMessage<Exception>([&] { call(text); });
}

void verify(const std::string& text) { neural::verify_config_version(text); }
void parse(const std::string& text) { neural::ParseVersion(text); }
} // namespace

TEST(VersionCheck, SupportedVersionsPassSilently)
{
    // The patch number does not matter below the latest minor, and leading zeros do not change a
    // component: 00.07.00 counts as 0.7.0.
    for (const char* version : {"0.7.0", "0.5.0", "0.6.99", "0.5.123", "00.07.00"})
    {
        // A capture is started and read for each version, since googletest allows only one at a
        // time.
        testing::internal::CaptureStderr();
        EXPECT_NO_THROW(neural::verify_config_version(version)) << version;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << version;
    }
}

TEST(VersionCheck, LaterPatchOfTheLatestMinorWarnsOnce)
{
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(neural::verify_config_version("0.7.1"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Model config is a partially-supported version 0.7.1. Continuing with partial support.\n");
}

// A model file's version text has no length limit; a long one is judged like a short one.
const std::string kLongDigits(200000, '7');

TEST(VersionCheck, RefusesVersionsOutsideTheRangeOrOfTheWrongForm)
{
    // The list type is spelled out because literals and std::string values are mixed. The last
    // entry ends in a dot, so it is refused for its form and not for the size of its number.
    for (const std::string& version : std::initializer_list<std::string>{
             "0.4.9", "0.0.0", "0.8.0", "1.0.0", "1.7.0", "0.7", "v0.7.0", "0.7.0-beta", " 0.7.0", "0.7.0\n",
             "0.7.0.1", "", "-0.7.0", "0..7", ".0.7", "0.7.", "0" + kLongDigits, "0.7." + kLongDigits + "."})
    {
        testing::internal::CaptureStderr();
        EXPECT_EQ(message_of<std::runtime_error>(verify, version), unsupported(version)) << version;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << version;
    }
}

TEST(VersionCheck, ComponentBeyondThirtyTwoBitsIsReportedAsOutOfRange)
{
    // The form is right here but the number does not fit, so out_of_range comes through instead of
    // the unsupported message.
    for (const std::string& version : std::initializer_list<std::string>{"0.99999999999.0", "0.7." + kLongDigits})
        EXPECT_EQ(message_of<std::out_of_range>(verify, version), "Version string out of range: " + version);
}

TEST(VersionParser, SplitsThreeComponentsAndRefusesTheRest)
{
    // The parser is looser than the check: it ignores what follows the third number, while the
    // check refuses 0.7.0.1.
    EXPECT_EQ(neural::ParseVersion("1.2.3.4"), (neural::Version{1, 2, 3}));
    EXPECT_EQ(neural::ParseVersion("0.7.0"), (neural::Version{0, 7, 0}));
    EXPECT_EQ(neural::ParseVersion("1.2.7abc"), (neural::Version{1, 2, 7}));
    EXPECT_EQ(neural::ParseVersion("1.2.3\nrest"), (neural::Version{1, 2, 3}));

    EXPECT_EQ(message_of<std::invalid_argument>(parse, "1.2"), "Invalid version string: 1.2");
    EXPECT_EQ(message_of<std::invalid_argument>(parse, "a.b.c"), "Invalid version string: a.b.c");
    EXPECT_EQ(message_of<std::invalid_argument>(parse, "-1.0.0"), "Negative version component: -1.0.0");
    // 3000000000 would fit in 32 unsigned bits but is above 2147483647, so a component is held to
    // the signed range.
    EXPECT_EQ(message_of<std::out_of_range>(parse, "1.2.3000000000"), "Version string out of range: 1.2.3000000000");
}

TEST(VersionParser, ComparesLexicographically)
{
    // The first differing component decides, so patch 99 does not lift 0.6 above 0.7.0.
    EXPECT_LT((neural::Version{0, 6, 99}), (neural::Version{0, 7, 0}));
    EXPECT_LT((neural::Version{0, 7, 5}), (neural::Version{1, 0, 0}));
    EXPECT_GT((neural::Version{0, 7, 1}), (neural::Version{0, 7, 0}));
}
