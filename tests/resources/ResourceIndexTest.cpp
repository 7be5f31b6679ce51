/*
 * Checks the table of embedded resources against the files in the source tree. The expected order
 * is built from a fixed naming scheme and the captures present on disk, then compared with the
 * table entry by entry. Each listed resource is fetched by its identifier and compared byte for
 * byte with its file. A hash of the test's own confirms pairs of colliding names, which show that
 * a lookup must compare the name itself and not just its hash.
 */
#include "BinaryData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{
const std::filesystem::path kResources = std::filesystem::path(MORVEK_SOURCE_DIR) / "resources";

// Gives 19 settings from 1.0 to 10.0 for each of two amps, 38 names. Counting in integer tenths
// keeps the text exact: 95 splits into 9 and 5, so 9.5. A full stop sorts before the digits, which
// puts 1.5 ahead of 10.0.
std::vector<std::string> captureFileNames()
{
    std::vector<std::string> names;
    for (int amp = 1; amp <= 2; ++amp)
        for (int tenths = 10; tenths <= 100; tenths += 5)
            names.push_back("Amp" + std::to_string(amp) + "-" + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + ".json");
    std::sort(names.begin(), names.end()); // byte order: 1.0, 1.5, 10.0, 2.0, ...
    return names;
}

// 14 images and 2 cabinets in table order, which is not alphabetical; with 38 captures they make
// 54 entries.
const std::vector<std::string> kImagesThenCabinets = {
    "background.png", "bg-light.png", "button_amp_off.png", "button_amp_on.png", "button-big.png",
    "rotary.png", "button-big-dial.png", "resize-hover.png", "resize.png", "rotary-dial.png",
    "settings-gear-hover.png", "settings-gear.png", "tuner-hover.png", "tuner.png",
    "Vell 1.wav", "Vell 2.wav"};

// Binary mode keeps line ends as they are on disk. A file that cannot be opened gives an empty
// string, which differs in size from any non-empty resource.
std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Anything that is neither .json nor .wav counts as an image.
std::string folderOf(const std::string& fileName)
{
    if (fileName.ends_with(".json"))
        return "captures";
    return fileName.ends_with(".wav") ? "cabinets" : "images";
}

// The lookup hash, written out independently: 31 h + c over signed bytes, modulo 2^32.
std::uint32_t hashOf(const std::string& s)
{
    // For "ab" this gives 97, then 31 x 97 + 98 = 3105. The signed char cast gives the same result
    // whether plain char is signed or not.
    std::uint32_t h = 0;
    for (char c : s)
        h = 31u * h + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
    return h;
}
} // namespace

TEST(ResourceIndex, ListsTheResourcesInOrderWithIdentifiersFromTheirFileNames)
{
    // The captures the folder holds come first, in byte order of their names, then images, then cabinets.
    std::vector<std::string> expected;
    for (const auto& name : captureFileNames())
        if (std::filesystem::exists(kResources / "captures" / name))
            expected.push_back(name);
    expected.insert(expected.end(), kImagesThenCabinets.begin(), kImagesThenCabinets.end());

    ASSERT_EQ(BinaryData::namedResourceListSize, static_cast<int>(expected.size()));
    // Hyphens are dropped, full stops and spaces become underscores, and underscores stay.
    const std::vector<std::pair<std::string, std::string>> identifierRule = {
        {"Amp1-1.0.json", "Amp11_0_json"}, {"Amp1-10.0.json", "Amp110_0_json"}, {"Amp2-9.5.json", "Amp29_5_json"},
        {"button-big.png", "buttonbig_png"}, {"bg-light.png", "bglight_png"}, {"Vell 1.wav", "Vell_1_wav"},
        {"settings-gear-hover.png", "settingsgearhover_png"}, {"button_amp_on.png", "button_amp_on_png"}};
    for (int i = 0; i < BinaryData::namedResourceListSize; ++i)
    {
        EXPECT_EQ(BinaryData::originalFilenames[i], expected[static_cast<size_t>(i)]) << "position " << i + 1;
        for (const auto& [file, id] : identifierRule)
        {
            if (file == BinaryData::originalFilenames[i])
            {
                EXPECT_STREQ(BinaryData::namedResourceList[i], id.c_str());
            }
        }
    }
}

// With the full set, Amp1 takes positions 0 to 18, Amp2 19 to 37, the images 38 to 51 and the
// cabinets 52 and 53.
TEST(ResourceIndex, HoldsAllFiftyFourOnceTheCapturesAreThere)
{
    for (const auto& name : captureFileNames())
        if (!std::filesystem::exists(kResources / "captures" / name))
            GTEST_SKIP() << name << " is not in resources/captures yet";
    ASSERT_EQ(BinaryData::namedResourceListSize, 54);
    EXPECT_STREQ(BinaryData::namedResourceList[0], "Amp11_0_json");
    EXPECT_STREQ(BinaryData::namedResourceList[2], "Amp110_0_json");
    EXPECT_STREQ(BinaryData::namedResourceList[19], "Amp21_0_json");
    EXPECT_STREQ(BinaryData::namedResourceList[37], "Amp29_5_json");
    EXPECT_STREQ(BinaryData::namedResourceList[38], "background_png");
    EXPECT_STREQ(BinaryData::namedResourceList[53], "Vell_2_wav");
}

// Every entry is found by its identifier and holds the file's bytes unchanged, then a zero byte.
TEST(ResourceIndex, ServesEachFileUnchangedWithATrailingZero)
{
    for (int i = 0; i < BinaryData::namedResourceListSize; ++i)
    {
        const std::string id = BinaryData::namedResourceList[i];
        const std::string file = BinaryData::originalFilenames[i];
        // -1 is no valid size, so the comparison below also shows that the lookup wrote one.
        int size = -1;
        const char* data = BinaryData::getNamedResource(id.c_str(), size);
        ASSERT_NE(data, nullptr) << id;
        const std::string bytes = readFile(kResources / folderOf(file) / file);
        ASSERT_EQ(size, static_cast<int>(bytes.size())) << id;
        EXPECT_EQ(std::memcmp(data, bytes.data(), bytes.size()), 0) << id;
        EXPECT_EQ(data[size], '\0') << id;
        EXPECT_STREQ(BinaryData::getNamedResourceOriginalFilename(id.c_str()), file.c_str());
    }
    // The per-resource symbols point at the same bytes.
    int size = 0;
    // Compares addresses, not text: the lookup must return the very array the symbol names.
    EXPECT_EQ(BinaryData::getNamedResource("background_png", size), BinaryData::background_png);
    EXPECT_EQ(size, BinaryData::background_pngSize);
    EXPECT_EQ(BinaryData::getNamedResource("Vell_2_wav", size), BinaryData::Vell_2_wav);
    EXPECT_EQ(size, BinaryData::Vell_2_wavSize);
}

TEST(ResourceIndex, UnknownNamesGiveNothing)
{
    ASSERT_EQ(hashOf("Amp11_0_json"), 1972678002u) << "the test's hash must be the index's hash";
    // "uV" and "tu" add the same to the hash (31 x 'u' + 'V' == 31 x 't' + 'u'): a true collision.
    ASSERT_EQ(hashOf("uVner_png"), hashOf("tuner_png"));
    // Going from '1' to '2' adds 31, and from '_' (95) to '@' (64) takes 31 away.
    ASSERT_EQ(hashOf("Vell_1_wav"), hashOf("Vell_2@wav"));

    // A file name instead of an identifier, wrong case, a trailing space, a cut name, an empty
    // one, and the two colliding names.
    for (const char* name : {"Amp1-1.0.json", "amp11_0_json", "Tuner_png", "tuner_png ", "tuner", "", "uVner_png", "Vell_2@wav"})
    {
        // Not 0 beforehand, so the check shows that a failed lookup sets the size.
        int size = 123;
        EXPECT_EQ(BinaryData::getNamedResource(name, size), nullptr) << '"' << name << '"';
        EXPECT_EQ(size, 0) << '"' << name << '"';
    }
    int size = 123;
    EXPECT_EQ(BinaryData::getNamedResource(nullptr, size), nullptr);
    EXPECT_EQ(size, 0);

    for (const char* name : {"Vell 2.wav", "Bglight_png", "", "uVner_png"})
        EXPECT_EQ(BinaryData::getNamedResourceOriginalFilename(name), nullptr) << '"' << name << '"';
    EXPECT_EQ(BinaryData::getNamedResourceOriginalFilename(nullptr), nullptr) << "a null name is refused, not read";
    EXPECT_STREQ(BinaryData::getNamedResourceOriginalFilename("Vell_2_wav"), "Vell 2.wav");
    EXPECT_STREQ(BinaryData::getNamedResourceOriginalFilename("bglight_png"), "bg-light.png");
}
