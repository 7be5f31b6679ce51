#pragma once

// Puts the whole process under a locale that writes decimals with a comma, as a host built on a
// desktop toolkit does under a German desktop, and restores the previous locale when it goes.
// The locale is built into the build tree from Debian's locale sources; where they are missing,
// `active()` is false and the caller skips.

#include <clocale>
#include <cstdlib>
#include <string>

namespace morvek::test
{
class DecimalCommaLocale
{
public:
    DecimalCommaLocale()
    : previous(std::setlocale(LC_ALL, nullptr))
    {
        setenv("LOCPATH", MORVEK_TEST_LOCALE_DIR, 1);
        active_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr && *std::localeconv()->decimal_point == ',';
    }
    ~DecimalCommaLocale()
    {
        std::setlocale(LC_ALL, previous.c_str());
        unsetenv("LOCPATH");
    }
    DecimalCommaLocale(const DecimalCommaLocale&) = delete;
    DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

    bool active() const { return active_; }

private:
    std::string previous;
    bool active_ = false;
};
} // namespace morvek::test
