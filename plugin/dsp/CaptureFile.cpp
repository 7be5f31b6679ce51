#include "CaptureFile.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>
#include <vector>

namespace dsp
{
std::string captureResourceId(const int amp, const double gain)
{
    // Not printf, which follows the process's locale: under a host's decimal-comma locale it
    // would write "1,0" and no capture would be found.
    char gainText[32];
    const auto written = std::to_chars(gainText, gainText + sizeof(gainText), gain, std::chars_format::fixed, 1);
    std::string identifier = "Amp" + std::to_string(amp) + std::string(gainText, written.ptr) + "_json";
    std::replace(identifier.begin(), identifier.end(), '.', '_');
    return identifier;
}

namespace
{
using json = nlohmann::json;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

const char* skipSpace(const char* p, const char* end)
{
    while (p < end && isSpace(*p))
        ++p;
    return p;
}

// The end of the JSON number that starts at p (-?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?), or
// nullptr when no number in that grammar starts there.
const char* numberEnd(const char* p, const char* end)
{
    if (p < end && *p == '-')
        ++p;
    if (p >= end || !isDigit(*p))
        return nullptr;
    if (*p == '0')
        ++p;
    else
        while (p < end && isDigit(*p))
            ++p;
    if (p < end && *p == '.')
    {
        ++p;
        if (p >= end || !isDigit(*p))
            return nullptr;
        while (p < end && isDigit(*p))
            ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E'))
    {
        ++p;
        if (p < end && (*p == '+' || *p == '-'))
            ++p;
        if (p >= end || !isDigit(*p))
            return nullptr;
        while (p < end && isDigit(*p))
            ++p;
    }
    return p;
}

// Reads the list whose "[" is at p: plain numbers separated by commas, closed by "]". Returns the
// position after the "]" and fills `values`, or nullptr when the list holds anything else. The
// numbers become doubles rounded as the JSON library rounds them (correctly, from the decimal
// text); integers the library would keep as integers stay integers.
const char* readNumberList(const char* p, const char* end, json::array_t& values)
{
    ++p; // "["
    p = skipSpace(p, end);
    if (p < end && *p == ']')
        return p + 1;
    while (p < end)
    {
        const char* stop = numberEnd(p, end);
        if (stop == nullptr)
            return nullptr;
        const bool integral = std::find_if(p, stop, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == stop;
        if (integral && stop - p < 19)
        {
            long long value = 0;
            if (std::from_chars(p, stop, value).ec != std::errc())
                return nullptr;
            if (*p != '-')
                values.emplace_back(static_cast<json::number_unsigned_t>(value));
            else
                values.emplace_back(static_cast<json::number_integer_t>(value));
        }
        else if (integral)
            return nullptr; // long integers: the library's own rules for what becomes a float
        else
        {
            double value = 0.0;
            const auto result = std::from_chars(p, stop, value);
            if (result.ec != std::errc() || result.ptr != stop)
                return nullptr;
            values.emplace_back(value);
        }
        p = skipSpace(stop, end);
        if (p < end && *p == ']')
            return p + 1;
        if (p >= end || *p != ',')
            return nullptr;
        p = skipSpace(p + 1, end);
    }
    return nullptr;
}

// Puts every list back where the text named it, in the order the placeholders were written.
bool restoreLists(json& node, const std::string& tag, std::vector<json::array_t>& lists, std::size_t& restored)
{
    if (node.is_object() || node.is_array())
    {
        for (auto& child : node)
            if (!restoreLists(child, tag, lists, restored))
                return false;
        return true;
    }
    if (!node.is_string())
        return true;
    const auto& text = node.get_ref<const std::string&>();
    if (text.compare(0, tag.size(), tag) != 0)
        return true;
    std::size_t index = 0;
    const auto digits = text.data() + tag.size();
    if (std::from_chars(digits, text.data() + text.size(), index).ec != std::errc() || index >= lists.size())
        return false;
    node = json(std::move(lists[index]));
    ++restored;
    return true;
}
} // namespace

json readCaptureFile(const char* text, std::size_t size)
{
    const char* end = text + size;
    // The placeholder names a list by its index; a text that already holds the word, or the
    // escape of its leading control character (through which a string decodes to the placeholder
    // whatever else is escaped), is left to the library whole, so that no real value can be
    // mistaken for a placeholder.
    static constexpr char kPlaceholder[] = "weights-list-";
    static constexpr char kTagEscape[] = "\\u0001";
    if (std::search(text, end, kPlaceholder, kPlaceholder + sizeof(kPlaceholder) - 1) != end ||
        std::search(text, end, kTagEscape, kTagEscape + sizeof(kTagEscape) - 1) != end)
        return json::parse(text, end);
    const std::string tag = std::string("\x01") + kPlaceholder;

    std::string rest;
    std::vector<json::array_t> lists;
    const char* copied = text;
    const char* p = text;
    while (p < end)
    {
        if (*p != '"')
        {
            ++p;
            continue;
        }
        // A string: find its closing quote, then see whether it is the key "weights" of a list.
        const char* start = ++p;
        while (p < end && *p != '"')
            p += *p == '\\' ? 2 : 1;
        if (p >= end)
            break;
        const bool weightsKey = p - start == 7 && std::memcmp(start, "weights", 7) == 0;
        ++p;
        if (!weightsKey)
            continue;
        const char* colon = skipSpace(p, end);
        if (colon >= end || *colon != ':')
            continue;
        const char* open = skipSpace(colon + 1, end);
        if (open >= end || *open != '[')
            continue;
        json::array_t values;
        const char* close = readNumberList(open, end, values);
        if (close == nullptr)
            continue;
        if (rest.empty())
            rest.reserve(size / 4);
        rest.append(copied, open);
        rest += "\"\\u0001";
        rest += kPlaceholder;
        rest += std::to_string(lists.size());
        rest += '"';
        lists.push_back(std::move(values));
        copied = p = close;
    }
    if (lists.empty())
        return json::parse(text, end);
    rest.append(copied, end);

    json file = json::parse(rest, nullptr, false);
    std::size_t restored = 0;
    if (file.is_discarded() || !restoreLists(file, tag, lists, restored) || restored != lists.size())
        return json::parse(text, end); // the library's own verdict on the original text
    return file;
}

neural::dspData captureRecord(const nlohmann::json& file)
{
    neural::dspData data;
    data.version = file.at("version").get<std::string>();
    data.architecture = file.at("architecture").get<std::string>();
    data.config = file.at("config");
    data.weights = file.at("weights").get<std::vector<float>>();
    data.expected_sample_rate = captureSampleRate;
    return data;
}

neural::dspData captureRecord(nlohmann::json&& file)
{
    neural::dspData data;
    data.version = file.at("version").get<std::string>();
    data.architecture = file.at("architecture").get<std::string>();
    data.config = std::move(file.at("config"));
    data.weights = file.at("weights").get<std::vector<float>>();
    data.expected_sample_rate = captureSampleRate;
    return data;
}
} // namespace dsp
