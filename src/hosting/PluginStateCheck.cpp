#include "hosting/PluginStateCheck.h"
#include "hosting/UntrustedText.h"

#include <limits>
#include <string>

// The Turtle reader bundled with JUCE, as its LV2 host uses it; it is there
// only where JUCE hosts LV2. Its headers mark pointers with clang's
// nullability extension.
#if JUCE_PLUGINHOST_LV2
extern "C"
{
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wnullability-extension"
#endif
#include <sord/sord.h>
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
}
#endif

namespace
{
    // "VC2!" as a little-endian number: what starts JUCE's binary XML wrapper.
    constexpr juce::uint32 binaryXmlMagic = 0x21324356;

    bool isBinaryXml (const void* data, size_t size)
    {
        return size >= 4 && juce::ByteOrder::littleEndianInt (data) == binaryXmlMagic;
    }

    bool binaryXmlIsReadable (const void* data, size_t size)
    {
        return size <= (size_t) std::numeric_limits<int>::max()
            && UntrustedText::xmlFromBinary (data, (int) size) != nullptr;
    }

    /** JUCE's VST3 host keeps the component's and the controller's state as
        base-64 text in its own wrapper; a JUCE-built plug-in wraps its state
        in the same way inside that. */
    bool isReadableVst3State (const juce::MemoryBlock& state)
    {
        // Without the wrapper JUCE's host reads nothing of it.
        if (! isBinaryXml (state.getData(), state.getSize()))
            return true;

        const auto outer = state.getSize() <= (size_t) std::numeric_limits<int>::max()
            ? UntrustedText::xmlFromBinary (state.getData(), (int) state.getSize())
            : nullptr;

        if (outer == nullptr)
            return false;

        for (const auto* part : { "IComponent", "IEditController" })
        {
            if (const auto* element = outer->getChildByName (part))
            {
                juce::MemoryBlock inner;

                if (inner.fromBase64Encoding (element->getAllSubText())
                    && isBinaryXml (inner.getData(), inner.getSize())
                    && ! binaryXmlIsReadable (inner.getData(), inner.getSize()))
                    return false;
            }
        }

        return true;
    }
}

#if JUCE_PLUGINHOST_LV2
namespace
{
    const std::uint8_t* bytes (const char* text) { return reinterpret_cast<const std::uint8_t*> (text); }

    /** JUCE's LV2 host restores a state through lilv_state_new_from_string,
        which takes the subject typed pset:Preset as the state; when there is
        none it goes on with a null subject and dereferences it. Read here as
        lilv reads it: the same bundled Turtle reader, the same prefixes. */
    bool hasPresetSubject (const juce::MemoryBlock& state)
    {
        // lilv is given the text up to its first zero byte.
        const std::string text (static_cast<const char*> (state.getData()),
                                strnlen (static_cast<const char*> (state.getData()), state.getSize()));

        const auto quiet = [] (void*, const SerdError*) { return SERD_SUCCESS; };

        auto* world = sord_world_new();
        sord_world_set_error_sink (world, quiet, nullptr);
        auto base = SERD_NODE_NULL;
        auto* env = serd_env_new (&base);
        auto* model = sord_new (world, SORD_SPO | SORD_OPS, false);
        auto* reader = sord_new_reader (model, env, SERD_TURTLE, nullptr);
        serd_reader_set_error_sink (reader, quiet, nullptr);

        for (const auto& [prefix, uri] : { std::pair { "atom", "http://lv2plug.in/ns/ext/atom#" },
                                           std::pair { "lv2", "http://lv2plug.in/ns/lv2core#" },
                                           std::pair { "pset", "http://lv2plug.in/ns/ext/presets#" },
                                           std::pair { "rdf", "http://www.w3.org/1999/02/22-rdf-syntax-ns#" },
                                           std::pair { "rdfs", "http://www.w3.org/2000/01/rdf-schema#" },
                                           std::pair { "state", "http://lv2plug.in/ns/ext/state#" },
                                           std::pair { "xsd", "http://www.w3.org/2001/XMLSchema#" } })
            serd_env_set_prefix_from_strings (env, bytes (prefix), bytes (uri));

        serd_reader_read_string (reader, bytes (text.c_str()));

        auto* type = sord_new_uri (world, bytes ("http://www.w3.org/1999/02/22-rdf-syntax-ns#type"));
        auto* preset = sord_new_uri (world, bytes ("http://lv2plug.in/ns/ext/presets#Preset"));
        auto* subject = sord_get (model, nullptr, type, preset, nullptr);
        const auto found = subject != nullptr;

        sord_node_free (world, subject);
        sord_node_free (world, preset);
        sord_node_free (world, type);
        serd_reader_free (reader);
        sord_free (model);
        serd_env_free (env);
        sord_world_free (world);
        return found;
    }
}
#else
namespace
{
    // Without LV2 hosting no format reads an LV2 state: the slot's plug-in
    // is not found and its state is only kept.
    bool hasPresetSubject (const juce::MemoryBlock&) { return true; }
}
#endif

juce::String PluginStateCheck::refusal (const juce::PluginDescription& description, const juce::MemoryBlock& state)
{
    if (state.isEmpty())
        return {};

    const auto& format = description.pluginFormatName;

    if (format == "VST3" && ! isReadableVst3State (state))
        return refusedMessage;

    if (format == "LV2" && (! UntrustedText::isSoundTurtle (state.getData(), state.getSize()) || ! hasPresetSubject (state)))
        return refusedMessage;

    return {};
}
