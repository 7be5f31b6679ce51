/*
 * Grades a model file's version text and acts on the grade. verify_config_version asks each
 * registered checker under one mutex, keeps the highest level and then returns, warns or throws.
 * The registry is built on first use and starts with the core checker, which tests the shape of
 * the text before ParseVersion turns it into numbers to compare with the two bounds.
 */
#include "version.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace neural
{
const std::string EARLIEST_SUPPORTED_NAM_FILE_VERSION = "0.5.0";
const std::string LATEST_FULLY_SUPPORTED_NAM_FILE_VERSION = "0.7.0";

namespace
{
// Three non-empty runs of ASCII digits joined by single dots, nothing before or after. A plain scan
// rather than a regular expression: the library's matcher recurses once per character, and a model
// file's version text has no length limit.
bool is_dotted_triple(const std::string& text)
{
    int runs = 0;
    bool in_digits = false;
    for (const char c : text)
    {
        if (c >= '0' && c <= '9')
        {
            if (!in_digits)
                ++runs;
            in_digits = true;
        }
        else if (c == '.' && in_digits && runs < 3)
            in_digits = false;
        else
            return false;
    }
    // The last character must be a digit too: "1.2." ends with two runs and in_digits false.
    return runs == 3 && in_digits;
}

class CoreVersionSupportChecker : public IVersionSupportChecker
{
public:
    int support(const std::string& version) const override
    {
        // The shape test must come first: std::stoi skips leading blanks and ignores trailing
        // characters, so ParseVersion alone would read "0.7.0x" as 0.7.0.
        if (!is_dotted_triple(version))
            return VERSION_UNSUPPORTED;

        const Version v = ParseVersion(version);
        const Version latest = ParseVersion(LATEST_FULLY_SUPPORTED_NAM_FILE_VERSION);
        const Version earliest = ParseVersion(EARLIEST_SUPPORTED_NAM_FILE_VERSION);

        if (v < earliest)
            return VERSION_UNSUPPORTED;
        // A newer minor is refused outright: 0.8.0 is unsupported, while 0.7.1 passes here and is
        // partial below.
        if (v.major > latest.major || (v.major == latest.major && v.minor > latest.minor))
            return VERSION_UNSUPPORTED;
        if (v.major == latest.major && v.minor == latest.minor && v.patch > latest.patch)
            return VERSION_PARTIALLY_SUPPORTED;
        return VERSION_FULLY_SUPPORTED;
    }
};

std::mutex& version_support_registry_mutex()
{
    // A function-local static is built on the first call, so it is ready even during another
    // file's static initialisation.
    static std::mutex registry_mutex;
    return registry_mutex;
}

// Only called with the mutex held, so its first-use construction is serialised too.
std::vector<std::shared_ptr<const IVersionSupportChecker>>& version_support_registry()
{
    static std::vector<std::shared_ptr<const IVersionSupportChecker>> registry{
        std::make_shared<CoreVersionSupportChecker>()};
    return registry;
}

int parse_component(const std::string& component, const std::string& version)
{
    try
    {
        // Text with no leading number, such as an empty part, throws; the handlers rethrow with
        // the whole version in the message.
        return std::stoi(component, nullptr, 10);
    }
    catch (const std::invalid_argument&)
    {
        throw std::invalid_argument("Invalid version string: " + version);
    }
    catch (const std::out_of_range&)
    {
        throw std::out_of_range("Version string out of range: " + version);
    }
}
} // namespace

Version ParseVersion(const std::string& version)
{
    std::istringstream stream(version);
    std::string majorText, minorText, patchText;
    // A missing part leaves its string empty, so "0.7" fails on the patch.
    std::getline(stream, majorText, '.');
    std::getline(stream, minorText, '.');
    std::getline(stream, patchText);

    Version parsed;
    parsed.major = parse_component(majorText, version);
    parsed.minor = parse_component(minorText, version);
    parsed.patch = parse_component(patchText, version);
    if (parsed.major < 0 || parsed.minor < 0 || parsed.patch < 0)
        throw std::invalid_argument("Negative version component: " + version);
    return parsed;
}

void verify_config_version(const std::string version)
{
    int best = VERSION_UNSUPPORTED;
    {
        // The lock covers only the queries and is released before the warning is written.
        std::lock_guard<std::mutex> lock(version_support_registry_mutex());
        for (const auto& checker : version_support_registry())
            best = std::max(best, checker->support(version));
    }

    if (best == VERSION_PARTIALLY_SUPPORTED)
    {
        std::cerr << "Model config is a partially-supported version " << version
                  << ". Continuing with partial support." << std::endl;
        return;
    }
    if (best == VERSION_UNSUPPORTED)
        throw std::runtime_error("Model config is an unsupported version " + version + ".");
}
} // namespace neural
