// The LV2 bundle driven through the plain LV2 C interface, as a host such as Ardour drives it: a
// host that shows the patch parameters learns their values only from the patch:Set messages on
// the plug-in's output port. On insert and after a restore it must hear all four.

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lv2/atom/forge.h"
#include "lv2/atom/util.h"
#include "lv2/buf-size/buf-size.h"
#include "lv2/core/lv2.h"
#include "lv2/options/options.h"
#include "lv2/patch/patch.h"
#include "lv2/state/state.h"
#include "lv2/urid/urid.h"

namespace
{
// Loads the bundle's shared library, takes its first descriptor and drives plug-in instances block
// by block. A block run writes the requested changes as events into the input sequence, lets the
// plug-in process, then collects the values found in the output sequence. The saved string carries
// settings from one instance to the next. Both instances share one URI map, so a URID means the
// same URI throughout, and that map must outlive them.
class UridMap
{
public:
    // URIDs are the position plus one, because LV2 reserves 0 for "no URID". The first URI mapped
    // gets 1, the next new one 2, and mapping the first again returns 1.
    LV2_URID map(const char* uri)
    {
        for (size_t i = 0; i < uris.size(); ++i)
            if (uris[i] == uri)
                return LV2_URID(i + 1);
        uris.emplace_back(uri);
        return LV2_URID(uris.size());
    }
    // Takes only a URID that map() returned: 0 would wrap the index far out of range. A later
    // map() call may reallocate the vector, so copy the string rather than keep the reference.
    const std::string& unmap(LV2_URID urid) const { return uris[urid - 1]; }

    // The lambda captures nothing, so it converts to the C function pointer LV2 expects, and the
    // handle carries the object. The handle is this object's address, so a copied or moved map
    // would still point at the old one.
    LV2_URID_Map feature{this, [](LV2_URID_Map_Handle handle, const char* uri) { return static_cast<UridMap*>(handle)->map(uri); }};

private:
    std::vector<std::string> uris;
};

// One instance of the bundle's plug-in, stereo, rendering silence in blocks of 512.
class Lv2Instance
{
public:
    static constexpr int block = 512;
    // Port indices as the bundle's dsp.ttl declares them: two audio inputs, two outputs, then the
    // control input and output sequences.
    static constexpr uint32_t controlIn = 4, controlOut = 5;

    // If instantiation fails, the handle stays null and no port is connected, so check valid()
    // before any other call.
    Lv2Instance(const LV2_Descriptor& descriptor, UridMap& urids, const std::string& bundle)
        : descriptor(descriptor), urids(urids)
    {
        blockLength = block;
        // The option holds a pointer to blockLength, not its value, which is why that is a member
        // set beforehand. The zeroed entry ends the array.
        options = {{LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t),
                    urids.map(LV2_ATOM__Int), &blockLength},
                   {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr}};
        mapFeature = {LV2_URID__map, &urids.feature};
        optionsFeature = {LV2_OPTIONS__options, options.data()};
        boundedFeature = {LV2_BUF_SIZE__boundedBlockLength, nullptr};
        const LV2_Feature* features[] = {&mapFeature, &optionsFeature, &boundedFeature, nullptr};
        handle = descriptor.instantiate(&descriptor, 48000.0, bundle.c_str(), features);
        if (handle == nullptr)
            return;
        // Buffers are indexed by port number: the first pass connects input 0 and output 2, the
        // second input 1 and output 3. The plug-in keeps these addresses, so the vectors must
        // never be resized.
        for (uint32_t port = 0; port < 2; ++port)
        {
            descriptor.connect_port(handle, port, audio[port].data());
            descriptor.connect_port(handle, port + 2, audio[port + 2].data());
        }
        descriptor.connect_port(handle, controlIn, input.data());
        descriptor.connect_port(handle, controlOut, output.data());
        if (descriptor.activate != nullptr)
            descriptor.activate(handle);
        // Has to precede the first run(): it maps the atom types the forge writes, and it also
        // clears the forge's buffer.
        lv2_atom_forge_init(&forge, &urids.feature);
    }

    ~Lv2Instance()
    {
        if (handle == nullptr)
            return;
        if (descriptor.deactivate != nullptr)
            descriptor.deactivate(handle);
        descriptor.cleanup(handle);
    }

    bool valid() const { return handle != nullptr; }

    // One block; `changes` are sent to the plug-in as patch:Set messages first. Returns the
    // values the plug-in announced, by property URI.
    std::map<std::string, float> run(const std::map<std::string, float>& changes = {})
    {
        // Starts again at the front of the buffer, so events from the previous block are not sent
        // twice.
        lv2_atom_forge_set_buffer(&forge, reinterpret_cast<uint8_t*>(input.data()), input.size() * sizeof(input[0]));
        LV2_Atom_Forge_Frame sequence;
        lv2_atom_forge_sequence_head(&forge, &sequence, 0);
        for (const auto& [property, value] : changes)
        {
            LV2_Atom_Forge_Frame object;
            // Every change is stamped with frame 0, so all of them are due at the start of the
            // block.
            lv2_atom_forge_frame_time(&forge, 0);
            lv2_atom_forge_object(&forge, &object, 0, urids.map(LV2_PATCH__Set));
            lv2_atom_forge_key(&forge, urids.map(LV2_PATCH__property));
            lv2_atom_forge_urid(&forge, urids.map(property.c_str()));
            lv2_atom_forge_key(&forge, urids.map(LV2_PATCH__value));
            lv2_atom_forge_float(&forge, value);
            // Closes this object before the next event; left open, its size would grow by
            // everything written after it.
            lv2_atom_forge_pop(&forge, &object);
        }
        lv2_atom_forge_pop(&forge, &sequence);

        auto* out = reinterpret_cast<LV2_Atom_Sequence*>(output.data());
        // Before each run an output port's atom must state its free space as a Chunk: 2048 * 8
        // bytes less the 8-byte header is 16376. The plug-in overwrites this header with its
        // sequence, so it is set anew for every block.
        out->atom.size = uint32_t(output.size() * sizeof(output[0]) - sizeof(LV2_Atom));
        out->atom.type = urids.map(LV2_ATOM__Chunk);
        for (auto& channel : audio)
            std::fill(channel.begin(), channel.end(), 0.0f);
        descriptor.run(handle, block);

        std::map<std::string, float> announced;
        LV2_ATOM_SEQUENCE_FOREACH(out, event)
        {
            if (event->body.type != urids.map(LV2_ATOM__Object))
                continue;
            const auto* object = reinterpret_cast<const LV2_Atom_Object*>(&event->body);
            if (object->body.otype != urids.map(LV2_PATCH__Set))
                continue;
            const LV2_Atom* property = nullptr;
            const LV2_Atom* value = nullptr;
            // A key that is absent leaves its pointer null, hence the null checks before the types
            // are read. If a property is announced twice in a block, the later value wins.
            lv2_atom_object_get(object, urids.map(LV2_PATCH__property), &property, urids.map(LV2_PATCH__value), &value, 0);
            if (property != nullptr && value != nullptr && property->type == urids.map(LV2_ATOM__URID)
                && value->type == urids.map(LV2_ATOM__Float))
                announced[urids.unmap(reinterpret_cast<const LV2_Atom_URID*>(property)->body)]
                    = reinterpret_cast<const LV2_Atom_Float*>(value)->body;
        }
        return announced;
    }

    // The state string the plug-in stores through the state interface.
    std::string save()
    {
        std::string saved;
        // Ignores key and type and replaces the string on each call, so what remains is the last
        // value stored, copied byte for byte.
        const auto store = [](LV2_State_Handle h, uint32_t, const void* value, size_t size, uint32_t, uint32_t) {
            static_cast<std::string*>(h)->assign(static_cast<const char*>(value), size);
            return LV2_STATE_SUCCESS;
        };
        stateInterface()->save(handle, store, &saved, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, nullptr);
        return saved;
    }

    void restore(const std::string& saved)
    {
        struct Source
        {
            const std::string* text;
            uint32_t type;
        } source{&saved, urids.map(LV2_ATOM__String)};
        // Answers every key with the same text, typed as an atom String. The returned pointer
        // refers to the caller's string, which stays alive for the whole restore call.
        const auto retrieve = [](LV2_State_Handle h, uint32_t, size_t* size, uint32_t* type, uint32_t* flags) -> const void* {
            const auto* from = static_cast<const Source*>(h);
            *size = from->text->size();
            *type = from->type;
            *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
            return from->text->data();
        };
        stateInterface()->restore(handle, retrieve, &source, 0, nullptr);
    }

private:
    const LV2_State_Interface* stateInterface() const
    {
        return static_cast<const LV2_State_Interface*>(descriptor.extension_data(LV2_STATE__interface));
    }

    const LV2_Descriptor& descriptor;
    UridMap& urids;
    int32_t blockLength = 0;
    std::vector<LV2_Options_Option> options;
    LV2_Feature mapFeature{}, optionsFeature{}, boundedFeature{};
    LV2_Handle handle = nullptr;
    std::array<std::vector<float>, 4> audio{std::vector<float>(block), std::vector<float>(block), std::vector<float>(block),
                                            std::vector<float>(block)};
    // Elements of 64 bits give the 8-byte alignment that atoms require.
    std::vector<uint64_t> input = std::vector<uint64_t>(2048);
    std::vector<uint64_t> output = std::vector<uint64_t>(2048);
    LV2_Atom_Forge forge{};
};

// Builds a property URI from an already escaped id: the space in "input gain" appears as _20.
std::string property(const char* id)
{
    return std::string(MORVEK_LV2_URI) + ":" + id;
}
} // namespace

TEST(Lv2Messages, HostHearsEveryValueOnInsertAndAfterARestore)
{
    if (juce::String(MORVEK_LV2_BUNDLE).isEmpty())
        GTEST_SKIP() << "LV2 bundle not built";
    const auto bundle = juce::File(MORVEK_LV2_BUNDLE);
    // RTLD_NOW resolves function symbols at load time, so an unresolved one fails here with a
    // dlerror text instead of in a later call.
    void* library = dlopen(bundle.getChildFile("libMorvek Talum.so").getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    const auto entry = reinterpret_cast<const LV2_Descriptor* (*)(uint32_t)>(dlsym(library, "lv2_descriptor"));
    ASSERT_NE(entry, nullptr);
    const LV2_Descriptor* descriptor = entry(0);
    ASSERT_NE(descriptor, nullptr);
    ASSERT_STREQ(descriptor->URI, MORVEK_LV2_URI);

    UridMap urids;
    // LV2 requires the bundle path to end in a separator, which getFullPathName leaves off.
    const std::string bundlePath = bundle.getFullPathName().toStdString() + "/";
    const std::string amp = property("amp"), input = property("input_20gain"), output = property("output_20gain"),
                      isAmp1 = property("is_20amp_201");
    std::string saved;
    {
        Lv2Instance session(*descriptor, urids, bundlePath);
        ASSERT_TRUE(session.valid());
        // Changes only two of the four values, so the restore below is also tested on two that
        // equal their defaults.
        session.run({{amp, 70.0f}, {output, -3.0f}});
        saved = session.save();
    }
    ASSERT_FALSE(saved.empty());

    Lv2Instance inserted(*descriptor, urids, bundlePath);
    ASSERT_TRUE(inserted.valid());
    const std::map<std::string, float> defaults{{amp, 50.0f}, {input, 0.0f}, {output, 0.0f}, {isAmp1, 1.0f}};
    // Compares whole maps with exact floats: a missing, additional or slightly different value
    // fails.
    EXPECT_EQ(inserted.run(), defaults) << "on insert";
    EXPECT_TRUE(inserted.run().empty()) << "nothing changed since";

    inserted.restore(saved);
    const std::map<std::string, float> restored{{amp, 70.0f}, {input, 0.0f}, {output, -3.0f}, {isAmp1, 1.0f}};
    EXPECT_EQ(inserted.run(), restored) << "after the restore, also the values it left as they were";
    // The library stays loaded: the framework inside it keeps its message thread until exit.
}
