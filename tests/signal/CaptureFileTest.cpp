#include "CaptureFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace
{
std::string readText(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The reader's verdict on a text must be the library's: the same tree, down to the kind of every
// number (dump writes 1 and 1.0 differently), or the same error.
void expectSameAsLibrary(const std::string& text)
{
    std::string expected, actual;
    try
    {
        expected = nlohmann::json::parse(text).dump();
    }
    catch (const nlohmann::json::exception& error)
    {
        expected = std::string("error: ") + error.what();
    }
    try
    {
        actual = dsp::readCaptureFile(text.data(), text.size()).dump();
    }
    catch (const nlohmann::json::exception& error)
    {
        actual = std::string("error: ") + error.what();
    }
    EXPECT_EQ(actual, expected) << text;
}
} // namespace

TEST(CaptureFile, FastReaderGivesTheLibrarysTreeOrError)
{
    const char* const texts[] = {
        R"({"weights":[0.40533358,-0.5479822,1e-7,-2.5E+3,6.02e23,0.0,-0.0]})",
        R"({"weights" : [ 1 , -1 , 0 , -0 , 18446744073709551615 , 12345678901234567890123 ] })",
        R"({"weights":[]})",
        R"({"weights":[1e400,-1e-400]})",
        R"({"config":{"submodels":[{"model":{"weights":[0.25,0.5]}},{"model":{"weights":[-0.75]}}]},"weights":[2]})",
        // Lists the number reader does not take are left to the library.
        R"({"weights":["a",1]})",
        R"({"weights":[[1,2],3]})",
        R"({"weights":[01,2]})",
        R"({"weights":[1.,2]})",
        R"({"weights":[+1]})",
        R"({"weights":{"a":1}})",
        // "weights" as text inside a string, and a value holding the placeholder's word.
        R"({"note":"\"weights\":[1,2]","weights":[3]})",
        R"({"note":"weights-list-0","weights":[3]})",
        // The placeholder written with escapes, under a repeated key that hides the real list.
        R"({"weights":[1,2],"weights":"\u0001weights\u002dlist-0"})",
        // Texts the library refuses: its own messages, with positions in the original text.
        R"({"weights":[1,2,],"version":"0.7.0"})",
        R"({"weights":[1,2]}trailing)",
        R"({"weights":[1,2])",
        R"({"weights":[1,2)",
    };
    for (const char* text : texts)
        expectSameAsLibrary(text);
}

TEST(CaptureFile, FastReaderGivesTheLibrarysTreeForEveryEmbeddedCapture)
{
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(MORVEK_SOURCE_DIR) + "/resources/captures"))
        if (entry.path().extension() == ".json")
        {
            SCOPED_TRACE(entry.path().filename().string());
            expectSameAsLibrary(readText(entry.path()));
            ++files;
        }
    EXPECT_GT(files, 0);
}
