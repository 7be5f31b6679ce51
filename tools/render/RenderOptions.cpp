/*
 * Turns the command-line words into a RenderOptions value, or throws a UsageError that names the
 * offending option or argument. parseOptions walks the words once from left to right, and options
 * that take a value consume the following word as well. Numbers pass through parseInRange and
 * parseNumber, so a stored number is finite and within its limits. Optional settings that were not
 * given stay empty, which lets the renderer tell "not given" from a chosen value.
 */
#include "RenderOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace morvek::render
{
namespace
{
// Accepts text only if strtod consumes it to the end: "12dB" stops at the "d" and is refused. The
// option name is used just for the message.
double parseNumber(const std::string& option, const std::string& text)
{
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // Empty text needs its own test, because strtod then stops at the start, which is also the
    // end, and returns 0. The finite test catches "inf" and "nan", which strtod accepts; a NaN
    // would slip through both range comparisons in parseInRange.
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value))
        throw UsageError(option + " needs a number, got \"" + text + "\"");
    return value;
}

// Both limits are allowed values, so 0 and 100 are valid for --amp.
double parseInRange(const std::string& option, const std::string& text, double low, double high)
{
    const double value = parseNumber(option, text);
    if (value < low || value > high)
    {
        // A stream prints the limits in short form, 100 rather than the 100.000000 that
        // std::to_string would give.
        std::ostringstream message;
        message << option << " must be between " << low << " and " << high << ", got " << text;
        throw UsageError(message.str());
    }
    return value;
}
} // namespace

// The ranges and defaults in this text are written by hand, so a change to a limit in parseOptions
// or a default in RenderOptions has to be repeated here.
std::string usageText()
{
    return R"(Usage: morvek-talum-render [options] [input.wav]

Renders a WAV file through the Morvek Talum processor. Without an input file it plays the bundled
demo take. The output keeps the input's sample rate and channels (mono in, mono out) and is aligned
with the input (the processor's latency is compensated).

Options:
  -i, --input FILE         input WAV file (default: the bundled demo take)
  -o, --output FILE        output WAV file (default: <input name>-morvek.wav in the current folder)
      --amp VALUE          amplifier dial, 0 to 100 (default 50)
      --amplifier 1|2      amplifier to use (default 1)
      --input-gain DB      input level, -12 to 12 dB (default 0)
      --output-gain DB     output level, -20 to 20 dB (default 0)
      --state FILE         load a saved state first; the options above override it
      --save-state FILE    write the state (after the options) to FILE
      --sample-rate HZ     resample the input to this rate (8000 to 384000) before rendering
      --block-size N       host block size, 1 to 65536 (default 512)
      --format int24|float output sample format (default int24)
  -q, --quiet              no progress or summary
  -h, --help               this text
)";
}

// Expects the arguments without the program name, which would be taken for the input file. A
// repeated option keeps its last value. Asking for help does not end the loop, so a later mistake
// still throws. A file name that starts with a dash has to follow -i, as it would otherwise count
// as an unknown option.
RenderOptions parseOptions(const std::vector<std::string>& arguments)
{
    RenderOptions options;
    for (size_t i = 0; i < arguments.size(); ++i)
    {
        const std::string& argument = arguments[i];
        // Advances i, so a branch must call it exactly once per value. The next word is taken even
        // if it starts with a dash, which is what lets "--input-gain -6" work.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= arguments.size())
                throw UsageError(argument + " needs a value");
            return arguments[++i];
        };

        if (argument == "-h" || argument == "--help")
            options.help = true;
        else if (argument == "-q" || argument == "--quiet")
            options.quiet = true;
        else if (argument == "-i" || argument == "--input")
            options.inputPath = value();
        else if (argument == "-o" || argument == "--output")
            options.outputPath = value();
        else if (argument == "--amp")
            options.amp = static_cast<float>(parseInRange(argument, value(), 0.0, 100.0));
        else if (argument == "--amplifier")
        {
            // Compared as text, so "1.0" or "01" is refused.
            const std::string& text = value();
            if (text != "1" && text != "2")
                throw UsageError("--amplifier must be 1 or 2, got " + text);
            options.amplifier = text == "1" ? 1 : 2;
        }
        else if (argument == "--input-gain")
            options.inputGainDb = static_cast<float>(parseInRange(argument, value(), -12.0, 12.0));
        else if (argument == "--output-gain")
            options.outputGainDb = static_cast<float>(parseInRange(argument, value(), -20.0, 20.0));
        else if (argument == "--state")
            options.statePath = value();
        else if (argument == "--save-state")
            options.saveStatePath = value();
        else if (argument == "--sample-rate")
            options.sampleRate = parseInRange(argument, value(), 8000.0, 384000.0);
        else if (argument == "--block-size")
        {
            const std::string& text = value();
            // Parsed as a double first, so "512.0" is accepted as well; the next check rejects
            // fractions such as 512.5.
            const double size = parseInRange(argument, text, 1.0, 65536.0);
            if (size != std::floor(size))
                throw UsageError("--block-size must be a whole number, got " + text);
            // Exact, because the value is whole and at most 65536.
            options.blockSize = static_cast<int>(size);
        }
        else if (argument == "--format")
        {
            // Kept by reference for the error message, since a second call to value() would
            // consume another argument.
            const std::string& text = value();
            if (text == "int24")
                options.format = SampleFormat::int24;
            else if (text == "float")
                options.format = SampleFormat::float32;
            else
                throw UsageError("--format must be int24 or float, got " + text);
        }
        else if (!argument.empty() && argument[0] == '-')
            throw UsageError("unknown option " + argument);
        else if (options.inputPath.empty())
            options.inputPath = argument;
        else
            throw UsageError("more than one input file: " + argument);
    }
    return options;
}
} // namespace morvek::render
