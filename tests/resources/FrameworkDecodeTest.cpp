/*
 * Decodes the embedded images and cabinets with JUCE and compares the results with fixed facts
 * about them. Images are looked up by identifier and checked for size and an alpha channel, then
 * single pixels of two of them are probed. The cabinets go through the WAV reader, and a
 * hand-written walk over the same bytes gives the values that the decoded samples must match.
 */
#include "BinaryData.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_graphics/juce_graphics.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

TEST(FrameworkDecode, ReadsEveryImageAtItsSizeWithTransparency)
{
    struct Case
    {
        const char* id;
        int width, height;
    };
    const std::vector<Case> images = {
        {"background_png", 980, 980}, {"bglight_png", 980, 980}, {"button_amp_off_png", 105, 66},
        {"button_amp_on_png", 105, 66}, {"buttonbig_png", 406, 409}, {"rotary_png", 57, 58},
        {"buttonbigdial_png", 499, 500}, {"resizehover_png", 56, 55}, {"resize_png", 56, 55},
        {"rotarydial_png", 55, 55}, {"settingsgearhover_png", 53, 52}, {"settingsgear_png", 53, 52},
        {"tunerhover_png", 49, 42}, {"tuner_png", 49, 42}};
    for (const auto& c : images)
    {
        int size = 0;
        const char* data = BinaryData::getNamedResource(c.id, size);
        ASSERT_NE(data, nullptr) << c.id;
        const juce::Image image = juce::ImageFileFormat::loadFrom(data, static_cast<size_t>(size));
        // Fatal, so that a picture that does not decode is reported as such and not as one of the
        // wrong width.
        ASSERT_TRUE(image.isValid()) << c.id;
        EXPECT_EQ(image.getWidth(), c.width) << c.id;
        EXPECT_EQ(image.getHeight(), c.height) << c.id;
        EXPECT_TRUE(image.hasAlphaChannel()) << c.id;
    }

    // Only the faceplate is opaque everywhere; the knob overlay is clear outside its pointer.
    const auto load = [](const char* data, int size) { return juce::ImageFileFormat::loadFrom(data, static_cast<size_t>(size)); };
    const auto background = load(BinaryData::background_png, BinaryData::background_pngSize);
    EXPECT_EQ(background.getPixelAt(490, 20).getAlpha(), 255);
    const auto knob = load(BinaryData::buttonbigdial_png, BinaryData::buttonbigdial_pngSize);
    EXPECT_EQ(knob.getPixelAt(249, 250).getAlpha(), 0) << "the centre stays clear for the read-outs";
    // y grows downwards, so the probe is 165 pixels above the centre of the 499 x 500 picture, at
    // (249, 85).
    EXPECT_GT(knob.getPixelAt(249, 250 - 165).getAlpha(), 200) << "the pointer stands at twelve o'clock";
}

TEST(FrameworkDecode, ReadsBothCabinetsSkippingTheChunksItDoesNotKnow)
{
    juce::WavAudioFormat wav;
    for (const auto& [data, size] : {std::pair{BinaryData::Vell_1_wav, BinaryData::Vell_1_wavSize},
                                     std::pair{BinaryData::Vell_2_wav, BinaryData::Vell_2_wavSize}})
    {
        // The stream reads the embedded bytes in place (false: no copy). The reader owns the
        // stream, and the final true has it deleted when no reader can be made.
        std::unique_ptr<juce::AudioFormatReader> reader(
            wav.createReaderFor(new juce::MemoryInputStream(data, static_cast<size_t>(size), false), true));
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->sampleRate, 48000.0);
        EXPECT_EQ(reader->numChannels, 1u);
        EXPECT_EQ(reader->bitsPerSample, 24u);
        ASSERT_EQ(reader->lengthInSamples, 24000);

        juce::AudioBuffer<float> buffer(1, 24000);
        ASSERT_TRUE(reader->read(&buffer, 0, 24000, 0, true, false));
        // The framework's samples are the file's 24-bit values over 2^23.
        const auto* bytes = reinterpret_cast<const unsigned char*>(data);
        // Skips RIFF, size and WAVE. The walk ends at the data chunk, which the reader's 24000
        // samples have just shown to be there.
        size_t at = 12;
        while (juce::String(reinterpret_cast<const char*>(bytes + at), 4) != "data")
        {
            const std::uint32_t length = bytes[at + 4] | bytes[at + 5] << 8 | bytes[at + 6] << 16 | std::uint32_t(bytes[at + 7]) << 24;
            at += 8 + length + (length & 1u);
        }
        // A step of 997 takes 25 samples, from 0 to 23928, spread over the whole file.
        for (int i = 0; i < 24000; i += 997)
        {
            const unsigned char* s = bytes + at + 8 + 3 * i;
            // Bytes 00 00 80 become 0x80000000 and, shifted down with the sign, -8388608, which is
            // -1.0 as a sample.
            const auto v = static_cast<std::int32_t>(std::uint32_t(s[0]) << 8 | std::uint32_t(s[1]) << 16 | std::uint32_t(s[2]) << 24) >> 8;
            EXPECT_FLOAT_EQ(buffer.getSample(0, i), static_cast<float>(v / 8388608.0)) << "sample " << i;
        }
    }
}
