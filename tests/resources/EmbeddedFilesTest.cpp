// The embedded images and cabinets are in the formats the editor and the processor decode.

#include "BinaryData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// Reads a PNG integer, most significant byte first: 00 00 03 D4 gives 0x3D4 = 980. The bytes are
// widened to unsigned before their shifts, since 0x80 or more shifted by 24 would not fit a signed
// int.
std::uint32_t bigEndian32(const unsigned char* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Reads a RIFF integer, least significant byte first: 80 BB 00 00 gives 0xBB80 = 48000.
std::uint32_t littleEndian32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

std::uint16_t littleEndian16(const unsigned char* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Bitwise CRC-32 as PNG stores it: lowest bit first, starting from all ones and inverted at the
// end. 0u - (crc & 1u) is either all ones or zero, so the polynomial is applied only when a 1 is
// shifted out. No bytes at all give 0.
std::uint32_t crc32(const unsigned char* data, size_t n)
{
    std::uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < n; ++i)
    {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

struct ImageCase
{
    const char* id;
    const char* data;
    int size;
    int expectedBytes;
    std::uint32_t width, height;
};

struct Chunk
{
    std::string id;
    size_t offset; // of the payload
    // As stored in the chunk header: neither the 8 header bytes nor the pad byte count.
    std::uint32_t size;
};

// Walks the RIFF chunks of a WAVE file, honouring the pad byte after odd-sized chunks.
std::vector<Chunk> riffChunks(const char* data, int size)
{
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    std::vector<Chunk> chunks;
    // Too short a file or a wrong header gives an empty list, which the caller's comparison of
    // chunk names then rejects.
    if (size < 12 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0)
        return chunks;
    // The RIFF size leaves out its own tag and itself, 8 bytes: a file of 72104 bytes must state
    // 72096.
    EXPECT_EQ(littleEndian32(p + 4), static_cast<std::uint32_t>(size - 8)) << "RIFF size";
    for (size_t pos = 12; pos + 8 <= static_cast<size_t>(size);)
    {
        Chunk c{std::string(data + pos, 4), pos + 8, littleEndian32(p + pos + 4)};
        chunks.push_back(c);
        // Chunks start at even offsets: a payload of 5 bytes is followed by a pad byte, so the
        // walk moves on by 6.
        pos = c.offset + c.size + (c.size & 1u);
    }
    return chunks;
}
} // namespace

TEST(EmbeddedImages, ArePlainRgbaPngsOfTheirPlacesSizes)
{
    const std::vector<ImageCase> images = {
        {"background_png", BinaryData::background_png, BinaryData::background_pngSize, 1982200, 980, 980},
        {"bglight_png", BinaryData::bglight_png, BinaryData::bglight_pngSize, 73549, 980, 980},
        {"button_amp_off_png", BinaryData::button_amp_off_png, BinaryData::button_amp_off_pngSize, 12700, 105, 66},
        {"button_amp_on_png", BinaryData::button_amp_on_png, BinaryData::button_amp_on_pngSize, 12880, 105, 66},
        {"buttonbig_png", BinaryData::buttonbig_png, BinaryData::buttonbig_pngSize, 261154, 406, 409},
        {"rotary_png", BinaryData::rotary_png, BinaryData::rotary_pngSize, 34694, 57, 58},
        {"buttonbigdial_png", BinaryData::buttonbigdial_png, BinaryData::buttonbigdial_pngSize, 18524, 499, 500},
        {"resizehover_png", BinaryData::resizehover_png, BinaryData::resizehover_pngSize, 16503, 56, 55},
        {"resize_png", BinaryData::resize_png, BinaryData::resize_pngSize, 16566, 56, 55},
        {"rotarydial_png", BinaryData::rotarydial_png, BinaryData::rotarydial_pngSize, 16622, 55, 55},
        {"settingsgearhover_png", BinaryData::settingsgearhover_png, BinaryData::settingsgearhover_pngSize, 17880, 53, 52},
        {"settingsgear_png", BinaryData::settingsgear_png, BinaryData::settingsgear_pngSize, 17972, 53, 52},
        {"tunerhover_png", BinaryData::tunerhover_png, BinaryData::tunerhover_pngSize, 2925, 49, 42},
        {"tuner_png", BinaryData::tuner_png, BinaryData::tuner_pngSize, 2994, 49, 42},
    };
    const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    for (const auto& image : images)
    {
        SCOPED_TRACE(image.id);
        // Callers may pass the size the editor was written against; it must be the real one.
        ASSERT_EQ(image.size, image.expectedBytes);
        const auto* p = reinterpret_cast<const unsigned char*>(image.data);
        ASSERT_EQ(std::memcmp(p, signature, 8), 0);

        std::vector<std::string> order;
        // Starts past the 8-byte signature. A chunk takes at least 12 bytes: length, type and CRC
        // of 4 each, which is all an empty IEND has.
        for (size_t pos = 8; pos + 12 <= static_cast<size_t>(image.size);)
        {
            const std::uint32_t length = bigEndian32(p + pos);
            const std::string type(image.data + pos + 4, 4);
            // Must come before the CRC check, which reads the payload and the 4 bytes after it at
            // offsets taken from the stored length.
            ASSERT_LE(pos + 12 + length, static_cast<size_t>(image.size)) << type;
            // A PNG CRC covers type and payload but not the length field, hence the start at pos +
            // 4 and the 4 extra bytes.
            EXPECT_EQ(crc32(p + pos + 4, length + 4), bigEndian32(p + pos + 8 + length)) << type << " CRC";
            if (type == "IHDR")
            {
                EXPECT_EQ(bigEndian32(p + pos + 8), image.width);
                EXPECT_EQ(bigEndian32(p + pos + 12), image.height);
                EXPECT_EQ(p[pos + 16], 8) << "bit depth";
                EXPECT_EQ(p[pos + 17], 6) << "colour type RGBA";
                EXPECT_EQ(p[pos + 20], 0) << "not interlaced";
            }
            for (const char* managed : {"iCCP", "sRGB", "gAMA", "cHRM"})
                EXPECT_NE(type, managed) << "no colour management";
            // Runs of one type count once: IHDR, IDAT, IDAT, IEND becomes three entries, so the
            // number of IDAT chunks does not matter below.
            if (order.empty() || order.back() != type)
                order.push_back(type);
            pos += 12 + length;
        }
        ASSERT_GE(order.size(), 3u);
        EXPECT_EQ(order.front(), "IHDR");
        EXPECT_EQ(order.back(), "IEND");
        EXPECT_NE(std::find(order.begin(), order.end(), "IDAT"), order.end());
    }
}

TEST(EmbeddedCabinets, HaveTheirChunkLayoutsAndFormat)
{
    struct Case
    {
        const char* id;
        const char* data;
        int size;
        int expectedBytes;
        std::vector<std::string> chunks;
        // Payload size of the fmt chunk. The fields checked below lie in its first 16 bytes, so
        // the same offsets serve both sizes.
        std::uint32_t formatSize;
    };
    const std::vector<Case> cabinets = {
        {"Vell_1_wav", BinaryData::Vell_1_wav, BinaryData::Vell_1_wavSize, 72104, {"JUNK", "fmt ", "data"}, 16},
        {"Vell_2_wav", BinaryData::Vell_2_wav, BinaryData::Vell_2_wavSize, 73984,
         {"JUNK", "bext", "fmt ", "mtin", "mtpk", "data", "mtrg", "mtmk", "mtxt"}, 40},
    };
    for (const auto& cabinet : cabinets)
    {
        SCOPED_TRACE(cabinet.id);
        ASSERT_EQ(cabinet.size, cabinet.expectedBytes);
        const auto chunks = riffChunks(cabinet.data, cabinet.size);
        std::vector<std::string> ids;
        for (const auto& c : chunks)
            ids.push_back(c.id);
        // Fatal, because chunks.back() below needs a non-empty list.
        ASSERT_EQ(ids, cabinet.chunks);
        const auto& last = chunks.back();
        EXPECT_EQ(last.offset + last.size + (last.size & 1u), static_cast<size_t>(cabinet.size)) << "chunks fill the file";

        const auto* p = reinterpret_cast<const unsigned char*>(cabinet.data);
        const Chunk* format = nullptr;
        const Chunk* samples = nullptr;
        for (const auto& c : chunks)
        {
            if (c.id == "fmt ")
                format = &c;
            if (c.id == "data")
                samples = &c;
        }
        ASSERT_TRUE(format && samples);
        EXPECT_EQ(format->size, cabinet.formatSize);
        const unsigned char* f = p + format->offset;
        EXPECT_EQ(littleEndian16(f), 1) << "PCM";
        EXPECT_EQ(littleEndian16(f + 2), 1) << "mono";
        EXPECT_EQ(littleEndian32(f + 4), 48000u);
        EXPECT_EQ(littleEndian32(f + 8), 48000u * 3u) << "bytes per second";
        EXPECT_EQ(littleEndian16(f + 12), 3) << "block align";
        EXPECT_EQ(littleEndian16(f + 14), 24) << "bits";
        // 24000 mono samples of 3 bytes, half a second at 48 kHz; fatal because the loop below
        // reads exactly these 72000 bytes.
        ASSERT_EQ(samples->size, 24000u * 3u);

        // A cabinet: never clipped, and decayed to nothing within the 8192 samples the convolver keeps.
        double early = 0, late = 0, peak = 0;
        for (size_t i = 0; i < 24000; ++i)
        {
            const unsigned char* s = p + samples->offset + 3 * i;
            // Sign extension: the 24 bits go to the top of the word, and shifting back down by 8
            // copies the sign. FF FF FF becomes 0xFFFFFF00 and then -1.
            const std::int32_t v = static_cast<std::int32_t>((std::uint32_t(s[0]) << 8) | (std::uint32_t(s[1]) << 16) | (std::uint32_t(s[2]) << 24)) >> 8;
            const double x = v / 8388608.0;
            peak = std::max(peak, std::abs(x));
            (i < 8192 ? early : late) += x * x;
        }
        EXPECT_GT(peak, 0.5);
        EXPECT_LT(peak, 1.0);
        // These are sums of squares, so 1e-6 means that the tail from sample 8192 on holds less
        // than a millionth of the energy before it, 60 dB down.
        EXPECT_LT(late, early * 1e-6);
    }
}
