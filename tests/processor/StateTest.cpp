// The saved state: what a host stores with its project, and every rule of restoring it.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "ProcessorTestSupport.h"

using namespace morvek::test;

namespace
{
// Both members are text, so a case can hold what a float could not carry into the XML, such as
// "nan", "NaN" or "1e2147483648".
struct Param
{
    const char* id;
    const char* value;
};

// A state block as a host hands it back: XML with the given root, attributes and PARAM children.
juce::MemoryBlock stateBlock(const char* root, const std::vector<std::pair<const char*, const char*>>& attributes,
                             const std::vector<Param>& params)
{
    juce::XmlElement xml(root);
    // Attributes go on the root, where the tree's own properties live; parameters become children,
    // so the two lists never mix.
    for (const auto& [name, value] : attributes)
        xml.setAttribute(name, value);
    for (const auto& param : params)
    {
        auto* child = xml.createNewChildElement("PARAM");
        child->setAttribute("id", param.id);
        child->setAttribute("value", param.value);
    }
    juce::MemoryBlock block;
    // JUCE writes its binary wrapper here: four magic bytes, a four-byte length, the XML text and
    // a zero byte. textBlock builds the same layout by hand, for text that is not well formed.
    juce::AudioProcessor::copyXmlToBinary(xml, block);
    return block;
}

// Each value differs from the parameter's default (50, 0, 0, 1) and from the live value
// RestoreRules sets beforehand. A restore that did nothing, or fell back to defaults, therefore
// cannot pass as a success.
const std::vector<Param> someParams = {{"amp", "72.3"}, {"input gain", "-3.5"}, {"output gain", "6"}, {"is amp 1", "0"}};

// Reads a parameter in its own units. The stored value is normalised to 0..1, so the trip through
// the range can round, which is why callers compare continuous values within 1e-4. The id must
// exist, as the pointer is used unchecked.
float value(EqAudioProcessor& processor, const char* id)
{
    auto* parameter = processor.apvts.getParameter(id);
    return parameter->convertFrom0to1(parameter->getValue());
}

// A block whose header declares exactly the given text (followed by its zero byte), complete or not.
juce::MemoryBlock textBlock(const std::string& text)
{
    juce::MemoryBlock block;
    // Stored low byte first, the number becomes 0x56 0x43 0x32 0x21, which reads "VC2!". The swap
    // keeps that byte order on a big-endian machine too.
    const juce::uint32 magic = juce::ByteOrder::swapIfBigEndian(static_cast<juce::uint32>(0x21324356));
    // The length leaves out the zero byte: "<a/>" declares 4, while 5 bytes follow the header and
    // the block is 13 bytes long.
    const juce::uint32 length = juce::ByteOrder::swapIfBigEndian(static_cast<juce::uint32>(text.size()));
    block.append(&magic, 4);
    block.append(&length, 4);
    block.append(text.c_str(), text.size() + 1);
    return block;
}

// A state of the given parameters that also holds an unknown child nested `depth` elements deep.
juce::MemoryBlock nestedBlock(int depth, const std::vector<Param>& params)
{
    // The parameters come before the nested child and every element is closed, so the text is well
    // formed at any depth. A refusal can then only come from the depth itself: at 100000 levels
    // the tags alone are 1.5 million characters.
    std::string text = "<MorvekTalumState>";
    for (const auto& param : params)
        text += std::string("<PARAM id=\"") + param.id + "\" value=\"" + param.value + "\"/>";
    for (int i = 0; i < depth; ++i)
        text += "<extra>";
    for (int i = 0; i < depth; ++i)
        text += "</extra>";
    return textBlock(text + "</MorvekTalumState>");
}

// Builds a block from the exact bytes given, header included, for headers that textBlock cannot
// produce: wrong magic, or a length that disagrees with the text.
juce::MemoryBlock bytes(std::initializer_list<unsigned char> values)
{
    juce::MemoryBlock block;
    for (auto b : values)
        block.append(&b, 1);
    return block;
}
} // namespace

TEST(SavedState, FreshProcessorSavesItsDefaults)
{
    EqAudioProcessor processor;
    juce::MemoryBlock block;
    processor.getStateInformation(block);

    // The magic and the length take 8 bytes, so anything useful must be longer. As an ASSERT it
    // also protects the four-byte read below.
    ASSERT_GT(block.getSize(), 8u);
    EXPECT_EQ(std::string(static_cast<const char*>(block.getData()), 4), "VC2!");
    const auto xml = juce::AudioProcessor::getXmlFromBinary(block.getData(), static_cast<int>(block.getSize()));
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getTagName(), "MorvekTalumState");
    EXPECT_EQ(xml->getStringAttribute("presetName"), "Default");
    EXPECT_EQ(xml->getStringAttribute("version"), "1.0.0");
    EXPECT_DOUBLE_EQ(xml->getDoubleAttribute("tunerReferenceHz"), 440.0);
    // A fresh processor has no stored editor size. The property appears once something sets it or
    // a restore fills it in with 0.75.
    EXPECT_FALSE(xml->hasAttribute("size"));

    std::map<juce::String, double> saved;
    for (auto* child : xml->getChildWithTagNameIterator("PARAM"))
        saved[child->getStringAttribute("id")] = child->getDoubleAttribute("value");
    const std::map<juce::String, double> defaults = {{"amp", 50}, {"input gain", 0}, {"output gain", 0}, {"is amp 1", 1}};
    // saved[id] inserts 0 for an id that is absent, and 0 is the right answer for both gains.
    // Without this count, a save that dropped a gain would still pass the loop.
    ASSERT_EQ(saved.size(), defaults.size());
    for (const auto& [id, defaultValue] : defaults)
        EXPECT_NEAR(saved[id], defaultValue, 1e-5) << id;
    // Saving leaves the live tree without the reference property.
    EXPECT_FALSE(processor.apvts.state.hasProperty("tunerReferenceHz"));
}

TEST(SavedState, RoundTripRestoresParametersReferenceScaleAndCapture)
{
    EqAudioProcessor source;
    // All four parameters move away from their defaults, so the target, which starts on the
    // defaults, can only match by restoring them.
    setParameter(source, "amp", 72.3f);
    setParameter(source, "is amp 1", 0.0f);
    setParameter(source, "input gain", -3.5f);
    setParameter(source, "output gain", 6.0f);
    source.tuner.referenceHz = 445.0f;
    // The scale travels as a property of the tree, so it is set there and not through editorScale.
    source.apvts.state.setProperty("size", 1.0, nullptr);
    juce::MemoryBlock block;
    source.getStateInformation(block);

    EqAudioProcessor target;
    target.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
    EXPECT_NEAR(value(target, "amp"), 72.3f, 1e-4);
    EXPECT_EQ(value(target, "is amp 1"), 0.0f);
    EXPECT_NEAR(value(target, "input gain"), -3.5f, 1e-4);
    EXPECT_NEAR(value(target, "output gain"), 6.0f, 1e-4);
    // Exact comparison works here because 445 is a whole number that a float and its text form
    // both hold without rounding.
    EXPECT_EQ(target.tuner.referenceHz.load(), 445.0f);
    EXPECT_EQ(target.editorScale.load(), 1.0);
    // Amplifier 2's captures start at index 19, and the dial at 72.3 lands 13 further on, at 32.
    // The dial at 100 gives 37, the last one, in RestoreRules.
    EXPECT_EQ(Access::requestedIndex(target), 19 + 13);
    EXPECT_TRUE(target.stateChanged.load());

    // From then on the state is stable: restoring what the target saves saves the same again.
    juce::MemoryBlock again;
    // The comparison is between the second and third saves, not with the first block: the first
    // restore may still round values or fill in properties, and only after that must the text
    // repeat.
    target.getStateInformation(again);
    EqAudioProcessor third;
    third.setStateInformation(again.getData(), static_cast<int>(again.getSize()));
    juce::MemoryBlock onceMore;
    third.getStateInformation(onceMore);
    // Comparing the parsed XML as text covers every attribute and child, including those no other
    // check here names. The block must parse, since the result is used without a null check.
    const auto text = [](const juce::MemoryBlock& b) {
        return juce::AudioProcessor::getXmlFromBinary(b.getData(), int(b.getSize()))->toString().toStdString();
    };
    EXPECT_EQ(text(onceMore), text(again));
}

// Every restore rule, each case starting from the same distinct live state so that a rejected
// block can be seen to change nothing.
TEST(SavedState, RestoreRules)
{
    // The defaults describe a block holding someParams and nothing else: 440 Hz and scale 0.75 are
    // what a missing reference and a missing size give. A case names only the fields that differ,
    // through designated initialisers.
    struct Expect
    {
        // Chooses which tree checks run: the rebuilt tree's shape when true, equality with the
        // earlier tree when false.
        bool accepted = true;
        float amp = 72.3f, inputGain = -3.5f, outputGain = 6.0f, isAmp1 = 0.0f;
        float reference = 440.0f;
        double scale = 0.75;
        std::function<void(EqAudioProcessor&)> check = {};
    };
    struct Case
    {
        const char* name;
        juce::MemoryBlock block;
        Expect expect;
    };
    const auto root = "MorvekTalumState";
    // A ValueTree is a handle to shared data, so returning it by value still reads the processor's
    // live tree.
    auto tree = [](EqAudioProcessor& p) { return p.apvts.state; };
    // The fields are positional: accepted, amp, input gain, output gain, switch, reference, scale.
    // They repeat the live values set at the top of the loop below, and the two lists must change
    // together.
    const Expect rejected{false, 12.3f, 1.5f, -2.5f, 1.0f, 436.0f, 0.5};

    // Bad values are handled by kind. A parameter that is present but not finite keeps its live
    // value (amp stays 12.3), while a missing one takes its default (output gain 0). A reference
    // that is not finite goes to 440, not to the live 436, and a finite one is clamped to
    // 432..448. The scale is the nearest of 0.5, 0.75 and 1, with ties going down: 0.875 gives
    // 0.75 and 0.625 gives 0.5. The length bytes F0 FF FF FF read as -16 when signed.
    const std::vector<Case> cases = {
        {"current root", stateBlock(root, {{"presetName", "Default"}}, someParams), {}},
        {"legacy root becomes the current one", stateBlock("VellTalumState", {}, someParams),
         {.check = [&](EqAudioProcessor& p) { EXPECT_EQ(tree(p).getType().toString(), "MorvekTalumState"); }}},
        {"root compared ignoring case", stateBlock("morvektalumstate", {}, someParams), {}},
        {"legacy root in capitals", stateBlock("VELLTALUMSTATE", {}, someParams), {}},
        {"other root is refused", stateBlock("SomeOtherState", {}, someParams), rejected},
        {"empty block", juce::MemoryBlock{}, rejected},
        {"eight bytes only", bytes({'V', 'C', '2', '!', 4, 0, 0, 0}), rejected},
        {"wrong magic", bytes({'V', 'C', '3', '!', 2, 0, 0, 0, '<', 'a', '/', '>'}), rejected},
        {"zero length", bytes({'V', 'C', '2', '!', 0, 0, 0, 0, '<', 'a', '/', '>'}), rejected},
        {"not XML", bytes({'V', 'C', '2', '!', 5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o', 0}), rejected},
        {"declares more text than it holds",
         bytes({'V', 'C', '2', '!', 100, 0, 0, 0, '<', 'M', 'o', 'r', 'v', 'e', 'k', 'T', 'a', 'l', 'u', 'm', 'S', 't',
                'a', 't', 'e', '/', '>', 0}),
         rejected},
        {"declares a negative length",
         bytes({'V', 'C', '2', '!', 0xF0, 0xFF, 0xFF, 0xFF, '<', 'a', '/', '>', 0}), rejected},
        {"root never closed", textBlock("<MorvekTalumState presetName=\"x\"><PARAM id=\"amp\" value=\"3\"/>"), rejected},
        {"text cut inside the root's opening tag", textBlock("<MorvekTalumState presetName=\"Crunch\" si"), rejected},
        {"unknown child nested a little is dropped", nestedBlock(20, someParams), {}},
        // Deep enough to overflow the parser's stack, long before any limit of the text's size.
        {"nested a hundred thousand deep", nestedBlock(100000, someParams), rejected},
        {"amp not a number keeps the dial",
         stateBlock(root, {}, {{"amp", "nan"}, {"input gain", "-3.5"}, {"output gain", "6"}, {"is amp 1", "0"}}),
         {.amp = 12.3f}},
        {"infinite levels keep the levels",
         stateBlock(root, {}, {{"amp", "72.3"}, {"input gain", "inf"}, {"output gain", "-inf"}, {"is amp 1", "0"}}),
         {.inputGain = 1.5f, .outputGain = -2.5f}},
        {"exponents beyond any number keep what they would set",
         stateBlock(root, {{"tunerReferenceHz", "4e99999999999"}, {"size", "1e-9999999999"}},
                    {{"amp", "72.3"}, {"input gain", "1e2147483648"}, {"output gain", "0e99999999999"}, {"is amp 1", "0"}}),
         {.inputGain = 1.5f, .outputGain = -2.5f, .reference = 440.0f, .scale = 0.5}},
        {"switch not a number keeps the amplifier",
         stateBlock(root, {}, {{"amp", "72.3"}, {"input gain", "-3.5"}, {"output gain", "6"}, {"is amp 1", "NaN"}}),
         {.isAmp1 = 1.0f}},
        {"version is always rewritten, dialView dropped, unknown kept",
         stateBlock(root, {{"version", "0.9"}, {"dialView", "1"}, {"colour", "blue"}}, someParams),
         {.check =
              [&](EqAudioProcessor& p) {
                  // The block says 0.9, so this fails if the restored attribute is simply carried
                  // over.
                  EXPECT_EQ(tree(p)["version"].toString(), "1.0.0");
                  EXPECT_FALSE(tree(p).hasProperty("dialView"));
                  EXPECT_EQ(tree(p)["colour"].toString(), "blue");
              }}},
        {"missing output gain falls back to its default",
         stateBlock(root, {}, {{"amp", "72.3"}, {"input gain", "-3.5"}, {"is amp 1", "0"}}),
         {.outputGain = 0.0f}},
        {"no parameters at all gives the defaults", stateBlock(root, {}, {}),
         {.amp = 50.0f, .inputGain = 0.0f, .outputGain = 0.0f, .isAmp1 = 1.0f}},
        {"parameter ids are case-sensitive", stateBlock(root, {}, {{"AMP", "10"}, {"input gain", "-3.5"}, {"output gain", "6"}, {"is amp 1", "0"}}),
         {.amp = 50.0f}},
        {"reference above the range", stateBlock(root, {{"tunerReferenceHz", "500"}}, someParams), {.reference = 448.0f}},
        {"reference below the range", stateBlock(root, {{"tunerReferenceHz", "400"}}, someParams), {.reference = 432.0f}},
        {"reference inside the range", stateBlock(root, {{"tunerReferenceHz", "441.5"}}, someParams), {.reference = 441.5f}},
        {"reference not finite", stateBlock(root, {{"tunerReferenceHz", "inf"}}, someParams), {.reference = 440.0f}},
        {"size 0.9", stateBlock(root, {{"size", "0.9"}}, someParams), {.scale = 1.0}},
        {"size 0.875", stateBlock(root, {{"size", "0.875"}}, someParams), {.scale = 0.75}},
        {"size 0.7", stateBlock(root, {{"size", "0.7"}}, someParams), {.scale = 0.75}},
        {"size 0.625", stateBlock(root, {{"size", "0.625"}}, someParams), {.scale = 0.5}},
        {"size 0.3", stateBlock(root, {{"size", "0.3"}}, someParams),
         {.scale = 0.5, .check = [&](EqAudioProcessor& p) { EXPECT_DOUBLE_EQ(double(tree(p)["size"]), 0.3); }}},
        {"no size gives 0.75 and stores it", stateBlock(root, {}, someParams),
         {.check = [&](EqAudioProcessor& p) { EXPECT_DOUBLE_EQ(double(tree(p)["size"]), 0.75); }}},
        {"last capture of amplifier 2", stateBlock(root, {}, {{"amp", "100"}, {"is amp 1", "0"}, {"input gain", "-3.5"}, {"output gain", "6"}}),
         {.amp = 100.0f, .check = [](EqAudioProcessor& p) { EXPECT_EQ(Access::requestedIndex(p), 37); }}},
        {"preset name follows the restored tree", stateBlock(root, {{"presetName", "Crunch"}}, someParams),
         {.check = [](EqAudioProcessor& p) { EXPECT_EQ(Access::currentPreset(p).toString(), "Crunch"); }}},
        {"no preset name leaves the preset empty", stateBlock(root, {}, someParams),
         {.check = [](EqAudioProcessor& p) { EXPECT_TRUE(Access::currentPreset(p).getValue().isVoid()); }}},
    };

    // One processor serves every case, so properties left in the tree by one restore meet the next
    // block. That is how the last case can show that an earlier "Crunch" does not linger.
    EqAudioProcessor processor;
    EXPECT_EQ(Access::currentPreset(processor).toString(), "Default");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The live state is set again for each case, because an accepted block in the previous one
        // replaced it.
        setParameter(processor, "amp", 12.3f);
        setParameter(processor, "is amp 1", 1.0f);
        setParameter(processor, "input gain", 1.5f);
        setParameter(processor, "output gain", -2.5f);
        processor.tuner.referenceHz = 436.0f;
        processor.editorScale = 0.5;
        // Cleared so that the check after the restore proves this call raised the flag.
        processor.stateChanged = false;
        // copyState first writes pending parameter values into the tree, so the snapshot holds the
        // values just set. It is a separate copy that the restore cannot alter.
        const auto before = processor.apvts.copyState().createCopy();

        processor.setStateInformation(c.block.getData(), static_cast<int>(c.block.getSize()));

        // Checked outside the accepted branch: a refused block raises the flag as well.
        EXPECT_TRUE(processor.stateChanged.load());
        EXPECT_NEAR(value(processor, "amp"), c.expect.amp, 1e-4);
        EXPECT_NEAR(value(processor, "input gain"), c.expect.inputGain, 1e-4);
        EXPECT_NEAR(value(processor, "output gain"), c.expect.outputGain, 1e-4);
        EXPECT_EQ(value(processor, "is amp 1"), c.expect.isAmp1);
        EXPECT_EQ(processor.tuner.referenceHz.load(), c.expect.reference);
        EXPECT_EQ(processor.editorScale.load(), c.expect.scale);
        // The index is worked out from the expected parameters, so the requested capture must
        // agree with them even when only one was kept. With amp "nan" and the switch at 0, that is
        // dial 12.3 on amplifier 2.
        EXPECT_EQ(Access::requestedIndex(processor),
                  EqAudioProcessor::selectCaptureIndex(c.expect.amp, c.expect.isAmp1, 19, 38));
        if (c.expect.accepted)
        {
            EXPECT_EQ(processor.apvts.state.getType().toString(), "MorvekTalumState");
            // Exactly the four parameters: an unknown child must be gone, and a parameter the
            // block lacked must have been added.
            EXPECT_EQ(processor.apvts.state.getNumChildren(), 4);
            // The tree holds the reference after clamping, 448 for a block that said 500. The size
            // differs: 0.3 stays 0.3 in the tree while editorScale becomes 0.5.
            EXPECT_DOUBLE_EQ(double(processor.apvts.state["tunerReferenceHz"]), c.expect.reference);
        }
        else
        {
            EXPECT_TRUE(processor.apvts.copyState().isEquivalentTo(before));
        }
        // Most cases leave this empty, and calling an empty std::function throws.
        if (c.expect.check)
            c.expect.check(processor);
    }
}

// A damaged project: every way of cutting a valid state short, and blocks of garbage behind a valid
// header, leave the state, the parameters, the reference and the scale exactly as they were.
TEST(SavedState, DamagedBlocksChangeNothing)
{
    EqAudioProcessor source;
    setParameter(source, "amp", 72.3f);
    setParameter(source, "is amp 1", 0.0f);
    setParameter(source, "output gain", 6.0f);
    source.tuner.referenceHz = 445.0f;
    source.apvts.state.setProperty("size", 1.0, nullptr);
    source.apvts.state.setProperty("presetName", "Crunch", nullptr);
    juce::MemoryBlock valid;
    source.getStateInformation(valid);
    // Points into valid's own storage, so valid must stay alive and unchanged while the cuts are
    // made.
    const auto* validBytes = static_cast<const unsigned char*>(valid.getData());

    // Each block carries a name, since a failure among so many would otherwise be impossible to
    // place. For a block of n bytes the first loop cuts to 0 up to n - 2; a cut to n - 1 would
    // lose just the zero byte, which the length does not count.
    std::vector<std::pair<std::string, juce::MemoryBlock>> blocks;
    // The header declares the text without its final zero byte, so cuts up to that byte lose text.
    for (std::size_t length = 0; length + 1 < valid.getSize(); ++length)
        blocks.emplace_back("cut to " + std::to_string(length) + " bytes", juce::MemoryBlock(validBytes, length));
    // The same cuts with a header that declares only what is left: text that does not parse completely.
    const std::string text(reinterpret_cast<const char*>(validBytes) + 8, valid.getSize() - 9);
    // The text was taken without the 8 header bytes and the final zero byte, hence the 9. The loop
    // stops one character short of the whole text, which would be a valid state.
    for (std::size_t length = 0; length < text.size(); ++length)
        blocks.emplace_back("text cut to " + std::to_string(length) + " characters", textBlock(text.substr(0, length)));
    // The seed is fixed, so a failing "garbage" number names the same bytes on the next run.
    std::mt19937 rng(13);
    for (int i = 0; i < 300; ++i)
    {
        std::string garbage(1 + rng() % 400, ' ');
        // Odd blocks draw from all byte values. Even blocks draw from markup characters and
        // letters of the state's own names, which gives text closer to what a parser expects.
        for (auto& ch : garbage)
            ch = static_cast<char>(i % 2 ? rng() % 256 : "<>/=\" MorvekTalumStatePARAMidvalue"[rng() % 31]);
        blocks.emplace_back("garbage " + std::to_string(i), textBlock(garbage));
    }

    // The live state is set once and not between blocks, so even a small change would stay and
    // show up in the next comparison.
    EqAudioProcessor processor;
    setParameter(processor, "amp", 12.3f);
    setParameter(processor, "input gain", 1.5f);
    processor.tuner.referenceHz = 436.0f;
    processor.editorScale = 0.5;
    const auto before = processor.apvts.copyState().createCopy();
    for (const auto& [name, block] : blocks)
    {
        processor.stateChanged = false;
        processor.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
        // An ASSERT, because after one change every later block would fail against the same
        // snapshot and bury the name of the first culprit.
        ASSERT_TRUE(processor.apvts.copyState().isEquivalentTo(before)) << name;
        EXPECT_NEAR(value(processor, "amp"), 12.3f, 1e-4) << name;
        EXPECT_NEAR(value(processor, "input gain"), 1.5f, 1e-4) << name;
        EXPECT_EQ(processor.tuner.referenceHz.load(), 436.0f) << name;
        EXPECT_EQ(processor.editorScale.load(), 0.5) << name;
        EXPECT_TRUE(processor.stateChanged.load()) << name;
    }

    // The whole block is still a state.
    processor.setStateInformation(valid.getData(), static_cast<int>(valid.getSize()));
    // Shows that the refusals above came from the damage and not from the source block, and that
    // the processor still accepts a state after all of them.
    EXPECT_NEAR(value(processor, "amp"), 72.3f, 1e-4);
    EXPECT_EQ(processor.apvts.state["presetName"].toString(), "Crunch");
}

namespace
{
// Plays one block whenever the given parameter changes: an audio block that starts while a restore
// on another thread is half-way through replacing the parameters.
struct BlockDuringRestore : juce::AudioProcessorValueTreeState::Listener
{
    explicit BlockDuringRestore(EqAudioProcessor& p) : processor(p) {}
    // The listener is called on the thread that changes the parameter, so the block runs inside
    // setStateInformation. This gives the interleaving of two threads at a fixed point, without a
    // second thread or any timing.
    void parameterChanged(const juce::String&, float) override
    {
        juce::AudioBuffer<float> block(2, 64);
        // A new AudioBuffer's samples are not initialised, so they are cleared before they are
        // played.
        block.clear();
        processInPlace(processor, block);
    }
    // Not owned: the processor must outlive this object, and the caller adds and removes the
    // listener.
    EqAudioProcessor& processor;
};
} // namespace

// A project's state recalled while the song plays: the parameters are replaced one after the other,
// and a block can start between the dial and the switch. It must crossfade from the playing capture
// straight to the restored one, never through a capture of the new dial on the old amplifier.
TEST(SavedState, RestoreDuringPlaybackGoesStraightToTheRestoredCapture)
{
    // The gains stand between the dial and the switch, and both differ from their defaults of 0,
    // so a listener on either one fires during the restore.
    const auto block = stateBlock("MorvekTalumState", {},
                                  {{"amp", "90"}, {"input gain", "3"}, {"output gain", "-2"}, {"is amp 1", "0"}});
    const int playing = EqAudioProcessor::selectCaptureIndex(20.0f, 1.0f, 19, 38);
    const int restored = EqAudioProcessor::selectCaptureIndex(90.0f, 0.0f, 19, 38);

    for (const char* between : {"input gain", "output gain"})
    {
        SCOPED_TRACE(between);
        EqAudioProcessor processor;
        // The dial is set before preparation and the switch stays at its default of 1, which makes
        // the first block start on the "playing" capture.
        setParameter(processor, "amp", 20.0f);
        processor.prepareToPlay(48000.0, 64);
        juce::AudioBuffer<float> buffer(2, 64);
        buffer.clear();
        processInPlace(processor, buffer);
        // If the starting capture were wrong, the set compared at the end would mean nothing, so
        // the test stops here.
        ASSERT_EQ(Access::activeIndex(processor), playing);

        BlockDuringRestore audio(processor);
        processor.apvts.addParameterListener(between, &audio);
        processor.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
        // Removed before playback goes on, so nested blocks happen only during the restore.
        processor.apvts.removeParameterListener(between, &audio);

        // The active index is read straight after the restore, since the nested block may already
        // have started a crossfade.
        std::set<int> heard{playing, Access::activeIndex(processor)};
        // 400 blocks of 64 are 25600 samples, about 0.53 s at 48 kHz. A wrong capture chosen
        // during the restore would become active in that time and enter the set.
        for (int i = 0; i < 400; ++i) // half a second: the crossfade and then some
        {
            buffer.clear();
            processInPlace(processor, buffer);
            heard.insert(Access::activeIndex(processor));
        }
        // Set equality fails both ways: on a third capture heard in between, and on a restored
        // capture that never became active.
        EXPECT_EQ(heard, (std::set<int>{playing, restored}));
        EXPECT_EQ(Access::activeIndex(processor), restored);
    }
}

// A host recalls projects and saves them on its message thread while its audio thread keeps
// playing, the tuner open and automation moving the input level: every block stays finite, and
// once the restores stop the capture of the last one restored plays.
TEST(SavedState, RestoresAndSavesWhileAnotherThreadPlays)
{
    const auto first = stateBlock("MorvekTalumState", {{"size", "0.5"}, {"tunerReferenceHz", "436"}},
                                  {{"amp", "10"}, {"input gain", "-3"}, {"output gain", "2"}, {"is amp 1", "1"}});
    const auto second = stateBlock("MorvekTalumState", {{"size", "1"}, {"tunerReferenceHz", "444"}},
                                   {{"amp", "90"}, {"input gain", "3"}, {"output gain", "-2"}, {"is amp 1", "0"}});
    constexpr int blockSize = 256;
    // The count must stay even. The loop alternates from the first state, so restore 119 is the
    // second one, which the final checks expect.
    constexpr int restores = 120;

    EqAudioProcessor processor;
    processor.prepareToPlay(48000.0, blockSize);
    // Both flags are set before the thread starts, so its first block already runs with them on.
    processor.muteOutput = true;
    processor.tunerActive = true;

    // The thread captures these by reference, so it must be joined before they go out of scope.
    std::atomic<bool> stop{false};
    std::atomic<long> played{0};
    std::atomic<long> notFinite{0};
    std::thread audio([&] {
        const auto signal = testSignal(48000, 48000.0, 3);
        juce::AudioBuffer<float> buffer(2, blockSize);
        auto* automated = processor.apvts.getParameter("input gain");
        for (long b = 0; !stop.load(); ++b)
        {
            // The offset wraps at 47744, which keeps offset + 256 within the 48000 samples of the
            // signal.
            const int offset = static_cast<int>((b * blockSize) % (48000 - blockSize));
            for (int channel = 0; channel < 2; ++channel)
                buffer.copyFrom(channel, 0, signal.data() + offset, blockSize);
            // The value is normalised. As 7 and 5 share no factor, every step is reached: b = 0,
            // 7, 14, 21, 28 give 0, 0.5, 1, 0.25, 0.75.
            if (b % 7 == 0) // a host's automation arrives on its audio thread
                automated->setValueNotifyingHost(static_cast<float>(b % 5) / 4.0f);
            processInPlace(processor, buffer);
            for (int channel = 0; channel < 2; ++channel)
                for (int i = 0; i < blockSize; ++i)
                    if (!std::isfinite(buffer.getSample(channel, i)))
                        notFinite.fetch_add(1);
            // Counted after the block is finished, so a change seen by the other thread means a
            // whole block was completed.
            played.fetch_add(1);
        }
    });

    for (int r = 0; r < restores; ++r)
    {
        const auto& block = r % 2 == 0 ? first : second;
        processor.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
        juce::MemoryBlock saved;
        processor.getStateInformation(saved);
        // The save is passed through the processor's own reader, so a state written while
        // automation moves the input gain must still be one it would accept.
        EXPECT_NE(EqAudioProcessor::readState(saved.getData(), static_cast<int>(saved.getSize())), nullptr);
        // The editor's reads, between them.
        (void) processor.tuner.getResult();
        (void) processor.inputMeterDb.load();
        // At least one block between two restores, so that every restore meets a playing thread.
        const long seen = played.load();
        // Yielding lets the audio thread run even on a single core. The loop relies on that thread
        // continuing until stop is set.
        while (played.load() == seen)
            std::this_thread::yield();
    }
    stop.store(true);
    // The join comes before the blocks below, so that only one thread at a time processes, and
    // before notFinite is read, so that the count is final.
    audio.join();
    EXPECT_EQ(notFinite.load(), 0);

    // The last restore was the second state; its capture takes over after the crossfade.
    const int restored = EqAudioProcessor::selectCaptureIndex(90.0f, 0.0f, 19, 38);
    juce::AudioBuffer<float> buffer(2, blockSize);
    // 375 blocks, two seconds. A crossfade may still be running when the thread stops, and the
    // last request then waits for its end before its own crossfade starts.
    for (int i = 0; i < 2 * 48000 / blockSize; ++i)
    {
        buffer.clear();
        processInPlace(processor, buffer);
    }
    // The input gain is left out of these checks, because automation may have moved it after the
    // last restore.
    EXPECT_EQ(Access::requestedIndex(processor), restored);
    EXPECT_EQ(Access::activeIndex(processor), restored);
    EXPECT_EQ(processor.tuner.referenceHz.load(), 444.0f);
    EXPECT_EQ(processor.editorScale.load(), 1.0);
}
