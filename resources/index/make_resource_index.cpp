// Turns the files listed in a manifest into the embedded resource index: BinaryData.h (pointers and
// sizes), BinaryData.cpp (the lookup tables and functions) and one BinaryData_<n>.cpp per file with
// its bytes. Outputs whose contents did not change are left untouched so that nothing recompiles.
//
//     make_resource_index <output folder> <manifest: one file path per line, in list order>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
struct Resource
{
    std::string path;
    std::string fileName;
    std::string identifier;
    std::string bytes;
};

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeIfChanged(const std::string& path, const std::string& text)
{
    {
        std::ifstream in(path, std::ios::binary);
        if (in && std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) == text)
            return;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// "button-big.png" -> "buttonbig_png", "Vell 1.wav" -> "Vell_1_wav".
std::string identifierOf(const std::string& fileName)
{
    std::string id;
    for (char c : fileName)
    {
        if (c == '-')
            continue;
        id += (c == '.' || c == ' ') ? '_' : c;
    }
    bool valid = !id.empty() && !(id[0] >= '0' && id[0] <= '9');
    for (char c : id)
        valid = valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    if (!valid)
        throw std::runtime_error("file name \"" + fileName + "\" does not give a C++ identifier");
    return id;
}

// The lookup hash: h = 31 h + c over the bytes, each taken as a signed 8-bit value, modulo 2^32.
std::uint32_t hashOf(const std::string& id)
{
    std::uint32_t h = 0;
    for (char c : id)
        h = 31u * h + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
    return h;
}

// A C string literal split over lines; three-digit octal escapes never swallow a following digit.
std::string literalOf(const std::string& bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2 + bytes.size() / 40);
    std::size_t lineLength = 0;
    out += "\"";
    for (unsigned char c : bytes)
    {
        if (lineLength >= 160)
        {
            out += "\"\n\"";
            lineLength = 0;
        }
        // '?' is escaped too, so that no compiler mode can read a trigraph.
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?')
        {
            out += static_cast<char>(c);
            lineLength += 1;
        }
        else
        {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\%03o", c);
            out += escaped;
            lineLength += 4;
        }
    }
    out += "\"";
    return out;
}

std::string quoted(const std::string& text)
{
    return literalOf(text);
}

std::string dataSource(const Resource& r, std::size_t index)
{
    const std::string name = "temp_binary_data_" + std::to_string(index);
    const std::string length = std::to_string(r.bytes.size() + 1); // the literal's zero byte follows the file
    std::ostringstream s;
    s << "// Generated from " << r.fileName << ". Do not edit.\n\n"
      << "namespace BinaryData\n{\n"
      << "extern const char " << name << "[" << length << "];\n"
      << "const char " << name << "[" << length << "] =\n" << literalOf(r.bytes) << ";\n"
      << "} // namespace BinaryData\n";
    return s.str();
}

std::string headerSource(const std::vector<Resource>& resources)
{
    std::ostringstream s;
    s << "// Generated from resources/. Do not edit.\n#pragma once\n\nnamespace BinaryData\n{\n";
    for (const auto& r : resources)
        s << "extern const char* " << r.identifier << ";\nconst int " << r.identifier << "Size = "
          << r.bytes.size() << ";\n\n";
    s << "const int namedResourceListSize = " << resources.size() << ";\n"
      << "extern const char* namedResourceList[];\n"
      << "extern const char* originalFilenames[];\n\n"
      << "// The bytes and size of the resource with this identifier; nullptr and 0 for any other string.\n"
      << "const char* getNamedResource(const char* resourceNameUTF8, int& dataSizeInBytes);\n"
      << "// The original file name of the resource with this identifier, or nullptr.\n"
      << "const char* getNamedResourceOriginalFilename(const char* resourceNameUTF8);\n"
      << "} // namespace BinaryData\n";
    return s.str();
}

std::string indexSource(const std::vector<Resource>& resources)
{
    std::map<std::uint32_t, std::vector<std::size_t>> byHash;
    for (std::size_t i = 0; i < resources.size(); ++i)
        byHash[hashOf(resources[i].identifier)].push_back(i);

    std::ostringstream s;
    s << "// Generated from resources/. Do not edit.\n#include \"BinaryData.h\"\n\n"
      << "#include <cstdint>\n#include <cstring>\n\nnamespace BinaryData\n{\n";
    for (std::size_t i = 0; i < resources.size(); ++i)
        s << "extern const char temp_binary_data_" << i << "[];\n";
    s << "\n";
    for (std::size_t i = 0; i < resources.size(); ++i)
        s << "const char* " << resources[i].identifier << " = temp_binary_data_" << i << ";\n";

    s << "\nconst char* namedResourceList[] = {\n";
    for (const auto& r : resources)
        s << "    " << quoted(r.identifier) << ",\n";
    s << "};\n\nconst char* originalFilenames[] = {\n";
    for (const auto& r : resources)
        s << "    " << quoted(r.fileName) << ",\n";
    s << "};\n\n";

    s << "const char* getNamedResource(const char* resourceNameUTF8, int& dataSizeInBytes)\n{\n"
      << "    if (resourceNameUTF8 != nullptr && *resourceNameUTF8 != 0)\n    {\n"
      << "        std::uint32_t hash = 0;\n"
      << "        for (const char* c = resourceNameUTF8; *c != 0; ++c)\n"
      << "            hash = 31u * hash + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*c)));\n\n"
      << "        // The hash only picks the candidate; the name itself must match too, so a string that\n"
      << "        // merely shares a hash with an identifier never gets another resource's bytes.\n"
      << "        switch (hash)\n        {\n";
    for (const auto& [hash, indices] : byHash)
    {
        s << "            case " << hash << "u:\n";
        for (std::size_t i : indices)
        {
            const auto& id = resources[i].identifier;
            s << "                if (std::strcmp(resourceNameUTF8, " << quoted(id) << ") == 0)\n"
              << "                {\n                    dataSizeInBytes = " << id << "Size;\n"
              << "                    return " << id << ";\n                }\n";
        }
        s << "                break;\n";
    }
    s << "            default:\n                break;\n        }\n    }\n\n"
      << "    dataSizeInBytes = 0;\n    return nullptr;\n}\n\n";

    s << "const char* getNamedResourceOriginalFilename(const char* resourceNameUTF8)\n{\n"
      << "    if (resourceNameUTF8 == nullptr)\n        return nullptr;\n"
      << "    for (int i = 0; i < namedResourceListSize; ++i)\n"
      << "        if (std::strcmp(namedResourceList[i], resourceNameUTF8) == 0)\n"
      << "            return originalFilenames[i];\n"
      << "    return nullptr;\n}\n} // namespace BinaryData\n";
    return s.str();
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::cerr << "usage: make_resource_index <output folder> <manifest>\n";
        return 2;
    }
    try
    {
        const std::string outDir = argv[1];
        std::vector<Resource> resources;
        std::set<std::string> identifiers;
        std::istringstream manifest(readFile(argv[2]));
        for (std::string line; std::getline(manifest, line);)
        {
            if (line.empty())
                continue;
            Resource r;
            r.path = line;
            r.fileName = line.substr(line.find_last_of('/') + 1);
            r.identifier = identifierOf(r.fileName);
            if (!identifiers.insert(r.identifier).second)
                throw std::runtime_error("two resources give the identifier " + r.identifier);
            r.bytes = readFile(line);
            resources.push_back(std::move(r));
        }
        for (std::size_t i = 0; i < resources.size(); ++i)
            writeIfChanged(outDir + "/BinaryData_" + std::to_string(i) + ".cpp", dataSource(resources[i], i));
        writeIfChanged(outDir + "/BinaryData.h", headerSource(resources));
        writeIfChanged(outDir + "/BinaryData.cpp", indexSource(resources));
    }
    catch (const std::exception& e)
    {
        std::cerr << "make_resource_index: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
