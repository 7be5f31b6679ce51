#pragma once

// Which model-file versions the engine reads: fully (silently), partially (one warning line on the
// standard error stream) or not at all (refused with an exception).

#include <compare>
#include <string>

namespace neural
{
extern const std::string EARLIEST_SUPPORTED_NAM_FILE_VERSION;      // "0.5.0"
extern const std::string LATEST_FULLY_SUPPORTED_NAM_FILE_VERSION;  // "0.7.0"

struct Version
{
    int major = 0;
    int minor = 0;
    int patch = 0;

    auto operator<=>(const Version&) const = default;
};

// Support levels: larger is better.
constexpr int VERSION_UNSUPPORTED = 0;
constexpr int VERSION_PARTIALLY_SUPPORTED = 1;
constexpr int VERSION_FULLY_SUPPORTED = 2;

class IVersionSupportChecker
{
public:
    virtual ~IVersionSupportChecker() = default;
    virtual int support(const std::string& version) const = 0;
};

// Splits "major.minor.patch" into three non-negative numbers.
// Throws std::invalid_argument ("Invalid version string: ", "Negative version component: ") or
// std::out_of_range ("Version string out of range: ").
Version ParseVersion(const std::string& version);

// Returns when the version is at least partially supported (writing the warning line for partial
// support); throws std::runtime_error otherwise.
void verify_config_version(std::string version);
} // namespace neural
